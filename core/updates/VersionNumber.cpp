/*
 * Reads dotted numbers into a list of parts and orders two such lists from the first part on, so
 * the leftmost difference decides.
 */
#include "core/updates/VersionNumber.h"

#include <algorithm>

namespace vantorel {

std::optional<VersionNumber> VersionNumber::parse(std::string_view text) {
  constexpr std::size_t kMaxParts = 8;
  constexpr std::size_t kMaxDigits = 9;  // fits in 32 bits
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  for (;;) {
    // With no dot left, min turns npos into the text's length, which marks the last part. In "1."
    // that part is empty and is refused.
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view part = text.substr(start, dot - start);
    if (part.empty() || part.size() > kMaxDigits || parts.size() == kMaxParts) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts.push_back(value);
    if (dot == text.size()) break;
    start = dot + 1;
  }
  return VersionNumber(std::move(parts));
}

std::strong_ordering VersionNumber::operator<=>(const VersionNumber& other) const {
  const std::size_t count = std::max(parts_.size(), other.parts_.size());
  for (std::size_t i = 0; i < count; ++i) {
    // "1.10" against "1.9.3" is decided by 10 against 9; "1.2" against "1.2.1" by a padded 0
    // against 1.
    const std::uint32_t mine = i < parts_.size() ? parts_[i] : 0;
    const std::uint32_t theirs = i < other.parts_.size() ? other.parts_[i] : 0;
    if (mine != theirs) return mine <=> theirs;
  }
  return std::strong_ordering::equal;
}

}  // namespace vantorel
