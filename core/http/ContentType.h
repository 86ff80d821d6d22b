// The content types of the file extensions the server may serve (brand logo and font).
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::HTTPResponse {

// The content type for a file extension given without the dot, compared in lower case: png, jpg,
// jpeg, gif, webp, svg, woff2, woff, ttf, otf. Any other extension (or an empty one): nothing.
[[nodiscard]] std::optional<std::string> contentType(std::string_view forExtension);

}  // namespace vantorel::HTTPResponse
