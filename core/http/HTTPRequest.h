// One parsed HTTP/1.1 request head and its parser.
//
// The server speaks a small subset of HTTP/1.1: one request per connection, no keep-alive, no
// chunked bodies. A connection appends what it reads to one buffer and calls `read` on the whole
// buffer after every read: the bytes either hold no complete head yet, a well-formed head (an
// `HTTPRequest`), or a head the server refuses at once (400, or 431 for one over 16 KiB).
//
// A plain value; `read` and `parse` are pure functions and safe to call from any thread. This
// header stays free of std::expected so the fuzz build (clang) can compile it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

struct HTTPRequest {
  // Header fields by name. Names are trimmed and lower case; values are trimmed.
  using Headers = std::map<std::string, std::string, std::less<>>;

  // The longest head accepted, blank line included. A buffer of exactly this many bytes without a
  // complete head keeps waiting; one byte more is refused.
  static constexpr std::size_t kMaxHeadBytes = 16384;

  // What the bytes received so far amount to.
  enum class Outcome {
    incomplete,  // no blank line yet, and no more than kMaxHeadBytes: wait for more
    parsed,      // a well-formed head; `request` holds it
    malformed,   // a complete head the server refuses: 400 Bad Request
    tooLarge,    // more than kMaxHeadBytes of head, complete or not: 431
  };
  struct Reading;  // below: the outcome, with the request when parsed

  // The method in upper case ("get" arrives as "GET"). Only ASCII letters change case.
  std::string method;
  // The request target up to, not including, its first "?"; always begins with "/". Never
  // percent-decoded or normalised.
  std::string path;
  // When a name occurs more than once, the last line wins; values are never joined. Cookie lines
  // are not here but in `cookies`.
  Headers headers;
  // Bytes from the start of the parsed buffer up to and including the blank line ending the head.
  // The bytes after it are the beginning of the body (or whatever the client sent next).
  std::int64_t headLength = 0;
  // The request target after its first "?" (empty without one), not decoded.
  std::string query;
  // Every "cookie" header value in the order received (a browser may send several lines).
  std::vector<std::string> cookies;

  bool operator==(const HTTPRequest&) const = default;

  // Reads the first head in `bytes`. The head ends at the first empty line; every line must end
  // in "\r\n". The head is refused as malformed when it
  // - is not valid UTF-8, or holds a line feed without its carriage return before it (a head
  //   ended by bare "\n\n" included) or a carriage return that is not followed by a line feed;
  // - has a request line of fewer than two space-separated pieces (tabs do not separate), or a
  //   target that does not begin with "/" once its query is cut off (absolute URLs, "*", "?a");
  // - has white space between a header name and its colon ("Host : x");
  // - has a "content-length" that is not a run of ASCII digits fitting a signed 64-bit integer
  //   ("+5", "0x10", 23 digits, an empty value), or two that differ;
  // - has a "transfer-encoding" header in any request but GET and HEAD (its chunk framing would be
  //   taken for the body).
  // Tokens after the target (the version) are ignored and not validated; a header line without
  // ":" is skipped; "Host:a:80" gives "host" = "a:80"; an empty name is kept. Bytes after the
  // head are not examined. Never reads outside `bytes`; the request it returns holds no more text
  // than the head itself.
  [[nodiscard]] static Reading read(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static Reading read(std::string_view bytes);

  // The request when `read` parses one; nothing when the head is incomplete or refused.
  [[nodiscard]] static std::optional<HTTPRequest> parse(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static std::optional<HTTPRequest> parse(std::string_view bytes);

  // The declared body length: the "content-length" value, trimmed, when it is a non-empty run of
  // ASCII digits that fits a signed 64-bit integer (leading zeros are fine: "007" is 7). Nothing
  // when the header is absent or empty, has a sign, a point, an exponent, inner spaces or any
  // other character, or overflows.
  [[nodiscard]] std::optional<std::int64_t> contentLength() const;
};

struct HTTPRequest::Reading {
  Outcome outcome = Outcome::incomplete;
  std::optional<HTTPRequest> request;  // set exactly when `outcome` is parsed
};

}  // namespace vantorel
