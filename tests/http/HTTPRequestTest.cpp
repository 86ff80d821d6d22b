/*
 * Pins down how the bytes of a request head become an HTTPRequest, and when they do not.
 * HTTPRequest::parse gives a request or nothing, while HTTPRequest::read also tells an unfinished
 * head from a malformed or oversize one, which decides whether a connection waits or is refused.
 * The tables hold raw heads with the exact result expected, head length included; later tests
 * cover cookies, heads that arrive in pieces and the Content-Length value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/http/HTTPRequest.h"
#include "core/support/Bytes.h"

namespace vantorel {

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay in the namespace of HTTPRequest and outside the unnamed one. Values are cut at 40
// characters to keep long headers readable. The query and the cookies are not printed, so look
// there when two printed requests seem equal.
void PrintTo(const HTTPRequest& request, std::ostream* out) {
  *out << request.method << ' ' << request.path << " headLength=" << request.headLength << " {";
  for (const auto& [name, value] : request.headers) {
    *out << '"' << name << "\": \"" << value.substr(0, 40)
         << (value.size() > 40 ? "...\" " : "\" ");
  }
  *out << '}';
}

namespace {

// An empty `expected` stands for any head that gives no request, be it unfinished, malformed or
// too large; the table of outcomes further down tells these apart.
struct ParseCase {
  const char* name;
  std::string bytes;
  std::optional<HTTPRequest> expected;
};

// Leaves the query empty; the cases that have one build the HTTPRequest in full.
HTTPRequest request(std::string method, std::string path, HTTPRequest::Headers headers,
                    std::int64_t headLength) {
  return HTTPRequest{std::move(method), std::move(path), std::move(headers), headLength};
}

TEST(HTTPRequestTest, ParsesHeadsAndRejectsMalformedOnes) {
  // Longer than the 16384 bytes a head may have, so both cases that use it fail by size.
  const std::string bigValue(20000, 'v');
  const ParseCase cases[] = {
      {"query kept apart", "GET /stream?123 HTTP/1.1\r\nHost: x\r\n\r\n",
       HTTPRequest{"GET", "/stream", {{"host", "x"}}, 37, "123"}},
      {"second question mark stays in the query", "GET /?code=1?2 HTTP/1.0\r\n\r\n",
       HTTPRequest{"GET", "/", {}, 27, "code=1?2"}},
      {"runs of spaces, lower-case method", "get   /   HTTP/1.0\r\n\r\n",
       request("GET", "/", {}, 22)},
      {"leading and trailing spaces", "  GET / HTTP/1.0  \r\n\r\n", request("GET", "/", {}, 22)},
      {"no version", "GET /\r\n\r\n", request("GET", "/", {}, 9)},
      {"extra tokens ignored", "GET /a HTTP/9 junk\r\n\r\n", request("GET", "/a", {}, 22)},
      {"method alone", "GET\r\n\r\n", std::nullopt},
      {"method and spaces", "GET   \r\n\r\n", std::nullopt},
      {"empty request line", "\r\n\r\n", std::nullopt},
      {"absolute target", "GET http://example.com/ HTTP/1.0\r\n\r\n", std::nullopt},
      {"asterisk target", "OPTIONS * HTTP/1.0\r\n\r\n", std::nullopt},
      {"query only", "GET ?a HTTP/1.0\r\n\r\n", std::nullopt},
      {"tab is no separator", "GET\t/ HTTP/1.0\r\n\r\n", std::nullopt},
      {"path keeps its case and escapes", "GET /A%2f/./b//c HTTP/1.0\r\n\r\n",
       request("GET", "/A%2f/./b//c", {}, 29)},
      {"duplicate header, last wins", "GET / HTTP/1.0\r\nX-A: 1\r\nx-a: 2\r\n\r\n",
       request("GET", "/", {{"x-a", "2"}}, 34)},
      {"host with port", "GET / HTTP/1.1\r\nHost:a:80\r\n\r\n",
       request("GET", "/", {{"host", "a:80"}}, 29)},
      {"line without colon skipped", "GET / HTTP/1.0\r\nnonsense\r\nA: b\r\n\r\n",
       request("GET", "/", {{"a", "b"}}, 34)},
      {"empty name kept", "GET / HTTP/1.0\r\n: v\r\n\r\n", request("GET", "/", {{"", "v"}}, 23)},
      {"name and value trimmed", "GET / HTTP/1.0\r\n \tX-Name: \t v w \t\r\n\r\n",
       request("GET", "/", {{"x-name", "v w"}}, 37)},
      {"unicode spaces trimmed", "GET / HTTP/1.0\r\nA:\u00a0\u2003v\u3000\r\n\r\n",
       request("GET", "/", {{"a", "v"}}, 31)},
      {"empty value", "GET / HTTP/1.0\r\nA:\r\n\r\n", request("GET", "/", {{"a", ""}}, 22)},
      {"bare LF head never ends", "GET / HTTP/1.1\nHost: x\n\n", std::nullopt},
      {"bare LF inside a head", "GET / HTTP/1.1\nHost: x\r\nA: 1\nB: 2\r\n\r\n", std::nullopt},
      {"only a partial terminator", "GET / HTTP/1.0\r\n\r", std::nullopt},
      {"nothing", "", std::nullopt},
      {"invalid UTF-8 in the head", "GET /\xff HTTP/1.0\r\n\r\n", std::nullopt},
      {"truncated UTF-8 in a header", "GET / HTTP/1.0\r\nA: \xe2\x82\r\n\r\n", std::nullopt},
      {"overlong UTF-8", "GET /\xc0\xaf HTTP/1.0\r\n\r\n", std::nullopt},
      {"encoded surrogate", "GET /\xed\xa0\x80 HTTP/1.0\r\n\r\n", std::nullopt},
      {"UTF-8 path", "GET /caf\xc3\xa9 HTTP/1.0\r\n\r\n", request("GET", "/caf\xc3\xa9", {}, 23)},
      {"invalid UTF-8 after the head is not examined", "GET / HTTP/1.0\r\n\r\n\xff\xfe",
       request("GET", "/", {}, 18)},
      {"pipelined second request ignored",
       "GET /a HTTP/1.0\r\nA: 1\r\n\r\nGET /b HTTP/1.0\r\nB: 2\r\n\r\n",
       request("GET", "/a", {{"a", "1"}}, 25)},
      {"body left for the caller",
       "PUT /upload/Sam/a.jpg HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
       request("PUT", "/upload/Sam/a.jpg", {{"content-length", "5"}}, 53)},
      {"oversize header value", "GET / HTTP/1.0\r\nBig: " + bigValue + "\r\n\r\n", std::nullopt},
      {"oversize head without terminator", "GET / HTTP/1.0\r\nBig: " + bigValue, std::nullopt},
      {"NUL bytes are text", std::string("GET /\0 HTTP/1.0\r\n\r\n", 19),
       request("GET", std::string("/\0", 2), {}, 19)},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HTTPRequest::parse(c.bytes), c.expected);
  }
}

// What a connection does with the bytes so far: wait, serve, or refuse at once (400 or 431).
TEST(HTTPRequestTest, CompleteMalformedHeadsAndOversizeHeadsAreRefusedAtOnce) {
  using Outcome = HTTPRequest::Outcome;
  // The first line and "X: " take 19 bytes and the end takes 4, so header(200) has 177 letters of
  // filler. Sizes below 23 would wrap round in the unsigned subtraction.
  const auto header = [](std::size_t headSize) {
    // A GET whose head, blank line included, is exactly `headSize` bytes.
    const std::string start = "GET / HTTP/1.0\r\nX: ";
    return start + std::string(headSize - start.size() - 4, 'a') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    Outcome expected;
  };
  // A bare LF or CR is refused even before a proper blank line has come, since waiting could not
  // mend it. Repeated lengths are compared as numbers, so 5 and 05 agree. The cap applies to the
  // head alone: 200 bytes of head with 100000 of body parse. Cutting header(16388) to 16384
  // removes just its last 4 bytes, which gives a head at the cap that may still end up too large
  // but has to wait; one byte more is refused.
  const Case cases[] = {
      {"well formed", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::parsed},
      {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", Outcome::incomplete},
      {"bare LF line endings", "GET / HTTP/1.1\nHost: x\n\n", Outcome::malformed},
      {"bare LF in one header line", "GET / HTTP/1.0\r\nA: 1\nB: 2\r\n\r\n", Outcome::malformed},
      {"bare CR inside a line", "GET / HTTP/1.0\r\nA: 1\rB\r\n\r\n", Outcome::malformed},
      {"absolute-form target", "PUT http://x/upload/a/b.jpg HTTP/1.0\r\n\r\n", Outcome::malformed},
      {"asterisk target", "OPTIONS * HTTP/1.0\r\n\r\n", Outcome::malformed},
      {"one-word request line", "GET\r\n\r\n", Outcome::malformed},
      {"only the blank line", "\r\n\r\n", Outcome::malformed},
      {"0xFF in the target", "GET /\xff HTTP/1.0\r\n\r\n", Outcome::malformed},
      {"0xFF in a header", "GET / HTTP/1.0\r\nA: \xff\r\n\r\n", Outcome::malformed},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Outcome::malformed},
      {"tab before the colon", "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", Outcome::malformed},
      {"white-space name", "GET / HTTP/1.0\r\n  : x\r\n\r\n", Outcome::malformed},
      {"two differing lengths", "PUT /u HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       Outcome::malformed},
      {"two equal lengths", "PUT /u HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n",
       Outcome::parsed},
      {"length with a sign", "PUT /u HTTP/1.0\r\nContent-Length: +5\r\n\r\n", Outcome::malformed},
      {"hexadecimal length", "PUT /u HTTP/1.0\r\nContent-Length: 0x10\r\n\r\n", Outcome::malformed},
      {"23-digit length", "PUT /u HTTP/1.0\r\nContent-Length: 12345678901234567890123\r\n\r\n",
       Outcome::malformed},
      {"empty length", "PUT /u HTTP/1.0\r\nContent-Length:\r\n\r\n", Outcome::malformed},
      {"transfer-encoding and a length on a PUT",
       "PUT /upload/a/b.jpg HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       Outcome::malformed},
      // A chunked PUT alone parses; the upload answers 411 (it takes only a declared length).
      {"transfer-encoding alone on a PUT",
       "PUT /upload/a/b.jpg HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Outcome::parsed},
      {"transfer-encoding on a POST with a length",
       "POST /access HTTP/1.0\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n",
       Outcome::malformed},
      // HTTP/1.1 requires Host; HTTP/1.0 and a bare "GET /" do not.
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\n", Outcome::malformed},
      {"HTTP/1.1 with an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", Outcome::parsed},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", Outcome::parsed},
      {"transfer-encoding on a GET", "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       Outcome::parsed},
      {"head of exactly 16 KiB", header(16384), Outcome::parsed},
      {"head one byte over", header(16385), Outcome::tooLarge},
      {"100 KB head in one piece", header(100000), Outcome::tooLarge},
      {"100 KB head with a body after it", header(100000) + "body", Outcome::tooLarge},
      {"16 KiB without a blank line keeps waiting", header(16388).substr(0, 16384),
       Outcome::incomplete},
      {"one byte more is refused", header(16389).substr(0, 16385), Outcome::tooLarge},
      {"small head, large body", header(200) + std::string(100000, 'b'), Outcome::parsed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPRequest::Reading reading = HTTPRequest::read(c.bytes);
    EXPECT_EQ(reading.outcome, c.expected);
    // A request comes with the parsed outcome and with no other, so a caller can rely on the
    // outcome before using it.
    EXPECT_EQ(reading.request.has_value(), c.expected == Outcome::parsed);
  }
}

// A head that arrives in pieces parses only once its blank line is in, and then always the same.
TEST(HTTPRequestTest, EveryCookieLineIsKeptInOrder) {
  // A map with one value per name would keep just the last Cookie line, so these lines go into a
  // list of their own. The two spellings of the name count as the same header, and the spaces
  // around c=3 are trimmed.
  const auto parsed =
      HTTPRequest::parse("GET / HTTP/1.1\r\nCookie: a=1; b=2\r\nHost: x\r\ncookie:  c=3 \r\n\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->cookies, (std::vector<std::string>{"a=1; b=2", "c=3"}));
  // The lines are moved, not copied: code that looks for cookies in the header map finds none.
  EXPECT_FALSE(parsed->headers.contains("cookie"));
}

// Parses each prefix of one request, from no bytes to all 67. The head is 62 bytes long, so
// prefixes of 0 to 61 must give nothing, and those of 62 to 67 the same request, however much of
// the body has arrived.
TEST(HTTPRequestTest, SplitHeadParsesOnceComplete) {
  const std::string bytes =
      "PUT /upload/Sam/a.jpg HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const auto full = HTTPRequest::parse(bytes);
  ASSERT_TRUE(full.has_value());
  const auto headLength = static_cast<std::size_t>(full->headLength);
  // Shows that the head length is also the offset of the body, and it must hold before the loop
  // uses that length as its dividing line.
  ASSERT_EQ(bytes.substr(headLength), "hello");
  for (std::size_t size = 0; size <= bytes.size(); ++size) {
    SCOPED_TRACE(size);
    // Copied into Bytes, so the loop also covers parsing from a byte buffer and not just from a
    // string.
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    const auto parsed = HTTPRequest::parse(prefix);
    if (size < headLength) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      EXPECT_EQ(parsed, full);
    }
  }
}

TEST(HTTPRequestTest, ContentLength) {
  struct Case {
    const char* value;  // nullptr: no header at all
    std::optional<std::int64_t> expected;
  };
  // Spaces and tabs around the digits and leading zeros are accepted; signs, fractions, exponents
  // and inner spaces are not. 9223372036854775807 is the largest std::int64_t, so the next number
  // must give nothing rather than wrap to a negative length.
  constexpr Case cases[] = {
      {"5", 5},
      {" 12 ", 12},
      {"\t12\t", 12},
      {"0012", 12},
      {"007", 7},
      {"0", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"+12", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"12 34", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    // Built by hand, because the parser would refuse heads with some of these values, such as
    // "+12", before contentLength could be asked.
    HTTPRequest request{"PUT", "/upload/a/b", {{"host", "x"}}, 0};
    // The key is in lower case, as the parser stores header names.
    if (c.value) request.headers["content-length"] = c.value;
    EXPECT_EQ(request.contentLength(), c.expected);
  }
}

TEST(HTTPRequestTest, ContentLengthThroughTheParser) {
  // The parser and contentLength together: the two spellings are one header, 42 and 0042 agree as
  // numbers, and the value that is kept still reads as 42 with its spaces and zeros gone.
  const auto request =
      HTTPRequest::parse("PUT /u HTTP/1.0\r\nCONTENT-LENGTH: 42\r\ncontent-length:  0042 \r\n\r\n");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->contentLength(), 42);
}

}  // namespace
}  // namespace vantorel
