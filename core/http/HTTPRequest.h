// One parsed HTTP/1.1 request head and its parser.
//
// The server speaks a small subset of HTTP/1.1: one request per connection, no keep-alive, no
// chunked bodies. A connection appends what it reads to one buffer and calls `parse` on the whole
// buffer after every read; the first complete, well-formed head in it becomes an `HTTPRequest`.
//
// A plain value; `parse` is a pure function and safe to call from any thread. This header stays
// free of std::expected so the fuzz build (clang) can compile it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorel {

struct HTTPRequest {
  // Header fields by name. Names are trimmed and lower case; values are trimmed.
  using Headers = std::map<std::string, std::string, std::less<>>;

  // The method in upper case ("get" arrives as "GET"). Only ASCII letters change case.
  std::string method;
  // The request target up to, not including, its first "?"; always begins with "/". Never
  // percent-decoded or normalised.
  std::string path;
  // When a name occurs more than once, the last line wins; values are never joined.
  Headers headers;
  // Bytes from the start of the parsed buffer up to and including the blank line ending the head.
  // The bytes after it are the beginning of the body (or whatever the client sent next).
  std::int64_t headLength = 0;
  // The request target after its first "?" (empty without one), not decoded.
  std::string query;

  bool operator==(const HTTPRequest&) const = default;

  // Parses the first head in `bytes`. Gives nothing when the bytes hold no "\r\n\r\n" yet (an
  // incomplete head; a head ended by bare "\n\n" never completes) and equally when the head is
  // malformed: not valid UTF-8, a request line with fewer than two space-separated pieces (tabs do
  // not separate), or a target that does not begin with "/" once its query is cut off (absolute
  // URLs, "*", "?a"). Tokens after the target (the version) are ignored and not validated; a
  // header line without ":" is skipped; "Host:a:80" gives "host" = "a:80"; an empty name is kept.
  // Bytes after the head are not examined. Never reads outside `bytes`; the request it returns
  // holds no more text than the head itself.
  [[nodiscard]] static std::optional<HTTPRequest> parse(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static std::optional<HTTPRequest> parse(std::string_view bytes);

  // The declared body length: the "content-length" value, trimmed, when it is a non-empty run of
  // ASCII digits that fits a signed 64-bit integer (leading zeros are fine: "007" is 7). Nothing
  // when the header is absent or empty, has a sign, a point, an exponent, inner spaces or any
  // other character, or overflows.
  [[nodiscard]] std::optional<std::int64_t> contentLength() const;
};

}  // namespace vantorel
