// UTF-8 checks and white-space trimming shared by the request parser and the router.
//
// Pure functions over byte strings; safe from any thread. No std::expected here (fuzz build).
#pragma once

#include <string_view>

namespace vantorel::Utf8 {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated sequences, no
// overlong forms, no surrogates (U+D800..U+DFFF) and nothing above U+10FFFF. The empty text and
// NUL bytes are valid.
[[nodiscard]] bool isValid(std::string_view text);

// `text` without its leading and trailing white space: tab and the Unicode space separators
// (space, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000). Line breaks are not white
// space here. `text` must be valid UTF-8; the result views the same storage.
[[nodiscard]] std::string_view trimWhitespace(std::string_view text);

}  // namespace vantorel::Utf8
