// One request per connection against a real server on a loopback port, byte for byte: routes,
// HEAD, the head deadline and size cap, split and pipelined heads, the status document.
#include <gtest/gtest.h>

#include <string>

#include "core/http/ClientConnection.h"
#include "core/http/HTTPResponse.h"
#include "core/pages/HelpPage.h"
#include "core/pages/ViewerPage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawSocket.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

using testing::eventually;
using testing::LogCapture;
using testing::RawSocket;
using testing::TestServer;

// These answers are spelled out byte for byte, so a change in how HTTPResponse orders or writes
// its headers shows up here. Expectations made with toString would change along with it.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "10\r\nCache-Control: no-cache\r\nConnection: close\r\nX-Content-Type-Options: "
    "nosniff\r\nX-Frame-Options: DENY\r\n\r\nNot found\n";
// Allow comes after the headers shared by the error answers. Content-Length counts the final
// newline: 18 characters and 1 make 19.
const std::string kMethodNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 19\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nAllow: GET, HEAD\r\n\r\n"
    "Method not allowed\n";

const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "12\r\nCache-Control: no-cache\r\nConnection: close\r\nX-Content-Type-Options: "
    "nosniff\r\nX-Frame-Options: DENY\r\n\r\nBad request\n";
const std::string kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 32\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n\r\n"
    "Request header fields too large\n";

// The head of a response with its blank line, which is what a HEAD request must get: the same
// headers, Content-Length included, and no body. The response has to contain a blank line, since
// npos + 4 wraps round to 3 and would leave three characters.
std::string head(const std::string& response) {
  return response.substr(0, response.find("\r\n\r\n") + 4);
}

TEST(ClientConnectionTest, AnswersEveryOneShotRouteAndCloses) {
  // Default options: no brand and no upload controller, which is why those routes answer 404
  // below.
  TestServer server;
  const std::string viewerPage = toString(HTTPResponse::html(ViewerPage::html(std::nullopt)));
  // The help page gives the address with the port actually listened on.
  const std::string helpPage =
      toString(HTTPResponse::html(HelpPage::html(std::nullopt, "vantorel", server.port())));
  struct Case {
    std::string request;
    std::string expected;
  };
  // The method is checked before the missing upload controller matters: DELETE on an upload path
  // gets 405, while PUT on the same path gets 404. A trailing slash is accepted on /help/ but not
  // on /stream/, and a lower-case method works like an upper-case one.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", viewerPage},
      {"get /index.html HTTP/1.1\r\nHost: t\r\n\r\n", viewerPage},
      {"GET /nope HTTP/1.1\r\nHost: t\r\n\r\n", kNotFound},
      {"GET /stream/ HTTP/1.1\r\nHost: t\r\n\r\n", kNotFound},
      {"GET /brand/image HTTP/1.1\r\nHost: t\r\n\r\n", kNotFound},  // no brand: no image
      {"GET /brand/font HTTP/1.1\r\nHost: t\r\n\r\n", kNotFound},
      {"GET /upload HTTP/1.1\r\nHost: t\r\n\r\n", kNotFound},  // no upload controller
      {"GET /upload/status HTTP/1.1\r\nHost: t\r\n\r\n", kNotFound},
      {"PUT /upload/Sam/a.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", kNotFound},
      {"POST /stream HTTP/1.1\r\nHost: t\r\n\r\n", kMethodNotAllowed},
      {"PUT /upload/status HTTP/1.1\r\nHost: t\r\n\r\n", kMethodNotAllowed},
      // A 405 lists what the route takes; a method nobody knows is 501, one without Host 400.
      {"DELETE /upload/Sam/a.jpg HTTP/1.1\r\nHost: t\r\n\r\n",
       toString(HTTPResponse::methodNotAllowed("PUT"))},
      {"POST /upload/Sam/a.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       toString(HTTPResponse::methodNotAllowed("PUT"))},
      {"GET /access HTTP/1.1\r\nHost: t\r\n\r\n", toString(HTTPResponse::methodNotAllowed("POST"))},
      {"BREW / HTTP/1.1\r\nHost: t\r\n\r\n", toString(HTTPResponse::notImplemented())},
      {"GET / HTTP/1.1\r\n\r\n", kBadRequest},
      {"GET / HTTP/1.0\r\n\r\n", viewerPage},
      {"HEAD /nope HTTP/1.1\r\nHost: t\r\n\r\n", head(kNotFound)},
      {"HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", head(viewerPage)},
      {"GET /help HTTP/1.1\r\nHost: t\r\n\r\n", helpPage},
      {"GET /help/ HTTP/1.1\r\nHost: t\r\n\r\n", helpPage},
      {"HEAD /help HTTP/1.1\r\nHost: t\r\n\r\n", head(helpPage)},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request);
    // Each case needs its own connection, because the server closes after one answer; peerClosed
    // checks that it does so and does not just announce it.
    RawSocket client(server.port());
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(client.readAll(), expected);
    EXPECT_TRUE(client.peerClosed());
  }
}

TEST(ClientConnectionTest, ServesTheBrandFilesLoadedAtStartAndNotFoundForAMissingOne) {
  testing::TempDir folder;
  // The content is deliberately no PNG, yet image/png is expected below: the type does not come
  // from looking at the bytes.
  const auto image = testing::writeAt(folder, "logo.png", "not really a png");
  BrandConfig brand;
  brand.name = "Studio";
  brand.image = image.string();
  // A brand file that cannot be found must not keep the server from starting or the image from
  // being served; its own route answers 404.
  brand.font = (folder.path() / "missing.woff2").string();
  TestServer server({.brand = brand});

  const std::string file = toString(HTTPResponse::file(toBytes("not really a png"), "image/png"));
  EXPECT_EQ(testing::exchange(server.port(), "GET /brand/image HTTP/1.1\r\nHost: t\r\n\r\n"), file);
  EXPECT_EQ(testing::exchange(server.port(), "HEAD /brand/image HTTP/1.1\r\nHost: t\r\n\r\n"),
            head(file));
  EXPECT_EQ(testing::exchange(server.port(), "GET /brand/font HTTP/1.1\r\nHost: t\r\n\r\n"),
            kNotFound);
  EXPECT_EQ(testing::exchange(server.port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n"),
            toString(HTTPResponse::html(ViewerPage::html(brand))));
}

TEST(ClientConnectionTest, ServesOrdinaryRequestsToCurl) {
  TestServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // With -i curl prints the head before the body, so its output can be compared with the raw
  // bytes.
  EXPECT_EQ(testing::curl("-i " + base + "/nope"), kNotFound);
  EXPECT_EQ(testing::curl(base + "/"), ViewerPage::html(std::nullopt));
  EXPECT_EQ(testing::curl("-o /dev/null -w '%{http_code} %{content_type}' " + base + "/status"),
            "200 application/json");
  // -I sends HEAD, so the stream route answers with its head and ends; a GET would leave curl
  // reading frames.
  EXPECT_EQ(testing::curl("-I " + base + "/stream"), toString(HTTPResponse::mjpegHead()));
  // This server runs without an updates stream.
  EXPECT_EQ(testing::curl("-i " + base + "/updates"), kNotFound);
}

TEST(ClientConnectionTest, StatusCarriesTheSuppliersFieldsAndTheLiveViewerCount) {
  // The supplier's viewer count of 99 is there to be overruled: the answer below must say 1, the
  // number of streams really open.
  TestServer server({.status = {true, 99, "Display 1", 20, "1.4", "57"}});
  RawSocket viewer(server.port());
  viewer.send("GET /stream HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
  // The viewer is registered by the server in its own time, so the test waits for the count before
  // it asks for the status. The socket stays open until the end of the test, or the count could
  // fall back to 0.
  ASSERT_TRUE(eventually([&] { return server.broadcaster().viewerCount() == 1; }));

  const std::string response =
      testing::exchange(server.port(), "GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
  // Compared as text, so the order of the fields is fixed as well as their values.
  const std::string body = R"({"sharing":true,"viewers":1,"source":"Display 1","fps":20,)"
                           R"("version":"1.4","build":"57"})";
  EXPECT_EQ(response, toString(HTTPResponse::json(std::string_view(body))));
}

TEST(ClientConnectionTest, ParsesAHeadSplitAcrossReads) {
  TestServer server;
  RawSocket client(server.port());
  // The cuts fall inside the method, the path, a CR LF pair and the blank line itself, so the
  // parser has to find the end of the head across reads.
  for (std::string_view piece : {"GE", "T /no", "pe HTTP/1.1\r", "\nHost: x\r\n", "\r", "\n"}) {
    ASSERT_TRUE(client.send(piece));
    if (piece != "\n") {
      // The short silence after each unfinished piece shows that nothing is answered early, and
      // makes it likely that the pieces arrive in separate reads.
      EXPECT_EQ(client.readFor(0.05), "");
    }
  }
  EXPECT_EQ(client.readAll(), kNotFound);
}

TEST(ClientConnectionTest, WaitsAtTheHeadCapAndRefusesOneByteOver) {
  // Declared before the server, so it captures from the server's start and is destroyed after it.
  LogCapture logs;
  TestServer server;
  // A head of exactly 16384 bytes is served, even when its last byte comes late.
  const std::string atCap =
      "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(16384 - 28 - 4, 'a') + "\r\n\r\n";
  // The 28 counts the bytes before the filler: 16 for the request line, 9 for the Host line and 3
  // for "X: ". The 4 is the end of the X line and the blank line, which leaves 16352 letters.
  ASSERT_EQ(atCap.size(), 16384u);
  RawSocket waiting(server.port());
  // 16383 bytes without the end of the blank line: the server must go on waiting here, neither
  // answering nor closing.
  waiting.send(atCap.substr(0, atCap.size() - 1));
  EXPECT_EQ(waiting.readFor(0.3), "");
  EXPECT_FALSE(waiting.peerClosed());
  waiting.send("\n");
  EXPECT_TRUE(waiting.readAll().starts_with("HTTP/1.1 200 OK\r\n"));

  RawSocket over(server.port());
  // Dropping the last 4 bytes leaves 16380, and 5 more letters make 16385. With no blank line in
  // sight the size alone must trigger the refusal.
  over.send(atCap.substr(0, atCap.size() - 4) + "aaaaa");  // 16385 bytes, no blank line
  EXPECT_EQ(over.readAll(), kHeadTooLarge);
  EXPECT_TRUE(over.peerClosed());
  EXPECT_TRUE(eventually([&] {
    // The client's port differs from run to run, so the line is matched by its start and end. It
    // is polled for, since it may be logged after the client has read its answer.
    for (const auto& line : logs.sink().messages("server")) {
      if (line.starts_with("request head over 16 KiB from 127.0.0.1:") &&
          line.ends_with("; closing")) {
        return true;
      }
    }
    return false;
  }));
}

TEST(ClientConnectionTest, ClosesASilentConnectionAtTheHeadDeadline) {
  LogCapture logs;
  TestServer server({.headTimeout = 0.25});
  RawSocket silent(server.port());
  RawSocket partial(server.port());
  // Whole header lines but no blank line: receiving some bytes must not save a connection from the
  // deadline.
  partial.send("GET / HTTP/1.1\r\nHost: x\r\n");
  // Both connections end without a single byte of answer, not with an error response.
  EXPECT_EQ(silent.readAll(), "");
  EXPECT_TRUE(silent.peerClosed());
  EXPECT_EQ(partial.readAll(), "");
  EXPECT_TRUE(partial.peerClosed());
  std::vector<std::string> deadlines;
  // Looked at once, without polling, so the server has to log each line before the client can see
  // the close.
  for (const auto& line : logs.sink().messages("server")) {
    if (line.starts_with("request head not received in 0.250000s from 127.0.0.1:") &&
        line.ends_with("; closing")) {
      deadlines.push_back(line);
    }
  }
  EXPECT_EQ(deadlines.size(), 2u);

  // A head sent in time is answered.
  EXPECT_EQ(testing::exchange(server.port(), "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"), kNotFound);
}

// Refused heads are answered at once, not held until the head deadline.
TEST(ClientConnectionTest, RefusesMalformedAndOversizeHeadsAtOnce) {
  // The deadline is far beyond the 5 seconds that readAll gets below, so an answer held back until
  // the deadline would fail the case.
  TestServer server({.headTimeout = 60.0});
  struct Case {
    const char* name;
    std::string request;
    const std::string& expected;
  };
  // About six times the 16384-byte cap. Closing a socket with unread input can reset the
  // connection and lose the answer, so this case also checks that the 431 arrives whole.
  const std::string bigHead =
      "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(100000, 'a') + "\r\n\r\n";
  // The cases with a body send it along with the head, so the 400 must come through although those
  // bytes are of no use to the server. "Differing lengths" and "chunked PUT that declares a length
  // too" are heads whose body has no single clear end.
  const Case cases[] = {
      {"bare LF line endings", "GET / HTTP/1.1\nHost: x\n\n", kBadRequest},
      {"absolute-form target", "PUT http://x/upload/a/b.jpg HTTP/1.1\r\nHost: t\r\n\r\n",
       kBadRequest},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", kBadRequest},
      {"one-word request line", "GET\r\n\r\n", kBadRequest},
      {"0xFF in the target", "GET /\xff HTTP/1.1\r\nHost: t\r\n\r\n", kBadRequest},
      {"0xFF in a header", "GET / HTTP/1.1\r\nHost: t\r\nA: \xff\xff\r\n\r\n", kBadRequest},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", kBadRequest},
      {"differing lengths",
       "PUT /upload/a/b.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: "
       "4\r\n\r\nabc",
       kBadRequest},
      {"chunked PUT that declares a length too",
       "PUT /upload/a/b.jpg HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n"
       "\r\n3\r\nabc\r\n0\r\n\r\n",
       kBadRequest},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\n", kBadRequest},
      {"signed length",
       "PUT /upload/a/b.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: +5\r\n\r\nabcde", kBadRequest},
      {"100 KB head in one write", bigHead, kHeadTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket client(server.port());
    client.send(c.request);
    EXPECT_EQ(client.readAll(5.0), c.expected);
    EXPECT_TRUE(client.peerClosed());
  }
  // A refused connection must be dropped from the server's count too. That happens on the server's
  // side after the client sees the close, hence the polling.
  EXPECT_TRUE(eventually([&] { return server.server().connectionCount() == 0; }));
}

TEST(ClientConnectionTest, AnswersOnlyTheFirstOfPipelinedRequests) {
  TestServer server;
  RawSocket together(server.port());
  // Both heads can arrive in one read; whatever follows the first blank line must not be answered.
  together.send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(together.readAll(), kNotFound);

  // The same with two writes, where the second request may arrive while the first is being
  // answered or the connection is closing.
  RawSocket later(server.port());
  later.send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
  later.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(later.readAll(), kNotFound);
}

TEST(ClientConnectionTest, AClientThatHalfClosesAfterItsRequestGetsTheWholeAnswer) {
  TestServer server;
  for (std::string_view path : {"/", "/status", "/nope"}) {
    SCOPED_TRACE(path);
    RawSocket client(server.port());
    client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    // The server now reads end of input although the client still waits for its answer, so that
    // must not be taken for a client that has gone.
    client.shutdownWrite();
    const std::string response = client.readAll();
    const auto length = response.find("Content-Length: ");
    ASSERT_NE(length, std::string::npos) << response;
    // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits. For /nope
    // the result is 10, and 10 bytes must follow the head.
    const auto bodySize = std::stoul(response.substr(length + 16));
    EXPECT_EQ(response.size() - head(response).size(), bodySize);
  }
}

}  // namespace
}  // namespace vantorel
