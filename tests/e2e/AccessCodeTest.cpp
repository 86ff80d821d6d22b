// The room's access code against the real `vantorel --headless` binary on a real port: what each
// route answers with and without the cookie, the form, the one-scan "?code=", the wrong-code
// limit, and cookies of an earlier launch. Also the join page.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/pages/QRCode.h"
#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

using testing::SpawnedProcess;
using testing::TempDir;
using testing::writeAt;

// Fixture that runs the real binary as a child process and talks to it over plain sockets, so the
// tests see exact response bytes. Each test calls launch() first, since it writes the
// configuration, starts the process and yields the port the request helpers need. A code accepted
// by post() comes back as a Set-Cookie header, which cookieFrom() turns into a request header line
// for later calls.
class AccessCodeTest : public ::testing::Test {
 protected:
  // Starts the binary with `config` and returns its port (0 when it did not come up).
  std::uint16_t launch(const std::string& config) {
    // The configuration has to be on disk before the process starts, and XDG_CONFIG_HOME below
    // points the process at it.
    writeAt(home, "Vantorel/config.json", config);
    // The new process is started before the assignment destroys the old one, so a test that
    // launches twice must call terminate() in between or both run at once.
    app = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{VANTOREL_BIN, "--headless", "--uploads"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + home.path().string(),
                                 "XDG_PICTURES_DIR=" + home.path().string() + "/Pictures",
                                 "HOME=" + home.path().string(), "VANTOREL_LOG=stderr"});
    const std::string line = app->waitForLine("Join page: http://localhost:");
    // Without this check rfind() would give npos, npos + 1 wraps to 0, and stoi() would throw on
    // the empty string instead of letting the test print the output.
    if (line.empty()) return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }

  // `headers` holds whole header lines, each ending in "\r\n"; the last "\r\n" added here is the
  // blank line that ends the request.
  static std::string get(std::uint16_t port, const std::string& path,
                         const std::string& headers = "") {
    return testing::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }

  // The first line printed so far that holds `text` (empty when none).
  std::string printedLine(const std::string& text) const {
    for (const std::string& line : app->lines()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }

  static std::string statusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
  }

  // The cookie a right code gives, as a request header line.
  static std::string cookieFrom(const std::string& response) {
    std::smatch match;
    // Exactly 64 lowercase hex digits must stand before the semicolon, so a value of another shape
    // yields an empty string and fails the caller's assertion.
    static const std::regex kCookie("Set-Cookie: (vantorel_access=[0-9a-f]{64});");
    if (!std::regex_search(response, match, kCookie)) return "";
    return "Cookie: " + match[1].str() + "\r\n";
  }

  // `body` is sent as it is, so callers percent-encode it themselves. `headers` lands between two
  // other header lines and needs its own "\r\n" at the end.
  static std::string post(std::uint16_t port, const std::string& body,
                          const std::string& headers = "") {
    return testing::exchange(port,
                             "POST /access HTTP/1.1\r\nHost: x\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\n" +
                                 headers + "Content-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
  }

  // Declared before `app` so that it is destroyed after it: the process is gone before its home
  // directory is.
  TempDir home;
  std::unique_ptr<SpawnedProcess> app;
};

TEST_F(AccessCodeTest, EveryRouteWithAndWithoutTheCookie) {
  const std::uint16_t port = launch(R"({"port": 0, "accessCode": "Room42"})");
  ASSERT_NE(port, 0) << app->output();
  EXPECT_NE(app->output().find("Access code: Room42"), std::string::npos) << app->output();

  // "%2F" is an encoded slash, so the form asks to go on to "/upload", and the Location header
  // below must hold the decoded path.
  const std::string right = post(port, "next=%2Fupload&code=Room42");
  ASSERT_EQ(statusLine(right), "HTTP/1.1 303 See Other") << right;
  EXPECT_NE(right.find("\r\nLocation: /upload\r\n"), std::string::npos) << right;
  EXPECT_NE(right.find("; HttpOnly; SameSite=Strict; Path=/\r\n"), std::string::npos) << right;
  const std::string cookie = cookieFrom(right);
  ASSERT_FALSE(cookie.empty());

  struct Case {
    const char* path;
    const char* withoutCookie;  // the status line's code, or "page" for the code page
    const char* withCookie;
  };
  // The brand routes answer 403 without the cookie and 404 with it, so the code is checked before
  // the server says whether a brand file exists. The help and join pages stay open to people who
  // have no code yet, and an unknown path is 404 either way.
  const Case cases[] = {
      {"/", "page", "200"},           {"/index.html", "page", "200"},
      {"/upload", "page", "200"},     {"/upload/", "page", "200"},
      {"/status", "403", "200"},      {"/upload/status", "403", "200"},
      {"/brand/image", "403", "404"}, {"/brand/font", "403", "404"},
      {"/help", "200", "200"},        {"/help/", "200", "200"},
      {"/join", "200", "200"},        {"/nothing", "404", "404"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.path);
    const std::string without = get(port, testCase.path);
    // The code page is itself a 200, so only its text tells it apart from the page that was asked
    // for.
    if (std::string(testCase.withoutCookie) == "page") {
      EXPECT_EQ(statusLine(without), "HTTP/1.1 200 OK");
      EXPECT_NE(without.find("Enter the code the Pro shows"), std::string::npos);
    } else {
      // "HTTP/1.1 " is nine characters long, so the three from index 9 are the status code:
      // "HTTP/1.1 403 Forbidden" gives "403".
      EXPECT_EQ(statusLine(without).substr(9, 3), testCase.withoutCookie) << without;
      if (std::string(testCase.withoutCookie) == "403") {
        EXPECT_TRUE(without.ends_with("\r\n\r\n{\"error\":\"access code required\"}")) << without;
      }
    }
    const std::string with = get(port, testCase.path, cookie);
    EXPECT_EQ(statusLine(with).substr(9, 3), testCase.withCookie) << with;
    EXPECT_EQ(with.find("Enter the code the Pro shows"), std::string::npos);
  }

  // The stream and uploads too.
  EXPECT_EQ(statusLine(get(port, "/stream")), "HTTP/1.1 403 Forbidden");
  // An accepted stream has no end to wait for, so a raw socket reads just the response headers;
  // the refusal above is a complete response and can use the plain helper.
  testing::RawSocket viewer(port);
  viewer.send("GET /stream HTTP/1.1\r\nHost: t\r\n" + cookie + "\r\n");
  EXPECT_NE(viewer.readUntil("\r\n\r\n", 5.0).find("multipart/x-mixed-replace"), std::string::npos);
  EXPECT_EQ(statusLine(get(port, "/updates")), "HTTP/1.1 403 Forbidden");
  testing::RawSocket updatesViewer(port);
  updatesViewer.send("GET /updates HTTP/1.1\r\nHost: t\r\n" + cookie + "\r\n");
  EXPECT_NE(updatesViewer.readUntil("\r\n\r\n", 5.0).find("application/vnd.vantorel.updates"),
            std::string::npos);
  // The blank line is left off so that the cookie can be added as one more header. The body "abc"
  // is the three bytes that Content-Length announces.
  const std::string upload = "PUT /upload/Anna/a.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n";
  EXPECT_EQ(statusLine(testing::exchange(port, upload + "\r\nabc")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(statusLine(testing::exchange(port, upload + cookie + "\r\nabc")),
            "HTTP/1.1 201 Created");
  // The resumable uploads are behind the code as well.
  const std::string creation =
      "POST /upload/files HTTP/1.1\r\nHost: t\r\nTus-Resumable: 1.0.0\r\nUpload-Length: 3\r\n"
      "Upload-Metadata: participant QW5uYQ==,filename Yi5qcGc=\r\n";
  // Upload-Length gives the size of a file that is sent later, so the refusal has to come at
  // creation, before there is any content.
  const std::string refused = testing::exchange(port, creation + "\r\n");
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(refused.ends_with("\r\n\r\n{\"error\":\"access code required\"}")) << refused;
  EXPECT_EQ(statusLine(testing::exchange(port, creation + cookie + "\r\n")),
            "HTTP/1.1 201 Created");
}

TEST_F(AccessCodeTest, WrongCodesQueryCodesAndTheLimit) {
  const std::uint16_t port = launch(R"({"port": 0, "accessCode": "4829"})");
  ASSERT_NE(port, 0) << app->output();

  // A wrong code is not an HTTP error: the code page comes back with status 200 and a message, and
  // only the missing cookie marks the failure.
  const std::string wrong = post(port, "next=%2F&code=1111");
  EXPECT_EQ(statusLine(wrong), "HTTP/1.1 200 OK");
  EXPECT_NE(wrong.find("That code is not right"), std::string::npos);
  EXPECT_EQ(wrong.find("Set-Cookie"), std::string::npos);
  // The log line travels through the process's stderr and may arrive after the response, so the
  // test waits for it before searching the output for the code.
  EXPECT_NE(app->waitForLine("wrong access code from 127.0.0.1"), "") << app->output();
  EXPECT_EQ(app->output().find("1111"), std::string::npos) << "the log must not hold the code";

  // The one-scan address: the right code sets the cookie and drops the query.
  const std::string scanned = get(port, "/upload?code=4829");
  EXPECT_EQ(statusLine(scanned), "HTTP/1.1 303 See Other");
  EXPECT_NE(scanned.find("\r\nLocation: /upload\r\n"), std::string::npos);
  EXPECT_FALSE(cookieFrom(scanned).empty());
  // This is the second wrong code, after 1111 in the form; the limit below counts both ways of
  // sending one.
  EXPECT_NE(get(port, "/?code=0000").find("That code is not right"), std::string::npos);

  // Ten wrong codes a minute from one address; the next try waits, the right code included.
  for (int i = 2; i < 10; ++i) {
    // 1111 and 0000 were the first two, so i runs from 2 to 9 and these eight make ten. The right
    // code scanned in between neither used up a try, or the last of these would be 429, nor
    // cleared the count, or the next request would succeed.
    EXPECT_EQ(statusLine(post(port, "code=0")), "HTTP/1.1 200 OK") << i;
  }
  // Sending the right code shows that the limit is applied before the code is compared; otherwise
  // a guesser could go on until one worked.
  const std::string limited = post(port, "code=4829");
  EXPECT_EQ(statusLine(limited), "HTTP/1.1 429 Too Many Requests") << limited;
  EXPECT_NE(limited.find("\r\nRetry-After: "), std::string::npos);
  EXPECT_EQ(statusLine(get(port, "/?code=4829")), "HTTP/1.1 429 Too Many Requests");

  // A form over 256 bytes is refused.
  EXPECT_EQ(statusLine(post(port, "code=" + std::string(300, '1'))),
            "HTTP/1.1 413 Content Too Large");
}

TEST_F(AccessCodeTest, ARestartInvalidatesEarlierCookiesAndAutoMakesANewCode) {
  std::uint16_t port = launch(R"({"port": 0, "accessCode": "Room42"})");
  ASSERT_NE(port, 0) << app->output();
  const std::string cookie = cookieFrom(post(port, "code=Room42"));
  ASSERT_FALSE(cookie.empty());
  // Shows that the cookie worked before the restart, so the 403 further down can only come from
  // the new launch.
  EXPECT_EQ(statusLine(get(port, "/status", cookie)), "HTTP/1.1 200 OK");
  EXPECT_EQ(app->terminate(), 0);

  // The code is the same as before, so the cookie's value must depend on more than the code for
  // the old one to be refused.
  port = launch(R"({"port": 0, "accessCode": "Room42"})");
  ASSERT_NE(port, 0) << app->output();
  EXPECT_EQ(statusLine(get(port, "/status", cookie)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(app->terminate(), 0);

  // A mistyped code is never "no code": it is logged and a random one is used.
  port = launch(R"({"port": 0, "accessCode": "no!"})");
  ASSERT_NE(port, 0) << app->output();
  // printedLine() does not wait, so this relies on the code being printed before the join page
  // line that launch() waits for.
  const std::string line = printedLine("Access code: ");
  // regex_match() has to cover the whole line, so exactly six digits are accepted and nothing may
  // follow them.
  EXPECT_TRUE(std::regex_match(line, std::regex("Access code: [0-9]{6}"))) << line;
  EXPECT_NE(app->output().find("accessCode \"no!\" is not 4 to 12 letters or digits"),
            std::string::npos)
      << app->output();
  // The replacement code really guards the routes; a typing mistake in the configuration must not
  // leave the room open.
  EXPECT_EQ(statusLine(get(port, "/status")), "HTTP/1.1 403 Forbidden");
}

TEST_F(AccessCodeTest, WithoutACodeEverythingIsOpenAndTheJoinPageShowsTheAddress) {
  const std::uint16_t port = launch(R"({"port": 0})");
  ASSERT_NE(port, 0) << app->output();
  EXPECT_EQ(app->output().find("Access code"), std::string::npos);
  EXPECT_EQ(statusLine(get(port, "/status")), "HTTP/1.1 200 OK");
  // With no code configured the form's route does not exist at all, so posting to it is a plain
  // 404.
  EXPECT_EQ(statusLine(post(port, "code=1")), "HTTP/1.1 404 Not Found");

  const std::string join = get(port, "/join");
  ASSERT_EQ(statusLine(join), "HTTP/1.1 200 OK");
  // The machine's preferred address (localhost without one), as the menu shows it.
  const std::regex server("http://(localhost|[0-9.]+):" + std::to_string(port) + "/");
  std::string address;
  // The whole line has to match, which rules out the "Join page: " line. What the program printed
  // is the expected value, so the test holds on machines with and without a network address.
  for (const std::string& line : app->lines()) {
    if (std::regex_match(line, server)) address = line;
  }
  ASSERT_FALSE(address.empty()) << app->output();
  EXPECT_NE(join.find("<p class=\"address\">" + address + "</p>"), std::string::npos) << join;
  EXPECT_NE(join.find(*QRCode::svg(address)), std::string::npos);
  // A HEAD response must stop after the headers, so its last bytes are the blank line and not the
  // end of the page.
  const std::string head = testing::exchange(port, "HEAD /join HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST_F(AccessCodeTest, CrossSiteCodesAreRefusedAndNeverCountTowardTheLimit) {
  const std::uint16_t port = launch(R"({"port": 0, "accessCode": "4829"})");
  ASSERT_NE(port, 0) << app->output();
  // Another site's page posting guesses in its visitor's browser.
  for (int i = 0; i < 12; ++i) {
    // Even rounds are recognised by an Origin that differs from the Host "x", odd rounds by
    // Sec-Fetch-Site alone, so either header is enough for a refusal.
    const std::string headers =
        i % 2 == 0 ? "Origin: http://evil.example\r\n" : "Sec-Fetch-Site: cross-site\r\n";
    const std::string refused = post(port, "code=" + std::to_string(1000 + i), headers);
    // Twelve rounds exceed the limit of ten, so if refusals were counted the last ones would
    // answer 429 instead of 403.
    EXPECT_EQ(statusLine(refused), "HTTP/1.1 403 Forbidden") << i;
    EXPECT_TRUE(refused.ends_with(R"({"error":"cross-site request refused"})")) << refused;
  }
  // Nor does a cross-site link or image carrying "?code=" try the code.
  const std::string linked = get(port, "/?code=0000", "Sec-Fetch-Site: cross-site\r\n");
  // The visitor still gets the normal code page, but without the error message, because the code
  // in the query was never tried.
  EXPECT_EQ(statusLine(linked), "HTTP/1.1 200 OK");
  EXPECT_NE(linked.find("Enter the code the Pro shows"), std::string::npos);
  EXPECT_EQ(linked.find("That code is not right"), std::string::npos);
  EXPECT_EQ(app->output().find("wrong access code"), std::string::npos) << app->output();
  // The browser's own form still works, and so does a scanned code (no site at all).
  const std::string own =
      post(port, "code=4829", "Origin: http://x\r\nSec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(statusLine(own), "HTTP/1.1 303 See Other") << own;
  const std::string scanned = get(port, "/?code=4829", "Sec-Fetch-Site: none\r\n");
  EXPECT_EQ(statusLine(scanned), "HTTP/1.1 303 See Other") << scanned;
}

TEST_F(AccessCodeTest, TooManyWrongCodesAnswerWithTheCodePageSayingSo) {
  const std::uint16_t port = launch(R"({"port": 0, "accessCode": "4829"})");
  ASSERT_NE(port, 0) << app->output();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(statusLine(post(port, "next=%2Fupload&code=0")), "HTTP/1.1 200 OK") << i;
  }
  // Both requests are sent before the loop body first runs. One is a wrong code in the form and
  // the other the right code in the query, and both must get the same page.
  for (const std::string& limited :
       {post(port, "next=%2Fupload&code=0"), get(port, "/upload?code=4829")}) {
    EXPECT_EQ(statusLine(limited), "HTTP/1.1 429 Too Many Requests") << limited;
    EXPECT_NE(limited.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos)
        << limited;
    // The wait must be a whole number of at least 1; a zero would tell the client to retry at
    // once.
    EXPECT_TRUE(std::regex_search(limited, std::regex("\r\nRetry-After: [1-9][0-9]*\r\n")));
    EXPECT_NE(limited.find("Too many wrong codes; try again in a minute"), std::string::npos);
    // The destination survives the refusal, taken from the form field in one request and from the
    // path in the other, so a later right code still leads to the upload page.
    EXPECT_NE(limited.find("name=\"next\" value=\"/upload\""), std::string::npos);
    EXPECT_EQ(limited.find("{\"error\""), std::string::npos);
  }
}

TEST_F(AccessCodeTest, AStaleCookieBesideTheCurrentOneNeverShutsTheBrowserOut) {
  const std::uint16_t port = launch(R"({"port": 0, "accessCode": "Room42"})");
  ASSERT_NE(port, 0) << app->output();
  const std::string cookie = cookieFrom(post(port, "code=Room42"));
  ASSERT_FALSE(cookie.empty());
  // Cuts the 8 characters of "Cookie: " from the front and the 2 of "\r\n" from the end, hence
  // size - 10: a 90-character line leaves the 80 characters of name and value.
  const std::string current = cookie.substr(8, cookie.size() - 10);  // "vantorel_access=…"
  const std::string stale = "vantorel_access=" + std::string(64, '0');
  // Covers both orders within one header, two separate Cookie headers, and an unrelated cookie in
  // front, so a server that looks only at the first or the last match fails at least one case.
  const std::string cases[] = {
      "Cookie: " + stale + "; " + current + "\r\n",
      "Cookie: " + current + "; " + stale + "\r\n",
      "Cookie: " + current + "\r\nCookie: " + stale + "\r\n",
      "Cookie: " + stale + "\r\nCookie: theme=dark; " + current + "\r\n",
  };
  for (const std::string& headers : cases) {
    SCOPED_TRACE(headers);
    EXPECT_EQ(statusLine(get(port, "/status", headers)), "HTTP/1.1 200 OK");
  }
  // The counterpart to the loop: the stale cookie alone opens nothing, so the successes above came
  // from the current one.
  EXPECT_EQ(statusLine(get(port, "/status", "Cookie: " + stale + "\r\n")),
            "HTTP/1.1 403 Forbidden");
}

TEST_F(AccessCodeTest, AFormWithBothALengthAndChunkedFramingIsRefused) {
  const std::uint16_t port = launch(R"({"port": 0, "accessCode": "Room42"})");
  ASSERT_NE(port, 0) << app->output();
  // The two framings disagree about the body: by Content-Length it is the 11 bytes
  // "b\r\ncode=Roo", by chunks (hex b is 11) it is "code=Room42". The chunked reading holds the
  // right code, so a server that picked it would hand out a cookie.
  const std::string response = testing::exchange(
      port,
      "POST /access HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nTransfer-Encoding: "
      "chunked\r\n\r\nb\r\ncode=Room42\r\n0\r\n\r\n");
  EXPECT_EQ(statusLine(response), "HTTP/1.1 400 Bad Request") << response;
  EXPECT_EQ(response.find("Set-Cookie"), std::string::npos);
}

}  // namespace
}  // namespace vantorel
