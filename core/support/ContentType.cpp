/*
 * Looks up a file extension in a small fixed table after lowering its letters, so "PNG" finds
 * image/png, while ".png" with its dot finds nothing.
 */
#include "core/support/ContentType.h"

#include <array>
#include <utility>

namespace vantorel::ContentType {

std::optional<std::string> forExtension(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  }};
  std::string lower(extension);
  // Lowers A to Z only, independent of the C locale; other bytes stay as they are.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [known, type] : kTable) {
    if (known == lower) return std::string(type);
  }
  return std::nullopt;
}

}  // namespace vantorel::ContentType
