/*
 * Checks how version texts are parsed and ordered, and how a JSON feed document becomes an
 * UpdateFeed or an error. Error descriptions are compared word for word, so rewording a message
 * fails these tests. The version rules carry over into the feed: its version must parse, and
 * isNewer orders it against the version passed in.
 */
#include <gtest/gtest.h>

#include "core/updates/UpdateFeed.h"

namespace vantorel {
namespace {

TEST(UpdateFeedTest, VersionsCompareNumericallyPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const Case kCases[] = {
      {"0.2.0", "0.1.0", std::strong_ordering::greater},
      {"0.10.0", "0.9.9", std::strong_ordering::greater},
      {"1.2", "1.2.0", std::strong_ordering::equal},
      {"1.2.0.1", "1.2", std::strong_ordering::greater},
      {"0.1.0", "0.1.1", std::strong_ordering::less},
      {"007", "7", std::strong_ordering::equal},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Guards the dereferences below; a text that fails to parse ends the whole test, not just this
    // case.
    ASSERT_TRUE(VersionNumber::parse(c.a) && VersionNumber::parse(c.b));
    EXPECT_EQ(*VersionNumber::parse(c.a) <=> *VersionNumber::parse(c.b), c.order);
  }
}

// Besides stray characters and empty parts, nine parts and a single ten-digit part are refused, so
// both the number of parts and their length have a limit.
TEST(UpdateFeedTest, TextsThatAreNoVersionNumber) {
  for (const char* text :
       {"", "v1", "1..2", "1.2-beta", ".1", "1.", "1.2.3.4.5.6.7.8.9", "1234567890", " 1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(VersionNumber::parse(text));
  }
}

// The unknown "extra" key is ignored rather than refused.
TEST(UpdateFeedTest, ReadsTheFeedDocument) {
  const auto feed = UpdateFeed::parse(
      R"({"version": "0.2.0", "build": "2", "url": "https://example.org/v", "notes": "Faster.",
          "extra": 1})");
  ASSERT_TRUE(feed) << feed.error().description();
  EXPECT_EQ(*feed, (UpdateFeed{"0.2.0", "2", "https://example.org/v", "Faster."}));
  EXPECT_TRUE(feed->isNewer("0.1.0"));
  // 0.2 equals the feed's 0.2.0 with its missing part taken as zero, and an equal version is not
  // newer.
  EXPECT_FALSE(feed->isNewer("0.2"));
  EXPECT_FALSE(feed->isNewer("0.3.0"));
  EXPECT_TRUE(feed->isNewer("unknown"));  // counts as 0
}

// A missing field and one of the wrong type give the same message. "build" and "notes" may be left
// out, but when present must be strings; null does not count as absent.
TEST(UpdateFeedTest, RefusesDocumentsThatAreNotAFeed) {
  struct Case {
    const char* body;
    const char* description;
  };
  const Case kCases[] = {
      {"<html>", "update feed is not valid JSON: not a JSON document"},
      {"[1]", "update feed is invalid: not a JSON object"},
      {R"({"url": "https://a/"})",
       "update feed is invalid: \"version\" must be a version number such as \"0.2.0\""},
      {R"({"version": 2, "url": "https://a/"})",
       "update feed is invalid: \"version\" must be a version number such as \"0.2.0\""},
      {R"({"version": "0.2.0", "url": "file:///etc/passwd"})",
       "update feed is invalid: \"url\" must be an http or https address with a host"},
      {R"({"version": "0.2.0"})",
       "update feed is invalid: \"url\" must be an http or https address with a host"},
      // No host, or text a browser would have to guess at.
      {R"({"version": "0.2.0", "url": "https://"})",
       "update feed is invalid: \"url\" must be an http or https address with a host"},
      {R"({"version": "0.2.0", "url": "https:///path"})",
       "update feed is invalid: \"url\" must be an http or https address with a host"},
      {R"({"version": "0.2.0", "url": "http://user@:8080/"})",
       "update feed is invalid: \"url\" must be an http or https address with a host"},
      {R"({"version": "0.2.0", "url": "https://a/\nb"})",
       "update feed is invalid: \"url\" must be an http or https address with a host"},
      {R"({"version": "0.2.0", "url": "https://a\u0000.example/"})",
       "update feed is invalid: \"url\" must be an http or https address with a host"},
      {R"({"version": "0.2.0", "url": "https://a b/"})",
       "update feed is invalid: \"url\" must be an http or https address with a host"},
      {R"({"version": "0.2.0", "url": "https://a/", "build": 2})",
       "update feed is invalid: \"build\" must be a string"},
      {R"({"version": "0.2.0", "url": "https://a/", "notes": null})",
       "update feed is invalid: \"notes\" must be a string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto feed = UpdateFeed::parse(c.body);
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().description(), c.description);
  }
}

// A port, a user, an IPv6 literal and a missing path are all accepted, and the address is kept
// exactly as written.
TEST(UpdateFeedTest, AcceptsWebAddressesWithAHost) {
  for (const char* url :
       {"https://a/", "https://example.com:8443/get?x=1#y", "http://127.0.0.1:8080/",
        "https://[::1]:8443/", "https://user@example.com", "http://h"}) {
    SCOPED_TRACE(url);
    // The address is spliced into the JSON unescaped, so a new case must not contain a quote or a
    // backslash.
    const auto feed =
        UpdateFeed::parse(std::string(R"({"version": "0.2.0", "url": ")") + url + "\"}");
    ASSERT_TRUE(feed) << feed.error().description();
    EXPECT_EQ(feed->url, url);
  }
}

}  // namespace
}  // namespace vantorel
