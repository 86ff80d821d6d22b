// The content types of the file extensions the server may serve (the brand logo and font).
// Kept below config and http: the brand files are typed when they are read, and served with the
// same type. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::ContentType {

// The content type for a file extension given without the dot, compared in lower case: png, jpg,
// jpeg, gif, webp, svg, woff2, woff, ttf, otf. Any other extension (or an empty one): nothing.
[[nodiscard]] std::optional<std::string> forExtension(std::string_view extension);

}  // namespace vantorel::ContentType
