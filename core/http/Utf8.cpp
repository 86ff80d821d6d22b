/*
 * Checks UTF-8 in one forward pass and trims white space by narrowing a view, so neither
 * allocates. Trimming peels one character at a time off each end, and the backward test reuses the
 * forward one, so both ends recognise the same characters.
 */
#include "core/http/Utf8.h"

#include <cstddef>
#include <cstdint>

namespace vantorel::Utf8 {

bool isValid(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Only the second byte's range ever narrows; later bytes take the full 0x80..0xBF. For example
    // E0 80 80 fails because 0x80 is below the raised low of 0xA0.
    std::uint8_t low = 0x80;  // allowed range of the second byte
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      // Here fall stray continuation bytes (0x80..0xBF), C0 and C1, which could only start
      // overlong forms, and F5 upwards, beyond U+10FFFF.
      return false;
    }
    // Must precede the reads below. As i < size, the subtraction cannot wrap; a final E2 82 leaves
    // 2 bytes of 3 and fails.
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

namespace {

// Length of the white-space character starting at `text[0]`, or 0 when there is none.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  if (b0 == 0x20 || b0 == 0x09) return 1;
  if (text.size() >= 2 && b0 == 0xC2 && static_cast<std::uint8_t>(text[1]) == 0xA0) return 2;
  if (text.size() < 3) return 0;
  const auto b1 = static_cast<std::uint8_t>(text[1]);
  const auto b2 = static_cast<std::uint8_t>(text[2]);
  const bool isSpace = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||                // U+1680
                       (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x80 && b2 <= 0x8A) ||  // U+2000..200A
                       (b0 == 0xE2 && b1 == 0x80 && b2 == 0xAF) ||                // U+202F
                       (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) ||                // U+205F
                       (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);                  // U+3000
  return isSpace ? 3 : 0;
}

// Length of the white-space character ending at the end of `text`, or 0 when there is none.
std::size_t trailingSpaceLength(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    // The match must fill the whole suffix: in " ab" the 3-byte suffix starts with a space of
    // length 1, which must not cut off "ab".
    if (leadingSpaceLength(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  while (const std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  while (const std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

}  // namespace vantorel::Utf8
