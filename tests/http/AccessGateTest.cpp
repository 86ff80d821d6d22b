/*
 * Exercises the access gate call by call: the cookie that opens it, the cross-site check on
 * request headers, the comparison and creation of codes, the wait after too many wrong codes, and
 * the decoding of form fields. Apart from one built by hand, requests are written as text and run
 * through HTTPRequest::parse, so the gate sees cookies and headers as the parser stores them.
 * Fixed 32-byte keys make cookies repeatable, and times are passed in as numbers, so no test waits
 * on a clock.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/http/AccessGate.h"
#include "core/http/PercentEncoding.h"

namespace vantorel {
namespace {

// A request with one Cookie header line per entry of `lines`.
HTTPRequest withCookies(const std::vector<std::string>& lines) {
  // HTTP/1.0 needs no Host line, so a head made of Cookie lines alone still parses; value() throws
  // if it does not.
  std::string head = "GET / HTTP/1.0\r\n";
  for (const std::string& line : lines) head += "Cookie: " + line + "\r\n";
  return HTTPRequest::parse(head + "\r\n").value();
}

HTTPRequest withCookie(const std::string& cookie) { return withCookies({cookie}); }

TEST(AccessGateTest, CookieIsTheKeyedMacOfTheCodeAndOnlyThatOpens) {
  const AccessGate gate("482913", Bytes(32, 7));
  const std::string value = gate.cookieValue();
  EXPECT_EQ(value.size(), 64u);
  EXPECT_EQ(gate.setCookieHeader(),
            "Set-Cookie: vantorel_access=" + value + "; HttpOnly; SameSite=Strict; Path=/");

  struct Case {
    std::string cookie;
    bool admitted;
  };
  // The value is compared whole: 63 characters, 65 characters and the bare code are refused, and
  // so is the right value under another cookie name. Other cookies and spaces around the pair do
  // no harm.
  const Case cases[] = {
      {"vantorel_access=" + value, true},
      {"theme=dark; vantorel_access=" + value + "; lang=en", true},
      {"  vantorel_access=" + value + "  ", true},
      {"vantorel_access=" + value.substr(1), false},
      {"vantorel_access=" + value + "0", false},
      {"vantorel_access=482913", false},
      {"other_access=" + value, false},
      {"", false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.cookie);
    EXPECT_EQ(gate.admits(withCookie(testCase.cookie)), testCase.admitted);
  }
  EXPECT_FALSE(gate.admits(HTTPRequest{"GET", "/", {}, 0}));

  // A stale cookie next to the current one, in the same line or another, never shuts it out.
  const std::string stale = "vantorel_access=" + std::string(64, 'a');
  // The stale value has the right name and length, so a gate that stopped at the first cookie of
  // that name would refuse this client.
  EXPECT_TRUE(gate.admits(withCookie(stale + "; vantorel_access=" + value)));
  EXPECT_TRUE(gate.admits(withCookies({"vantorel_access=" + value, stale})));
  EXPECT_TRUE(gate.admits(withCookies({stale, "theme=dark; vantorel_access=" + value})));
  EXPECT_FALSE(gate.admits(withCookies({stale, "theme=dark"})));

  // Another key (a restart) or another code gives another cookie.
  EXPECT_NE(AccessGate("482913", Bytes(32, 8)).cookieValue(), value);
  EXPECT_NE(AccessGate("482914", Bytes(32, 7)).cookieValue(), value);
  EXPECT_FALSE(AccessGate("482913", Bytes(32, 8)).admits(withCookie("vantorel_access=" + value)));
}

TEST(AccessGateTest, CrossSiteRequestsAreToldApartBySecFetchSiteAndOrigin) {
  struct Case {
    const char* headers;
    bool crossSite;
  };
  // Host and Origin are compared without regard to case but with their ports, and an https origin
  // does not match either. An Origin with no Host to compare it with counts as cross-site; a
  // request with neither Origin nor Sec-Fetch-Site does not.
  const Case cases[] = {
      {"Host: pro.local:8080\r\n", false},
      {"Host: pro.local:8080\r\nOrigin: http://pro.local:8080\r\n", false},
      {"Host: Pro.local\r\nOrigin: http://pro.local\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"Host: pro.local\r\nSec-Fetch-Site: none\r\n", false},
      {"Host: pro.local\r\nSec-Fetch-Site: cross-site\r\n", true},
      {"Host: pro.local\r\nSec-Fetch-Site: same-site\r\n", true},
      {"Host: pro.local\r\nOrigin: http://evil.example\r\n", true},
      {"Host: pro.local\r\nOrigin: null\r\n", true},
      {"Host: pro.local:8080\r\nOrigin: http://pro.local\r\n", true},
      {"Host: pro.local\r\nOrigin: https://pro.local\r\n", true},
      {"Origin: http://pro.local\r\n", true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.headers);
    // HTTP/1.0 lets the case without Host reach the check; the parser refuses such a head in
    // HTTP/1.1.
    const auto request =
        HTTPRequest::parse(std::string("POST /access HTTP/1.0\r\n") + testCase.headers + "\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(AccessGate::isCrossSite(*request), testCase.crossSite);
  }
}

TEST(AccessGateTest, MatchesOnlyTheExactCode) {
  const AccessGate gate("Room42", Bytes(32, 1));
  EXPECT_TRUE(gate.matches("Room42"));
  for (const char* wrong : {"room42", "Room4", "Room421", "", " Room42"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(gate.matches(wrong));
  }
}

TEST(AccessGateTest, MakeGivesNoneAFixedCodeOrSixRandomDigitsWithAFreshKey) {
  EXPECT_EQ(AccessGate::make(std::nullopt), nullptr);
  const auto fixed = AccessGate::make(std::string("Room42"));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->code(), "Room42");
  EXPECT_NE(AccessGate::make(std::string("Room42"))->cookieValue(), fixed->cookieValue());

  std::set<std::string> codes;
  for (int i = 0; i < 20; ++i) {
    const auto automatic = AccessGate::make(std::string("auto"));
    ASSERT_NE(automatic, nullptr);
    const std::string& code = automatic->code();
    // A fixed size of six means small numbers keep their leading zeros, 42 as 000042.
    ASSERT_EQ(code.size(), 6u) << code;
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    codes.insert(code);
  }
  // Twenty draws from a million codes may repeat by chance, so the test asks for more than 10
  // different ones, not 20. A constant code would give 1 and fail.
  EXPECT_GT(codes.size(), 10u);
}

TEST(AccessGateTest, TenWrongCodesPerAddressPerMinuteThenWait) {
  AccessGate gate("482913", Bytes(32, 3));
  for (int i = 0; i < AccessGate::kMaxFailures; ++i) {
    // Asked before the failure is recorded: the attempt at 109 is still allowed, with nine
    // failures behind it.
    EXPECT_FALSE(gate.retryAfter("127.0.0.1", 100.0 + i)) << i;
    gate.recordFailure("127.0.0.1", 100.0 + i);
  }
  // The oldest failure (at 100) leaves the window at 160.
  EXPECT_EQ(gate.retryAfter("127.0.0.1", 110.0), 50);
  // The half second left is rounded up, so a blocked client is not told to wait 0 seconds.
  EXPECT_EQ(gate.retryAfter("127.0.0.1", 159.5), 1);
  EXPECT_FALSE(gate.retryAfter("127.0.0.2", 110.0));
  EXPECT_FALSE(gate.retryAfter("127.0.0.1", 160.0));
  // One more failure at 160 fills the window again (failures at 101..109 and 160).
  gate.recordFailure("127.0.0.1", 160.0);
  EXPECT_EQ(gate.retryAfter("127.0.0.1", 160.0), 1);
  EXPECT_FALSE(gate.retryAfter("127.0.0.1", 161.0));
}

TEST(PercentEncodingTest, FormFieldsDecodeLikeABrowserSendsThem) {
  struct Case {
    const char* fields;
    const char* name;
    std::optional<std::string> expected;
  };
  // A plus sign becomes a space, a name without "=" has an empty value, names match whole (codex
  // is not code) and the first of two wins. A broken escape, or one that decodes to cut-off UTF-8
  // such as %C3, gives no value, the same as a missing field.
  const Case cases[] = {
      {"code=482913&next=%2Fupload", "code", "482913"},
      {"code=482913&next=%2Fupload", "next", "/upload"},
      {"next=%2F&code=48+29", "code", "48 29"},
      {"code=", "code", ""},
      {"code", "code", ""},
      {"codex=1&code=2", "code", "2"},
      {"code=1&code=2", "code", "1"},
      {"next=%2F", "code", std::nullopt},
      {"code=%zz", "code", std::nullopt},
      {"code=%C3", "code", std::nullopt},
      {"", "code", std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.fields) + " / " + testCase.name);
    EXPECT_EQ(PercentEncoding::formField(testCase.fields, testCase.name), testCase.expected);
  }
}

}  // namespace
}  // namespace vantorel
