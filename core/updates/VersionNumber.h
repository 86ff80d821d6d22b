// A dotted version number ("0.2.0", "1.10"), compared numerically part by part.
//
// Missing parts count as zero, so "1.2" equals "1.2.0". A plain value: safe to copy and share.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantorel {

class VersionNumber {
 public:
  // One to eight parts of 1-9 decimal digits each, separated by single dots; anything else
  // (empty, "v1", "1..2", "1.2-beta", a leading or trailing dot) gives nothing.
  [[nodiscard]] static std::optional<VersionNumber> parse(std::string_view text);

  std::strong_ordering operator<=>(const VersionNumber& other) const;
  bool operator==(const VersionNumber& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }

 private:
  explicit VersionNumber(std::vector<std::uint32_t> parts) : parts_(std::move(parts)) {}

  std::vector<std::uint32_t> parts_;
};

}  // namespace vantorel
