/*
 * Decodes escapes in one pass and checks UTF-8 only on the whole result, since one character may
 * span several escapes. formField splits at the raw separators before decoding, so an escaped
 * "%26" or "%3D" stays part of its name or value.
 */
#include "core/http/PercentEncoding.h"

#include "core/http/Utf8.h"

namespace vantorel::PercentEncoding {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decode(std::string_view piece, bool plusIsSpace) {
  std::string decoded;
  decoded.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+' && plusIsSpace) {
      decoded.push_back(' ');
      continue;
    }
    if (c != '%') {
      decoded.push_back(c);
      continue;
    }
    // An escape needs three bytes from i on: in "a%4" only two are left at i = 1.
    if (piece.size() - i < 3) return std::nullopt;
    const int high = hexValue(piece[i + 1]);
    const int low = hexValue(piece[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the byte for "/".
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!Utf8::isValid(decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string> formField(std::string_view fields, std::string_view name) {
  while (!fields.empty()) {
    const std::size_t amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view{} : fields.substr(amp + 1);
    const std::size_t eq = field.find('=');
    const auto fieldName = decode(field.substr(0, eq), true);
    // A name that does not decode is skipped, while a matching field's bad value ends the search.
    if (!fieldName || *fieldName != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return decode(field.substr(eq + 1), true);
  }
  return std::nullopt;
}

}  // namespace vantorel::PercentEncoding
