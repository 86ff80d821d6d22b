/*
 * Checks which screens ScreenHistory keeps, replaces and evicts, and how it accounts for their
 * bytes. Each test feeds JPEG frames with a changed fraction to keep() and then looks at the ids,
 * the byte total or a screen found by id. The frames are one tiny real image padded to a chosen
 * size, so byte limits can be tested with round numbers.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/lookback/ScreenHistory.h"

namespace vantorel {
namespace {

using Clock = std::chrono::system_clock;

// A real 16 x 8 JPEG padded after its end to `size` bytes (readers stop at the end marker).
Frame jpegOf(std::size_t size) {
  // Compressed once and reused by later calls. TurboJPEG allocates the output itself because `out`
  // starts as null, so the bytes are copied and the buffer is given back with tjFree.
  static const Bytes small = [] {
    std::vector<unsigned char> grey(16 * 8 * 3, 128);
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long length = 0;
    tjCompress2(handle, grey.data(), 16, 0, 8, TJPF_RGB, &out, &length, TJSAMP_444, 50, 0);
    Bytes bytes(out, out + length);
    tjFree(out);
    tjDestroy(handle);
    return bytes;
  }();
  Bytes padded = small;
  // Only ever grows: a size below that of the real image returns the whole image, never a
  // truncated one.
  padded.resize(std::max(size, small.size()), 0);
  return std::make_shared<const Bytes>(std::move(padded));
}

std::vector<std::string> idsOf(const ScreenHistory& history) {
  std::vector<std::string> ids;
  for (const auto& screen : history.screens()) ids.push_back(screen.id);
  return ids;
}

TEST(ScreenHistoryTest, ABigEnoughChangeAddsAScreenASmallOneReplacesTheNewest) {
  struct Case {
    double changed;
    std::vector<std::string> after;
  };
  // The first screen is always added, whatever the fraction says.
  const std::vector<Case> cases = {
      {0.0, {"1"}},           {0.5, {"1", "2"}},
      {0.009, {"1", "3"}},    {0.01, {"1", "3", "4"}},
      {0.0, {"1", "3", "5"}}, {1.0, {"1", "3", "5", "6"}},
  };
  ScreenHistory history;
  for (const Case& c : cases) {
    history.keep(jpegOf(1000), c.changed, Clock::now());
    EXPECT_EQ(idsOf(history), c.after) << "after a change of " << c.changed;
  }
  // Six frames were kept but two were replaced, and replaced ones no longer count: 4 x 1000 bytes.
  EXPECT_EQ(history.bytes(), 4000);
}

TEST(ScreenHistoryTest, TheOldestGoFirstWhenEitherLimitIsReached) {
  ScreenHistory byCount({.screens = 3, .bytes = 100000});
  for (int i = 0; i < 5; ++i) byCount.keep(jpegOf(1000), 1.0, Clock::now());
  EXPECT_EQ(idsOf(byCount), (std::vector<std::string>{"3", "4", "5"}));

  ScreenHistory byBytes({.screens = 300, .bytes = 10000});
  // The third frame would make 12,000 bytes, so screen 1 goes and 8000 remain. The fourth would
  // make 11,000, so screen 2 goes and 7000 remain.
  for (std::size_t size : {4000, 4000, 4000, 3000}) byBytes.keep(jpegOf(size), 1.0, Clock::now());
  EXPECT_EQ(idsOf(byBytes), (std::vector<std::string>{"3", "4"}));  // 40 + 40, then 40 + 30
  EXPECT_EQ(byBytes.bytes(), 7000);
  EXPECT_FALSE(byBytes.find("1").has_value());
}

TEST(ScreenHistoryTest, AScreenLargerThanTheWholeLimitIsNotKept) {
  ScreenHistory history({.screens = 300, .bytes = 10000});
  history.keep(jpegOf(5000), 1.0, Clock::now());
  EXPECT_FALSE(history.keep(jpegOf(10001), 1.0, Clock::now()).has_value());
  // The earlier 5000-byte screen is gone too, although the larger one was refused.
  EXPECT_TRUE(history.screens().empty());
  EXPECT_EQ(history.bytes(), 0);
  EXPECT_FALSE(history.keep(nullptr, 1.0, Clock::now()).has_value());
  // A hundred zero bytes are no JPEG, so there is no header to read a size from.
  EXPECT_FALSE(history.keep(std::make_shared<const Bytes>(100, 0), 1.0, Clock::now()));
}

TEST(ScreenHistoryTest, ClearingForgetsEveryScreenButIdsAreNeverReused) {
  ScreenHistory history;
  std::set<std::string> issued;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      // Alternating fractions make every second frame replace the one before it, so ids from both
      // ways of keeping are checked for reuse.
      const auto id = history.keep(jpegOf(1000), i % 2 ? 0.0 : 1.0, Clock::now());
      ASSERT_TRUE(id.has_value());
      // insert() reports false for a value already in the set, and the set outlives each clear().
      EXPECT_TRUE(issued.insert(*id).second) << "id " << *id << " issued twice";
    }
    history.clear();
    EXPECT_TRUE(history.screens().empty());
    EXPECT_EQ(history.bytes(), 0);
  }
}

TEST(ScreenHistoryTest, FindGivesTheExactBytesWidthHeightAndTime) {
  ScreenHistory history;
  const Frame jpeg = jpegOf(700);
  const auto time = Clock::now();
  const auto id = history.keep(jpeg, 1.0, time);
  const auto screen = history.find(*id);
  ASSERT_TRUE(screen.has_value());
  // Compares the shared pointers, so an equal copy at another address would fail.
  EXPECT_EQ(screen->jpeg, jpeg);  // shared, not copied
  EXPECT_EQ(screen->width, 16);   // from the JPEG's own header
  EXPECT_EQ(screen->height, 8);
  EXPECT_EQ(screen->time, time);
  EXPECT_FALSE(history.find("nope").has_value());
}

TEST(ScreenHistoryTest, LookBackOffForgetsAndKeepsNothingUntilItIsOnAgain) {
  ScreenHistory history;
  history.keep(jpegOf(1000), 1.0, Clock::now());
  history.setEnabled(false);
  EXPECT_FALSE(history.isEnabled());
  // Switching off empties the list at once, and keep() then refuses even a full change.
  EXPECT_TRUE(history.screens().empty());
  EXPECT_FALSE(history.keep(jpegOf(1000), 1.0, Clock::now()).has_value());
  history.setEnabled(true);
  EXPECT_TRUE(history.keep(jpegOf(1000), 1.0, Clock::now()).has_value());
}

}  // namespace
}  // namespace vantorel
