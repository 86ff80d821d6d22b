/*
 * Finds the type by a linear search of a small fixed table, using a lowered copy of the extension,
 * so the table's keys must themselves be lower case to match.
 */
#include "core/http/ContentType.h"

#include <array>
#include <utility>

namespace vantorel::HTTPResponse {

std::optional<std::string> contentType(std::string_view forExtension) {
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
  std::string lower(forExtension);
  for (char& c : lower) {
    // Folds ASCII letters only, whatever the locale: "PNG" becomes "png", other bytes stay as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [extension, type] : kTable) {
    if (extension == lower) return std::string(type);
  }
  return std::nullopt;
}

}  // namespace vantorel::HTTPResponse
