/*
 * Pins the exact bytes HTTPResponse puts on the wire, so a change in header order, spacing or line
 * endings fails here. A table compares finished responses from the builders with full literal
 * texts, and a separate test covers full() with the caller's own headers and a binary body. The
 * remaining tests take a finished response and work on its bytes: headLength() finds where the
 * head ends, and stampedWithDate() inserts a Date line. The builders themselves write no Date,
 * which is why the expected texts in the table can be constant.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/http/HTTPResponse.h"

namespace vantorel {
namespace {

// Comparing strings instead of byte vectors makes a failed EXPECT_EQ print readable header text.
std::string text(const Bytes& bytes) { return toString(bytes); }

// The fixed lines every response but the stream head carries after Cache-Control.
constexpr std::string_view kTail =
    "Connection: close\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n";

// Content-Length counts encoded bytes, not characters. In the html row the accented letter takes
// two bytes in UTF-8, so the body is 3 + 5 + 4 = 12 bytes long.
TEST(HTTPResponseTest, BuildersByteForByte) {
  // The actual field holds a finished response, so the builders all run while the table is being
  // set up, before the loop compares anything.
  struct Case {
    const char* name;
    Bytes actual;
    std::string expected;
  };
  // A string_view cannot be joined to a literal with +, so the tail is copied into a std::string.
  // Adjacent literals merge before + applies, which leaves one literal on each side of tail.
  const std::string tail(kTail);
  // The jsonError rows show that the length is taken after escaping: 10 bytes of opening, 17 for
  // the escaped message and 2 to close make 29. A message that is not valid UTF-8 becomes an empty
  // string, so the body is still well-formed JSON. The stream head has no Content-Length, since
  // its body has no size known in advance.
  const Case cases[] = {
      {"notFound", HTTPResponse::notFound(),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
       "Cache-Control: no-cache\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
       "X-Frame-Options: DENY\r\n\r\nNot found\n"},
      {"methodNotAllowed", HTTPResponse::methodNotAllowed("PUT"),
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\nCache-Control: no-cache\r\nConnection: close\r\n"
       "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nAllow: PUT\r\n\r\n"
       "Method not allowed\n"},
      {"notImplemented", HTTPResponse::notImplemented(),
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 16\r\nCache-Control: no-cache\r\n" +
           tail + "\r\nNot implemented\n"},
      {"methodNotAllowed with a list", HTTPResponse::methodNotAllowed("GET, HEAD"),
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\nCache-Control: no-cache\r\n" +
           tail + "Allow: GET, HEAD\r\n\r\nMethod not allowed\n"},
      {"html", HTTPResponse::html("<p>caf\u00e9</p>"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 12\r\n"
       "Cache-Control: no-cache\r\n" +
           tail + "\r\n<p>caf\u00e9</p>"},
      {"empty html", HTTPResponse::html(""),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
       "Cache-Control: no-cache\r\n" +
           tail + "\r\n"},
      {"json", HTTPResponse::json(toBytes("{}")),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Cache-Control: no-cache\r\n" +
           tail + "\r\n{}"},
      {"json with status", HTTPResponse::json("201 Created", R"({"name":"a.jpg"})"),
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
       "Cache-Control: no-cache\r\n" +
           tail + "\r\n{\"name\":\"a.jpg\"}"},
      {"jsonError",
       HTTPResponse::jsonError("503 Service Unavailable", "busy, retry in a few seconds"),
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: "
       "40\r\n"
       "Cache-Control: no-cache\r\n" +
           tail + "\r\n{\"error\":\"busy, retry in a few seconds\"}"},
      {"jsonError escapes", HTTPResponse::jsonError("400 Bad Request", "a \"b\"\\\n\x01"),
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 29\r\n"
       "Cache-Control: no-cache\r\n" +
           tail + "\r\n{\"error\":\"a \\\"b\\\"\\\\\\n\\u0001\"}"},
      {"jsonError with invalid UTF-8", HTTPResponse::jsonError("400 Bad Request", "bad \xff"),
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
       "Cache-Control: no-cache\r\n" +
           tail + "\r\n{\"error\":\"\"}"},
      {"file", HTTPResponse::file(Bytes{0x89, 'P', 'N', 'G'}, "image/png"),
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4\r\n"
       "Cache-Control: public, max-age=300\r\n" +
           tail +
           "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n\r\n\x89PNG"},
      {"mjpegHead", HTTPResponse::mjpegHead(),
       "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=vantorelframe\r\n"
       "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
       "Connection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.actual), c.expected);
  }
}

TEST(HTTPResponseTest, FullKeepsExtraHeadersInOrderAndBinaryBodies) {
  // Zero and 255 would show up any treatment of the body as a C string or as text, and the closing
  // CRLF must count as body, giving a length of 4.
  const Bytes body{0, 255, '\r', '\n'};
  const Bytes response = HTTPResponse::full("418 I'm a teapot", "application/octet-stream", body,
                                            {"X-One: 1", "X-Two: 2"}, "no-store");
  // The extra headers come after the fixed lines, in the order given, and the blank line follows
  // the last of them. The body is appended unchanged.
  EXPECT_EQ(text(response),
            std::string("HTTP/1.1 418 I'm a teapot\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: 4\r\nCache-Control: no-store\r\n") +
                std::string(kTail) + "X-One: 1\r\nX-Two: 2\r\n\r\n" + text(body));
}

// The head includes its closing blank line, so the result is also the offset of the first body
// byte.
TEST(HTTPResponseTest, HeadLengthCoversTheHeadOnly) {
  const Bytes response = HTTPResponse::notFound();
  // The body "Not found\n" is 10 bytes long.
  EXPECT_EQ(HTTPResponse::headLength(response), response.size() - 10);
  const Bytes stream = HTTPResponse::mjpegHead();
  // A stream head has no body behind it, so the head is the whole buffer.
  EXPECT_EQ(HTTPResponse::headLength(stream), stream.size());
  // A body that itself holds a blank line does not move the end of the head.
  const Bytes html = HTTPResponse::html("a\r\n\r\nb");
  // The body is 1 + 4 + 1 = 6 bytes, so the search has to stop at the first blank line, not the
  // last.
  EXPECT_EQ(HTTPResponse::headLength(html), html.size() - 6);
  // Without a blank line the whole input counts as head, here 7 bytes.
  EXPECT_EQ(HTTPResponse::headLength(toBytes("no head")), 7u);
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// The time is passed in as seconds since 1970, so the result does not depend on the clock. For
// 784111777 that is 9075 whole days and 31777 seconds, and 31777 seconds is 08:49:37.
TEST(HTTPResponseTest, DateIsTheIMFFixdateAfterTheStatusLine) {
  // RFC 9110's own example instant, and one in a leap year's last day.
  EXPECT_EQ(HTTPResponse::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // This is exactly 20818 days, so the time is midnight. 20818 divides by 7, so the weekday is
  // that of 1 January 1970, a Thursday.
  EXPECT_EQ(HTTPResponse::httpDate(1798675200), "Thu, 31 Dec 2026 00:00:00 GMT");
  const Bytes stamped = HTTPResponse::stampedWithDate(HTTPResponse::notFound(), 784111777);
  // This local hides the text() helper for the rest of the test.
  const std::string text(stamped.begin(), stamped.end());
  EXPECT_TRUE(text.starts_with(
      "HTTP/1.1 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: "))
      << text;
  // The blank line and the body must come through the insertion unchanged.
  EXPECT_TRUE(text.ends_with("\r\n\r\nNot found\n"));
}

}  // namespace
}  // namespace vantorel
