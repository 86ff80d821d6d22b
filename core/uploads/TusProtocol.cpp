/*
 * Converts between header text and values without keeping state, so calls need no order.
 * parseMetadata cuts the header into pairs and passes each value to decodeBase64, which maps
 * characters through base64Value. A failure at any step of that chain yields an empty optional for
 * the whole header rather than the pairs read so far. The formatters have no failure result.
 */
#include "core/uploads/TusProtocol.h"

#include <array>
#include <ctime>

namespace vantorel::TusProtocol {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  // Empty text passes this test and decodes to an empty string, which is how parseMetadata accepts
  // a key without a value.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last group, as its fourth character or as both third and
      // fourth; any other '=' falls through to base64Value, which returns -1 for it.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++padding;
        group <<= 6;
        continue;
      }
      const int value = base64Value(c);
      if (value < 0 || padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // The bits after the last whole byte must be zero: one spelling per value.
    if ((padding == 2 && (group & 0xFFFF) != 0) || (padding == 1 && (group & 0xFF) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> parseMetadata(std::string_view header) {
  std::map<std::string, std::string> pairs;
  header = trimmed(header);
  if (header.empty()) return pairs;
  for (;;) {
    const std::size_t comma = header.find(',');
    // Without a comma, substr takes the whole rest. After a trailing comma the next pair is empty,
    // so its empty key refuses the header.
    const std::string_view pair = trimmed(header.substr(0, comma));
    const std::size_t space = pair.find(' ');
    const std::string_view key = pair.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : pair.substr(space + 1);
    if (key.empty() || value.find(' ') != std::string_view::npos) return std::nullopt;
    auto decoded = decodeBase64(value);
    // emplace leaves an existing key alone and reports false, which turns a repeated key into a
    // refusal.
    if (!decoded || !pairs.emplace(std::string(key), std::move(*decoded)).second) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return pairs;
    header.remove_prefix(comma + 1);
  }
}

std::optional<std::int64_t> parseCount(std::string_view value) {
  // The largest 64-bit value, 9223372036854775807, has 19 digits, so longer text is refused even
  // when it only has leading zeros.
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::int64_t count = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Nineteen digits can still be too large: for 9223372036854775808 the multiplication fits and
    // adding the final 8 overflows.
    if (__builtin_mul_overflow(count, 10, &count) ||
        __builtin_add_overflow(count, c - '0', &count)) {
      return std::nullopt;
    }
  }
  return count;
}

std::string httpDate(double secondsSinceEpoch) {
  const auto seconds = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // Fixed English names keep the date independent of the process locale, which strftime would
  // follow.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

std::string encodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.!~*'()";
  std::string out;
  for (const char c : text) {
    // char may be signed, so the shift and table index below need the unsigned value: byte 0xC3
    // becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

bool isUploadID(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vantorel::TusProtocol
