// The updates stream of the real binary sharing a real Xvfb screen that a real X client draws on:
// a socket client reads "/updates", paints every message as the viewer page does, and ends with
// the screen's own picture.
#include <gtest/gtest.h>

// Xlib after gtest: its macros (None, Status) would rename gtest's own types.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/RawSocket.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UpdatesReader.h"
#include "tests/x11/HeadlessDesk.h"

namespace vantorel {
namespace {

using testing::UpdatesCanvas;
using testing::UpdatesViewer;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kKey = 0;
constexpr int kPatch = 1;
constexpr int kMotion = 2;
constexpr int kRefine = 3;

// The screen as the X server holds it, 0xRRGGBB per pixel.
std::vector<std::uint32_t> screenPixels(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) return {};
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  std::vector<std::uint32_t> pixels;
  if (image != nullptr) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

int channelDifference(std::uint32_t a, std::uint32_t b) {
  int most = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xff) -
                                   static_cast<int>((b >> shift) & 0xff)));
  }
  return most;
}

class UpdatesSharingTest : public testing::HeadlessDesk {
 protected:
  void SetUp() override {
    startDesk();
    if (HasFatalFailure()) return;
    // The pointer in the far corner, out of the compared area.
    ASSERT_TRUE(client->send("warp 799 599").has_value());
  }

  // Reads and paints messages until none comes for `quiet` seconds, checking that the numbers
  // run on without a gap. Returns the kinds read.
  std::vector<int> paintUntilQuiet(UpdatesViewer& viewer, UpdatesCanvas& canvas,
                                   std::uint32_t& expected, double quiet = 1.5) {
    std::vector<int> kinds;
    while (auto message = viewer.next(quiet)) {
      EXPECT_EQ(message->version, 1);
      EXPECT_EQ(message->sequence, expected) << "messages are numbered without a gap";
      expected = message->sequence + 1;
      std::string why;
      EXPECT_TRUE(canvas.apply(*message, &why)) << why;
      kinds.push_back(message->kind);
    }
    return kinds;
  }

  // The canvas equals the screen: exactly where lossless rectangles painted it, within JPEG's
  // error elsewhere. The corner with the pointer is left out.
  void expectCanvasIsTheScreen(const UpdatesCanvas& canvas) {
    ASSERT_EQ(canvas.width(), kWidth);
    ASSERT_EQ(canvas.height(), kHeight);
    const std::vector<std::uint32_t> screen = screenPixels(xvfb->displayName());
    ASSERT_EQ(screen.size(), static_cast<std::size_t>(kWidth * kHeight));
    int wrong = 0;
    int lossless = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (x >= kWidth - 40 && y >= kHeight - 40) continue;
        const std::uint32_t want = screen[static_cast<std::size_t>(y) * kWidth + x];
        const std::uint32_t got = canvas.pixel(x, y);
        const bool exact = canvas.lossless(x, y);
        lossless += exact ? 1 : 0;
        const int allowed = exact ? 0 : 40;
        if (channelDifference(want, got) > allowed && wrong++ < 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << got
                        << ", the screen has " << want << (exact ? " (lossless)" : " (JPEG)");
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(lossless, kWidth * kHeight / 2) << "flat colours and text go lossless";
  }
};

TEST_F(UpdatesSharingTest, AViewerPaintsKeyPatchesMotionAndRefineIntoTheScreen) {
  ASSERT_TRUE(client->makeWindow("desk", 0, 0, kWidth, kHeight, "f4f4f0", "Desk").has_value());
  ASSERT_TRUE(client->send("text desk 40 60 202020 The first line of text").has_value());
  startSharing();

  UpdatesViewer viewer(port);
  EXPECT_NE(viewer.head().find("HTTP/1.1 200 OK\r\n"), std::string::npos) << viewer.head();
  EXPECT_NE(viewer.head().find("Content-Type: application/vnd.vantorel.updates\r\n"),
            std::string::npos);
  EXPECT_NE(viewer.head().find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_EQ(viewer.head().find("Content-Length"), std::string::npos);
  UpdatesCanvas canvas;
  std::uint32_t expected = 0;
  auto first = viewer.next(10);
  ASSERT_TRUE(first.has_value()) << app->output();
  EXPECT_EQ(first->kind, kKey);
  EXPECT_EQ(first->sequence, 0u);
  EXPECT_EQ(first->screenWidth, kWidth);
  EXPECT_EQ(first->screenHeight, kHeight);
  ASSERT_TRUE(canvas.apply(*first));
  expected = 1;
  const std::string status = testing::exchange(port, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(status.find("\"viewers\":1"), std::string::npos) << status;

  // A line of text: a small patch at full resolution.
  ASSERT_TRUE(client->send("text desk 40 120 103070 A second line, typed").has_value());
  std::vector<int> kinds = paintUntilQuiet(viewer, canvas, expected);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), kPatch);
  expectCanvasIsTheScreen(canvas);

  // The whole window moving: motion frames, then one refine once it is still.
  ASSERT_TRUE(client->send("bars desk").has_value());
  auto moving = viewer.next(5);
  ASSERT_TRUE(moving.has_value());
  EXPECT_EQ(moving->kind, kMotion);
  ASSERT_TRUE(canvas.apply(*moving));
  EXPECT_EQ(moving->sequence, expected);
  expected = moving->sequence + 1;
  for (int more = 0; more < 5; ++more) {
    auto message = viewer.next(5);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->sequence, expected);
    expected = message->sequence + 1;
    ASSERT_TRUE(canvas.apply(*message));
  }
  ASSERT_TRUE(client->send("still").has_value());
  kinds = paintUntilQuiet(viewer, canvas, expected);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), kRefine) << "the motion quality is refined once the screen is still";
  expectCanvasIsTheScreen(canvas);

  // A still screen sends nothing.
  EXPECT_FALSE(viewer.next(1.5).has_value());
}

TEST_F(UpdatesSharingTest, AViewerJoiningMidMotionStartsFromAKey) {
  ASSERT_TRUE(client->makeWindow("show", 0, 0, kWidth, kHeight, "203040", "Show").has_value());
  ASSERT_TRUE(client->send("bars show").has_value());
  startSharing();
  UpdatesViewer early(port);
  ASSERT_TRUE(early.next(10).has_value());

  UpdatesViewer late(port);
  auto first = late.next(10);
  ASSERT_TRUE(first.has_value()) << app->output();
  EXPECT_EQ(first->kind, kKey);
  EXPECT_EQ(first->sequence, 0u);
  auto second = late.next(5);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sequence, 1u);
  EXPECT_NE(second->kind, kKey) << "one key, then the motion everyone gets";
}

TEST_F(UpdatesSharingTest, AViewerThatStopsReadingResyncsFromAKeyAndEndsEqualToTheScreen) {
  ASSERT_TRUE(client->makeWindow("desk", 0, 0, kWidth, kHeight, "f4f4f0", "Desk").has_value());
  // A busy corner under a tenth of the screen: a stream of patches.
  ASSERT_TRUE(client->makeWindow("busy", 0, 0, 200, 180, "000000", "Busy").has_value());
  ASSERT_TRUE(client->send("bars busy").has_value());
  startSharing();

  UpdatesViewer reader(port, 4096);
  UpdatesCanvas canvas;
  std::uint32_t expected = 0;
  auto first = reader.next(10);
  ASSERT_TRUE(first.has_value()) << app->output();
  ASSERT_EQ(first->kind, kKey);
  ASSERT_TRUE(canvas.apply(*first));
  expected = 1;

  // It stops reading while patches keep coming, then drains; until the server has dropped its
  // queue, draining shows no key, so it stops again, for up to a minute in all.
  bool resynced = false;
  for (int round = 0; round < 12 && !resynced; ++round) {
    ::usleep(4'000'000);
    const double drainUntil = steadySeconds() + 1.5;
    while (steadySeconds() < drainUntil) {
      auto message = reader.next(0.3);
      if (!message) break;
      ASSERT_EQ(message->sequence, expected) << "never a gap, even when messages were dropped";
      expected = message->sequence + 1;
      ASSERT_TRUE(canvas.apply(*message));
      if (message->kind == kKey) resynced = true;
      if (resynced) break;
    }
  }
  ASSERT_TRUE(resynced) << "a viewer that fell a key behind gets a key";

  // The last change reaches the viewer as patches, or as a key when it fell behind once more
  // while the screen stopped; a key waits for its turn and its encode, which on a loaded machine
  // takes longer than the usual quiet moment.
  ASSERT_TRUE(client->send("still").has_value());
  paintUntilQuiet(reader, canvas, expected, 4.0);
  expectCanvasIsTheScreen(canvas);
}

}  // namespace
}  // namespace vantorel
