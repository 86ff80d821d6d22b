/*
 * Builds HTTP responses as byte buffers and leaves the sending to the caller. Responses with a
 * body go through full(), which puts the output of head() in front of it; the 204, the 100 and the
 * two stream heads are written out separately because they declare no length. stampedWithDate()
 * and headLength() work on a finished buffer and find their place by its line breaks. Nothing is
 * shared between calls.
 */
#include "core/http/HTTPResponse.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/http/MJPEGFramer.h"

namespace vantorel::HTTPResponse {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kNoCache = "no-cache";

// A view, not a copy: `text` must outlive its use. The callers here meet this because full()
// copies the body before it returns.
ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The declared length is taken from the body itself, so the two agree: "Not found\n" gives
// Content-Length: 10.
Bytes full(std::string_view status, std::string_view contentType, ByteView body,
           const std::vector<std::string>& extraHeaders, std::string_view cacheControl) {
  Bytes message =
      head(status, contentType, static_cast<std::int64_t>(body.size()), extraHeaders, cacheControl);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

// `contentLength` is written as given, so a head can be made without its body at hand; it must not
// be negative.
Bytes head(std::string_view status, std::string_view contentType, std::int64_t contentLength,
           const std::vector<std::string>& extraHeaders, std::string_view cacheControl) {
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(status).append("\r\n");
  head.append("Content-Type: ").append(contentType).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(contentLength)).append("\r\n");
  head.append("Cache-Control: ").append(cacheControl).append("\r\n");
  head.append("Connection: close\r\n");
  head.append("X-Content-Type-Options: nosniff\r\n");
  head.append("X-Frame-Options: DENY\r\n");
  // Lines are copied verbatim and get their "\r\n" here. An entry must not be empty or hold a line
  // break: an empty one would end the head early and turn the rest into body.
  for (const std::string& line : extraHeaders) head.append(line).append("\r\n");
  head.append("\r\n");
  return Bytes(head.begin(), head.end());
}

// head() would add a Content-Type and a Content-Length, which a 204 goes without.
Bytes noContent(const std::vector<std::string>& extraHeaders) {
  std::string head =
      "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nConnection: close\r\n"
      "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n";
  for (const std::string& line : extraHeaders) head.append(line).append("\r\n");
  head.append("\r\n");
  return Bytes(head.begin(), head.end());
}

Bytes html(std::string_view page) {
  return full("200 OK", "text/html; charset=utf-8", bytesOf(page), {}, kNoCache);
}

Bytes json(ByteView body) { return json("200 OK", body); }

Bytes json(std::string_view body) { return json("200 OK", bytesOf(body)); }

// The other three json() overloads end here.
Bytes json(std::string_view status, ByteView body) {
  return full(status, kJSON, body, {}, kNoCache);
}

Bytes json(std::string_view status, std::string_view body) { return json(status, bytesOf(body)); }

Bytes jsonError(std::string_view status, std::string_view message) {
  std::string body;
  try {
    // dump() escapes quotes and control characters in `message`, and throws when it is not valid
    // UTF-8. The fallback then drops the text but keeps the JSON shape.
    body = nlohmann::json{{"error", message}}.dump();
  } catch (const nlohmann::json::exception&) {
    body = R"({"error":""})";
  }
  return json(status, bytesOf(body));
}

Bytes busy() {
  return full("503 Service Unavailable", kJSON,
              bytesOf(R"({"error":"busy, retry in a few seconds"})"),
              {"Retry-After: " + std::to_string(kBusyRetrySeconds)}, kNoCache);
}

// Unlike the other responses here, this one may be reused for 300 seconds without asking again.
// The policy keeps a document opened directly, such as an SVG, from running scripts or loading
// resources, while its inline styles still work.
Bytes file(ByteView body, std::string_view contentType) {
  return full("200 OK", contentType, body,
              {"Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'"},
              "public, max-age=300");
}

Bytes notFound() { return full("404 Not Found", kPlainText, bytesOf("Not found\n"), {}, kNoCache); }

Bytes methodNotAllowed(std::string_view allow) {
  return full("405 Method Not Allowed", kPlainText, bytesOf("Method not allowed\n"),
              {"Allow: " + std::string(allow)}, kNoCache);
}

Bytes notImplemented() {
  return full("501 Not Implemented", kPlainText, bytesOf("Not implemented\n"), {}, kNoCache);
}

Bytes badRequest() {
  return full("400 Bad Request", kPlainText, bytesOf("Bad request\n"), {}, kNoCache);
}

Bytes headTooLarge() {
  return full("431 Request Header Fields Too Large", kPlainText,
              bytesOf("Request header fields too large\n"), {}, kNoCache);
}

// An interim answer: the final response follows on the same connection, so there is no
// "Connection: close".
Bytes continueInterim() { return toBytes("HTTP/1.1 100 Continue\r\n\r\n"); }

// Without a Content-Length, the end of the stream is the closing of the connection.
Bytes updatesHead() {
  return toBytes(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/vnd.vantorel.updates\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "\r\n");
}

// The boundary comes from MJPEGFramer so that the header and the delimiters between parts match; a
// browser shows each part in place of the one before.
Bytes mjpegHead() {
  std::string head;
  head.append("HTTP/1.1 200 OK\r\n");
  head.append("Content-Type: multipart/x-mixed-replace; boundary=")
      .append(MJPEGFramer::boundary)
      .append("\r\n");
  head.append("Cache-Control: no-cache, no-store, must-revalidate\r\n");
  head.append("Pragma: no-cache\r\n");
  head.append("Connection: close\r\n");
  head.append("X-Content-Type-Options: nosniff\r\n");
  head.append("\r\n");
  return toBytes(head);
}

// Names come from fixed tables because strftime would follow the process locale. For 86400,
// tm_wday is 5 and tm_mon is 0, giving "Fri, 02 Jan 1970 00:00:00 GMT".
std::string httpDate(std::int64_t secondsSinceEpoch) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto seconds = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  // gmtime_r fails when the year does not fit its field; the epoch is returned then, so the result
  // is still a well-formed date.
  if (::gmtime_r(&seconds, &parts) == nullptr) return "Thu, 01 Jan 1970 00:00:00 GMT";
  char text[40];
  // Passing data() to %s relies on the table entries being views of whole, null-terminated
  // literals.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(parts.tm_wday)].data(), parts.tm_mday,
                kMonths[static_cast<std::size_t>(parts.tm_mon)].data(), parts.tm_year + 1900,
                parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// The date goes in right after the status line: "HTTP/1.1 404 Not Found" is 22 characters, so it
// is inserted at 24. A buffer without a line break comes back unchanged, and a second call adds a
// second Date line.
Bytes stampedWithDate(Bytes response, std::int64_t secondsSinceEpoch) {
  const std::string_view text(reinterpret_cast<const char*>(response.data()), response.size());
  const std::size_t statusEnd = text.find("\r\n");
  if (statusEnd == std::string_view::npos) return response;
  const std::string line = "Date: " + httpDate(secondsSinceEpoch) + "\r\n";
  // The insertion may reallocate `response`, so `text` must not be used after it.
  response.insert(response.begin() + static_cast<std::ptrdiff_t>(statusEnd + 2), line.begin(),
                  line.end());
  return response;
}

// The first blank line counts, so one inside the body does no harm. For the 100 response it is
// found at 21, giving 25, the whole buffer; without one, everything counts as head.
std::size_t headLength(ByteView response) {
  const std::string_view text(reinterpret_cast<const char*>(response.data()), response.size());
  const std::size_t blank = text.find("\r\n\r\n");
  return blank == std::string_view::npos ? text.size() : blank + 4;
}

}  // namespace vantorel::HTTPResponse
