/*
 * Checks, by a table of offered mode bits, which single cursor mode is requested from the portal;
 * no portal is contacted.
 */
#include <gtest/gtest.h>

#include "platform/linux/portal/PortalCaptureStream.h"

namespace vantorel {
namespace {

TEST(PortalCaptureStreamTest, AsksForACursorModeThePortalOffers) {
  using S = PortalCaptureStream;
  struct Case {
    std::uint32_t offered;
    bool showsCursor;
    std::uint32_t expected;
  };
  // A wanted cursor falls back to hidden when embedded is not offered, and an unwanted one is
  // embedded if that is the sole offer. Metadata is not chosen even when offered alone; the result
  // is then 0.
  const Case cases[] = {
      {S::kCursorHidden | S::kCursorEmbedded | S::kCursorMetadata, true, S::kCursorEmbedded},
      {S::kCursorHidden | S::kCursorEmbedded | S::kCursorMetadata, false, S::kCursorHidden},
      {S::kCursorHidden | S::kCursorEmbedded, true, S::kCursorEmbedded},
      {S::kCursorHidden | S::kCursorMetadata, true, S::kCursorHidden},
      {S::kCursorEmbedded, false, S::kCursorEmbedded},
      {S::kCursorMetadata, true, 0},
      {0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offered) + (c.showsCursor ? " with cursor" : " without"));
    EXPECT_EQ(S::cursorMode(c.offered, c.showsCursor), c.expected);
  }
}

}  // namespace
}  // namespace vantorel
