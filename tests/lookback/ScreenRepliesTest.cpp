/*
 * Checks the text ScreenReplies produces for the look-back pages: the JSON listing, the id taken
 * from a request path, the PDF's file name, the download header and the validator of a screen.
 * Each is a plain function of its arguments, except that the day in the file name also depends on
 * the process's time zone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "core/lookback/ScreenReplies.h"

namespace vantorel {
namespace {

using Clock = std::chrono::system_clock;

TEST(ScreenRepliesTest, TheListingNamesEveryScreenOldestFirst) {
  const auto at = Clock::from_time_t(1797588245);  // 2026-12-18T10:04:05Z
  // The second screen is 61 seconds later, so its time must carry into the minutes: 10:04:05
  // becomes 10:05:06.
  const std::vector<ScreenHistory::Screen> screens = {
      {"4", at, 1920, 1080, std::make_shared<const Bytes>(1234, 0)},
      {"7", at + std::chrono::seconds(61), 1280, 720, std::make_shared<const Bytes>(99, 0)},
  };
  // Both sides are parsed, so key order and spacing do not matter here. The empty listing below is
  // compared as exact text.
  const auto listing = nlohmann::json::parse(ScreenReplies::listingJSON(screens));
  EXPECT_EQ(listing, nlohmann::json::parse(R"({"screens": [
      {"id": "4", "time": "2026-12-18T10:04:05Z", "width": 1920, "height": 1080, "bytes": 1234},
      {"id": "7", "time": "2026-12-18T10:05:06Z", "width": 1280, "height": 720, "bytes": 99}]})"));
  EXPECT_EQ(ScreenReplies::listingJSON({}), R"({"screens":[]})");
}

TEST(ScreenRepliesTest, OnlyDigitsNameAScreen) {
  // The last name has 21 digits, more than a 64-bit integer can hold, and is refused although it
  // is all digits.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/screens/12.jpg", "12"},         {"/screens/.jpg", std::nullopt},
      {"/screens/1a.jpg", std::nullopt}, {"/screens/../1.jpg", std::nullopt},
      {"/screens/1.png", std::nullopt},  {"/screens/1.jpg/", std::nullopt},
      {"/screens", std::nullopt},        {"/screens/123456789012345678901.jpg", std::nullopt},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(ScreenReplies::screenId(path), id) << path;
}

TEST(ScreenRepliesTest, ThePDFIsNamedForTheBrandAndTheDay) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone is fixed first because the calendar day depends on it: 10:04 UTC is still the 17th in
  // a zone eleven hours behind.
  const auto day = Clock::from_time_t(1797588245);
  EXPECT_EQ(ScreenReplies::pdfFileName(std::nullopt, day), "Vantorel-2026-12-18.pdf");
  EXPECT_EQ(ScreenReplies::pdfFileName(std::string(""), day), "Vantorel-2026-12-18.pdf");
  EXPECT_EQ(ScreenReplies::pdfFileName(std::string("Acme Studio"), day),
            "Acme Studio-2026-12-18.pdf");
  // Slash, backslash, quote and newline each become a hyphen, since they would break a file name
  // or the quoted header value.
  EXPECT_EQ(ScreenReplies::pdfFileName(std::string("A/B\\C\"D\nE"), day),
            "A-B-C-D-E-2026-12-18.pdf");
}

TEST(ScreenRepliesTest, TheAttachmentIsNamedInASCIIAndExactlyInUTF8) {
  EXPECT_EQ(ScreenReplies::attachmentHeader("Acme Studio-2026-12-18.pdf"),
            "Content-Disposition: attachment; filename=\"Acme Studio-2026-12-18.pdf\"; "
            "filename*=UTF-8''Acme%20Studio-2026-12-18.pdf");
  // The accented letter is two bytes in UTF-8, so the ASCII name gets two underscores and the
  // exact name two percent codes.
  EXPECT_EQ(ScreenReplies::attachmentHeader("Caf\xC3\xA9.pdf"),
            "Content-Disposition: attachment; filename=\"Caf__.pdf\"; "
            "filename*=UTF-8''Caf%C3%A9.pdf");
}

TEST(ScreenRepliesTest, EachScreenHasItsOwnValidator) {
  const ScreenHistory::Screen a{"1", {}, 8, 8, std::make_shared<const Bytes>(1, 0)};
  // Shares the first screen's JPEG, time and size, so only the id can make the validators differ.
  const ScreenHistory::Screen b{"2", {}, 8, 8, a.jpeg};
  EXPECT_EQ(ScreenReplies::etag(a), "\"screen-1\"");
  EXPECT_NE(ScreenReplies::etag(a), ScreenReplies::etag(b));
}

}  // namespace
}  // namespace vantorel
