/*
 * Turns the raw names sent with an upload into names fit for storing, and makes and recognises the
 * numbered variants used when a name is taken. participantLabel and fileName both run their input
 * through sanitize, then shorten it: first by user-perceived characters, then by UTF-8 bytes, with
 * ICU finding the cluster boundaries so that neither cut splits a character. fileName also
 * isolates the last path piece and sets the extension aside before cutting, so a long name loses
 * only stem. collisionAttempt reverses collisionName. Nothing is shared between calls except the
 * constant extension list.
 */
#include "core/uploads/UploadNaming.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace vantorel::UploadNaming {
namespace {

// Tests the Unicode general category, so letters, combining marks and digits of every script pass.
// Slashes, control characters, emoji and U+FFFD (what invalid UTF-8 decodes to) fail.
bool isKept(UChar32 c, bool keepDot) {
  if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) return true;
  return c == '-' || c == '_' || (keepDot && c == '.');
}

// Tab, line feed, vertical tab, form feed, carriage return and U+0085 are control characters,
// outside the separator category, so they are listed by value. Without that they would be dropped
// and the words around them would run together.
bool isSpaceLike(UChar32 c) {
  if (U_GET_GC_MASK(c) & U_GC_Z_MASK) return true;
  return (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The UTF-16 offsets of the grapheme-cluster boundaries of `text`, starting with 0 and ending
// with its length.
std::vector<int32_t> clusterBoundaries(const icu::UnicodeString& text) {
  std::vector<int32_t> boundaries{0};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without break data fall back to code points, which never split a scalar.
    for (int32_t i = 0; i < text.length();) {
      i = text.moveIndex32(i, 1);
      boundaries.push_back(i);
    }
    return boundaries;
  }
  it->setText(text);
  it->first();
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
    boundaries.push_back(b);
  }
  // Callers rely on the last entry being the full length. Empty text keeps the single entry 0,
  // which counts as no clusters.
  if (boundaries.back() != text.length()) boundaries.push_back(text.length());
  return boundaries;
}

// The first `maxClusters` user-perceived characters of `utf8` (all of it when it has no more).
std::string cutToClusters(const std::string& utf8, std::int64_t maxClusters) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  const std::vector<int32_t> boundaries = clusterBoundaries(text);
  // Each cluster lies between two neighbouring boundaries, so there is one cluster fewer than
  // entries.
  const auto clusters = static_cast<std::int64_t>(boundaries.size()) - 1;
  if (clusters <= maxClusters) return utf8;
  // boundaries[n] is the offset where the first n clusters end. The index is in range because
  // there are more than maxClusters clusters here, and a negative limit is treated as 0.
  text.truncate(boundaries[static_cast<std::size_t>(std::max<std::int64_t>(maxClusters, 0))]);
  return toUTF8(text);
}

// The longest prefix of `text` made of whole clusters whose UTF-8 form fits in `maxBytes`.
std::string cutToBytes(const std::string& utf8, std::size_t maxBytes) {
  if (utf8.size() <= maxBytes) return utf8;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  std::string best;
  // The first boundary is 0, so the result is empty when even the first cluster exceeds the
  // budget. Prefixes only grow, so the first one too long ends the search.
  for (const int32_t end : clusterBoundaries(text)) {
    std::string prefix = toUTF8(text.tempSubString(0, end));
    if (prefix.size() > maxBytes) break;
    best = std::move(prefix);
  }
  return best;
}

// Changes only A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

}  // namespace

std::string allowedExtensionList() {
  std::vector<std::string_view> sorted(allowedExtensions.begin(), allowedExtensions.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& extension : sorted) {
    if (!out.empty()) out += ", ";
    out += extension;
  }
  return out;
}

std::optional<std::string> sanitize(std::string_view raw, bool keepDot, std::int64_t maxLength) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())));
  // Composing first makes "e" plus a combining accent and the single accented letter give the same
  // name. If ICU's normalizer fails, the text goes on as it came.
  icu::UnicodeString normalized = input;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status) && nfc) {
    icu::UnicodeString composed = nfc->normalize(input, status);
    if (U_SUCCESS(status)) normalized = composed;
  }

  // Keep the allowed characters, turn each run of white space into one space, drop the rest.
  icu::UnicodeString cleaned;
  for (int32_t i = 0; i < normalized.length();) {
    const UChar32 c = normalized.char32At(i);
    i = normalized.moveIndex32(i, 1);
    if (isKept(c, keepDot)) {
      cleaned.append(c);
    } else if (isSpaceLike(c)) {
      // Looks at the output, not the input, so spaces parted only by dropped characters merge too:
      // "a ! b" becomes "a b".
      if (!cleaned.endsWith(icu::UnicodeString(u' '))) cleaned.append(UChar32(' '));
    }
  }
  // Trim the spaces at both ends (the only white space left), and leading dots where dots are
  // kept.
  int32_t start = 0;
  int32_t end = cleaned.length();
  while (start < end && cleaned.charAt(start) == u' ') ++start;
  while (end > start && cleaned.charAt(end - 1) == u' ') --end;
  if (keepDot) {
    while (start < end && cleaned.charAt(start) == u'.') ++start;
  }
  icu::UnicodeString trimmed = cleaned.tempSubString(start, end - start);

  // At most maxLength user-perceived characters.
  std::string out = cutToClusters(toUTF8(trimmed), maxLength);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> participantLabel(std::string_view raw) {
  auto label = sanitize(raw, false, kMaxLabelLength);
  if (!label) return std::nullopt;
  // The character limit alone does not bound the bytes: 40 characters of 3 bytes each take 120
  // bytes, and this cut leaves 26 of them, 78 bytes.
  std::string cut = cutToBytes(*label, kMaxLabelBytes);
  if (cut.empty()) return std::nullopt;
  return cut;
}

std::string pathExtension(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view piece = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = piece.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(piece.substr(dot + 1));
}

std::optional<std::string> fileName(std::string_view raw) {
  std::string text(raw);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string_view last;
  bool found = false;
  std::string_view rest = text;
  // Empty pieces are skipped, so "a/b.jpg/" still yields "b.jpg". `last` points into `text`, which
  // must stay unchanged until sanitize has read it.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) {
      last = piece;
      found = true;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // No length limit yet: a long name is shortened before its extension, which is kept.
  auto name = sanitize(found ? last : std::string_view(text), true,
                       std::numeric_limits<std::int64_t>::max());
  if (!name) return std::nullopt;
  const std::string extension = pathExtension(*name);
  if (extension.empty() || !isAllowedExtension(extension)) return std::nullopt;
  // Cannot underflow: a non-empty extension means a dot at index 1 or later, so the stem has at
  // least one byte.
  const std::string stem = name->substr(0, name->size() - extension.size() - 1);
  // The extension is ASCII: one character per byte.
  const auto extensionLength = static_cast<std::int64_t>(extension.size()) + 1;
  // With "jpg" the stem may keep 120 - 4 = 116 characters, and then 160 - 3 - 1 = 156 bytes. Sixty
  // 3-byte characters pass the first limit but are cut to 52 by the second.
  std::string cut = cutToClusters(stem, kMaxFileNameLength - extensionLength);
  // Too many bytes for the file system: shorten the stem further.
  cut = cutToBytes(cut, kMaxFileNameBytes - extension.size() - 1);
  if (cut.empty()) return std::nullopt;
  return cut + "." + extension;
}

bool isAllowedExtension(std::string_view extension) {
  const std::string lower = asciiLower(extension);
  return std::find(allowedExtensions.begin(), allowedExtensions.end(), lower) !=
         allowedExtensions.end();
}

std::string collisionName(std::string_view name, std::int64_t attempt) {
  if (attempt < 2) return std::string(name);
  const std::string extension = pathExtension(name);
  if (extension.empty()) return std::string(name) + "-" + std::to_string(attempt);
  const std::string_view stem = name.substr(0, name.size() - extension.size() - 1);
  return std::string(stem) + "-" + std::to_string(attempt) + "." + extension;
}

std::optional<std::int64_t> collisionAttempt(std::string_view name, std::string_view candidate) {
  const std::string extension = pathExtension(name);
  const std::string_view stem =
      extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
  const std::string tail = extension.empty() ? std::string() : "." + extension;
  // The length test comes first because the rest depends on it: it guarantees at least one
  // character between the hyphen and the tail, so the index, the subtraction below and
  // digits.front() are all valid. For "IMG_1.jpg" the candidate must be longer than 5 + 1 + 4 = 10
  // bytes; "IMG_1-7.jpg" has 11, leaving the one digit "7".
  if (candidate.size() <= stem.size() + 1 + tail.size() || !candidate.starts_with(stem) ||
      candidate[stem.size()] != '-' || !candidate.ends_with(tail)) {
    return std::nullopt;
  }
  const std::string_view digits =
      candidate.substr(stem.size() + 1, candidate.size() - stem.size() - 1 - tail.size());
  // Eighteen digits stay below the 64-bit maximum of about 9.2e18, so the sum cannot overflow.
  // collisionName never writes a leading zero, so "IMG_1-07.jpg" is not one of its names.
  if (digits.size() > 18 || digits.front() == '0') return std::nullopt;
  std::int64_t attempt = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    attempt = attempt * 10 + (c - '0');
  }
  // Attempt 1 is the bare name, so a "-1" suffix belongs to some other file.
  if (attempt < 2) return std::nullopt;
  return attempt;
}

}  // namespace vantorel::UploadNaming
