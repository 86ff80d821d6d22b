// Builders of every response the server sends, byte for byte.
//
// Each builder returns one contiguous buffer holding the complete message (head and body), ready
// to be sent as one write. Every response except the stream head carries Content-Length,
// "Connection: close", "X-Content-Type-Options: nosniff" and "X-Frame-Options: DENY"; there is no
// keep-alive, chunked encoding or compression. Stateless; safe from any thread.
// (The content type of a brand file comes from core/support/ContentType.h.)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/Bytes.h"

namespace vantorel::HTTPResponse {

using ByteView = std::span<const std::uint8_t>;

// The common layout: "HTTP/1.1 <status>", Content-Type, Content-Length (body size in decimal),
// Cache-Control, "Connection: close", "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
// then each of `extraHeaders` in order (already formatted "Name: value"), each line ended by
// "\r\n", then "\r\n" and the body. `status` is code and reason, e.g. "200 OK". Callers outside
// the HTTP layer use the named builders below.
[[nodiscard]] Bytes full(std::string_view status, std::string_view contentType, ByteView body,
                         const std::vector<std::string>& extraHeaders,
                         std::string_view cacheControl);

// The head alone of a response whose body of `contentLength` bytes the caller sends after it, in
// the same layout as `full`.
[[nodiscard]] Bytes head(std::string_view status, std::string_view contentType,
                         std::int64_t contentLength, const std::vector<std::string>& extraHeaders,
                         std::string_view cacheControl);

// "200 OK", "text/html; charset=utf-8", "no-cache", with the page's UTF-8 bytes as body.
[[nodiscard]] Bytes html(std::string_view page);

// "200 OK" (or `status`), "application/json", "no-cache", with `body` as given.
[[nodiscard]] Bytes json(ByteView body);
[[nodiscard]] Bytes json(std::string_view body);
[[nodiscard]] Bytes json(std::string_view status, ByteView body);
[[nodiscard]] Bytes json(std::string_view status, std::string_view body);

// A JSON error reply: the body is the compact object {"error":"<message>"} with standard JSON
// string escaping. When `message` cannot be written (it is not valid UTF-8) the body is
// {"error":""}.
[[nodiscard]] Bytes jsonError(std::string_view status, std::string_view message);

// Seconds a client refused as busy is asked to wait before it tries again.
inline constexpr int kBusyRetrySeconds = 5;
// "503 Service Unavailable" {"error":"busy, retry in a few seconds"} with "Retry-After: 5".
[[nodiscard]] Bytes busy();

// A brand file: "200 OK", the given content type, "public, max-age=300", and the extra line
// "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'".
[[nodiscard]] Bytes file(ByteView body, std::string_view contentType);

// "204 No Content": no Content-Type and no Content-Length (a 204 carries no body), then
// "Cache-Control: no-store", "Connection: close", "X-Content-Type-Options: nosniff",
// "X-Frame-Options: DENY" and each of `extraHeaders` in order.
[[nodiscard]] Bytes noContent(const std::vector<std::string>& extraHeaders);

// "404 Not Found", "text/plain; charset=utf-8", body "Not found\n", "no-cache".
[[nodiscard]] Bytes notFound();

// "405 Method Not Allowed", "text/plain; charset=utf-8", body "Method not allowed\n",
// "no-cache", with the extra line "Allow: <allow>" (every method the path takes, "GET, HEAD").
[[nodiscard]] Bytes methodNotAllowed(std::string_view allow);

// A method the server does not know: "501 Not Implemented", "text/plain; charset=utf-8", body
// "Not implemented\n", "no-cache".
[[nodiscard]] Bytes notImplemented();

// A request head refused as malformed: "400 Bad Request", "text/plain; charset=utf-8", body
// "Bad request\n", "no-cache".
[[nodiscard]] Bytes badRequest();

// A request head over the 16 KiB cap: "431 Request Header Fields Too Large",
// "text/plain; charset=utf-8", body "Request header fields too large\n", "no-cache".
[[nodiscard]] Bytes headTooLarge();

// The interim answer to "Expect: 100-continue" once the body is wanted: exactly
// "HTTP/1.1 100 Continue\r\n\r\n". The final response follows it on the same connection.
[[nodiscard]] Bytes continueInterim();

// The head of the MJPEG stream: "HTTP/1.1 200 OK", the multipart/x-mixed-replace content type
// with the framer's boundary, "Cache-Control: no-cache, no-store, must-revalidate",
// "Pragma: no-cache", "Connection: close", "X-Content-Type-Options: nosniff", then the blank
// line. No Content-Length and no X-Frame-Options. MJPEGFramer::leadIn follows it.
[[nodiscard]] Bytes mjpegHead();

// The Date header's value for `secondsSinceEpoch`, in RFC 9110's IMF-fixdate form
// ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the locale.
[[nodiscard]] std::string httpDate(std::int64_t secondsSinceEpoch);

// `response` (any complete response or stream head built here) with "Date: <httpDate>" added
// right after its status line. The builders stay pure; the connection stamps what it sends.
[[nodiscard]] Bytes stampedWithDate(Bytes response, std::int64_t secondsSinceEpoch);

// The head of the updates stream: "HTTP/1.1 200 OK", "Content-Type:
// application/vnd.vantorel.updates", "Cache-Control: no-store", "Connection: close",
// "X-Content-Type-Options: nosniff", then the blank line; no Content-Length. The messages follow.
[[nodiscard]] Bytes updatesHead();

// The length of the head of a complete response built here: the bytes up to and including the
// blank line. That prefix alone answers a HEAD request. Gives the whole size when `response`
// holds no blank line.
[[nodiscard]] std::size_t headLength(ByteView response);

}  // namespace vantorel::HTTPResponse
