// Percent-decoding of URL pieces and of form fields (application/x-www-form-urlencoded).
//
// Pure functions; safe from any thread. No std::expected here (fuzz build).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::PercentEncoding {

// `piece` with every "%XX" turned into its byte ("+" turns into a space only when `plusIsSpace`,
// as in form fields). Nothing when an escape is broken ("%", "%4", "%zz") or the decoded bytes
// are not UTF-8.
[[nodiscard]] std::optional<std::string> decode(std::string_view piece, bool plusIsSpace = false);

// The decoded value of the first field called `name` in `fields` ("code=48%2091&next=%2F"), or
// nothing when there is no such field or its value does not decode. A field without "=" has an
// empty value.
[[nodiscard]] std::optional<std::string> formField(std::string_view fields, std::string_view name);

}  // namespace vantorel::PercentEncoding
