// The real `vantorel --headless --share` on a real Xvfb with a real X client drawing: the stream
// a client reads, the status document, and a shared window that closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/JPEGProbe.h"
#include "tests/support/RawSocket.h"
#include "tests/support/StreamReader.h"
#include "tests/support/TestDesktop.h"
#include "tests/support/TestFiles.h"
#include "tests/x11/HeadlessDesk.h"

namespace vantorel {
namespace {

using testing::RawSocket;
using testing::StreamReader;
using testing::TestDesktop;

// The width in the JPEG's start-of-frame header, or 0.
int jpegWidth(std::string_view jpeg) {
  // The bound keeps the furthest byte read, i + 8, inside the data; input shorter than nine bytes
  // gives 0.
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    // 0xC0 starts a baseline frame header and 0xC2 a progressive one. After the marker come two
    // length bytes, one of precision, two of height and two of width.
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      // The width is stored high byte first: 0x03 0x20 gives 3 * 256 + 32 = 800.
      return (static_cast<unsigned char>(jpeg[i + 7]) << 8) |
             static_cast<unsigned char>(jpeg[i + 8]);
    }
  }
  return 0;
}

// The widths of the complete JPEG parts in a stretch of the multipart stream.
std::vector<int> partWidths(const std::string& stream) {
  std::vector<int> widths;
  std::size_t at = 0;
  // Looks for the start-of-image and end-of-image markers and skips the multipart headers between
  // them. A read that begins in the middle of a part drops that part's tail, because the search
  // starts at the next start marker.
  while ((at = stream.find("\xFF\xD8", at)) != std::string::npos) {
    const std::size_t end = stream.find("\xFF\xD9", at);
    // The last part was cut off by the end of the read, so it is not counted.
    if (end == std::string::npos) break;
    widths.push_back(jpegWidth(std::string_view(stream).substr(at, end - at)));
    at = end + 2;
  }
  return widths;
}

// Each test starts the real program on the shared desk and watches it from outside: through its
// log lines, its HTTP answers and the frames a viewer receives. The X client causes the changes on
// screen. SetUp prepares the desk only, so a test can draw first and then choose the arguments to
// launch with.
class HeadlessSharingTest : public testing::HeadlessDesk {
 protected:
  void SetUp() override { startDesk(); }

  // Reads frames until the full-size (800 x 600) one.
  static bool waitForCrispFrame(StreamReader& viewer) {
    // Smaller motion frames are read and dropped. The result is false once next() yields no frame.
    while (auto frame = viewer.next(5)) {
      if (frame->width == 800) return true;
    }
    return false;
  }
};

TEST_F(HeadlessSharingTest, SharesTheFirstDisplayWithMotionFramesThenACrispOne) {
  ASSERT_TRUE(client->makeWindow("slides", 0, 0, 800, 600, "203040", "Slides").has_value());
  // The animation begins before the program is launched, so the screen is already moving when
  // sharing starts.
  ASSERT_TRUE(client->send("animate slides 30 80 e2791b").has_value());

  app = launch({"--headless", "--share"});
  port = app->waitForServerPort();
  ASSERT_NE(port, 0) << app->output();
  const std::string sharing = app->waitForAnyLine("Sharing Display 1 (main) 800\u00d7600");
  EXPECT_EQ(sharing, "Sharing Display 1 (main) 800\u00d7600 \u00b7 0 viewers") << app->output();
  EXPECT_FALSE(app->waitForLine(" fps \u00b7 ").empty()) << app->output();

  RawSocket viewer(port);
  ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::vector<int> moving = partWidths(viewer.readFor(2.0));
  ASSERT_GE(moving.size(), 3u) << "frames arrive while the window animates";
  // Half of the display's 800 pixels is 400.
  EXPECT_NE(std::find(moving.begin(), moving.end(), 400), moving.end())
      << "motion frames are half the crisp size";

  const std::string status = testing::exchange(port, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(status.find("\"sharing\":true"), std::string::npos) << status;
  // The raw socket is still open and counts as the one viewer; the status request itself must not
  // add another.
  EXPECT_NE(status.find("\"viewers\":1"), std::string::npos) << status;
  EXPECT_NE(status.find("Display 1 (main) 800"), std::string::npos) << status;
  EXPECT_FALSE(app->waitForLine(" 1 viewer").empty()) << app->output();

  ASSERT_TRUE(client->send("still").has_value());
  viewer.readFor(0.3);  // frames of the last moves still under way
  // A motion frame may still come first in this stretch, so only the last width is compared with
  // 800.
  const std::vector<int> settled = partWidths(viewer.readFor(2.0));
  ASSERT_FALSE(settled.empty()) << "a crisp frame follows once the screen is still";
  EXPECT_EQ(settled.back(), 800);

  EXPECT_TRUE(app->isRunning());
  const int exit = app->terminate();
  // The value is a wait status: the program must have exited by itself with 0, not been killed by
  // a signal.
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
}

TEST_F(HeadlessSharingTest, ClosingTheSharedWindowStopsSharingWithTheReason) {
  auto window = client->makeWindow("notes", 50, 50, 400, 300, "ffffff", "Notes");
  ASSERT_TRUE(window.has_value()) << window.error();
  // Source ids for windows are "window-" followed by the X window id in decimal.
  const std::string id = "window-" + std::to_string(*window);

  app = launch({"--headless", "--share", id});
  ASSERT_NE(app->waitForServerPort(), 0) << app->output();
  const std::string sharing = app->waitForAnyLine("Sharing ");
  ASSERT_NE(sharing.find("Notes \u00b7 0 viewers"), std::string::npos) << app->output();

  ASSERT_TRUE(client->send("destroy notes").has_value());
  EXPECT_EQ(app->waitForLine("Sharing stopped: "), "Sharing stopped: The window closed.")
      << app->output();
  // The status line went back (its first "Not sharing" was printed at launch).
  const auto& lines = app->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Not sharing"), 2) << app->output();
  // Losing the source ends the sharing, not the program.
  EXPECT_TRUE(app->isRunning());
  app->terminate();
}

TEST_F(HeadlessSharingTest, UnknownSourceIdEndsTheProgram) {
  app = launch({"--headless", "--share", "window-1"});
  EXPECT_FALSE(app->waitForLine("no source with id window-1").empty()) << app->output();
  // It ends by itself; terminate() only reaps it (or ends it after the grace period).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // If the program hangs, the loop gives up after 10 seconds; terminate() then ends it and the
  // check for exit status 1 decides.
  while (app->isRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int exit = app->terminate();
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 1) << exit;
}

// The same program on a desktop: openbox managing the windows, with or without picom
// compositing the screen. Frames at 5 a second: a change after a still moment must not wait for
// the next of them.
class DesktopSharingTest : public HeadlessSharingTest,
                           public ::testing::WithParamInterface<TestDesktop::Compositor> {
 protected:
  // One second divided by the "fps": 5 written in SetUp; change both together.
  static constexpr double kFrameInterval = 0.2;

  void SetUp() override {
    // Replaces the base SetUp instead of calling it, since the configuration must hold the frame
    // rate before the program is launched.
    startDesk(R"({"port": 0, "hostname": "", "fps": 5})");
    // An assertion that fails in startDesk only leaves startDesk, and xvfb may then be null.
    if (HasFatalFailure()) return;
    auto started = TestDesktop::start(xvfb->displayName(), GetParam());
    if (!started && started.error().started && GetParam() == TestDesktop::Compositor::glx) {
      GTEST_SKIP() << "picom's glx backend does not start here: " << started.error().message;
    }
    ASSERT_TRUE(started.has_value()) << started.error().message;
    desktop = std::move(*started);
  }
  // Stops the desktop while the X server, a member of the base class, is still running.
  void TearDown() override { desktop.reset(); }

  double clientTime(const std::string& command) {
    // The answer is read as a number of seconds and compared with a frame's arrivedAt, so both
    // must come from the same clock. A failed command records a failure and gives 0.
    auto answer = client->send(command);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
    return answer && !answer->empty() ? std::stod(*answer) : 0;
  }

  std::unique_ptr<TestDesktop> desktop;
};

TEST_P(DesktopSharingTest, AChangeReachesTheStreamWithinTheFrameIntervalAndStillnessSendsNothing) {
  ASSERT_TRUE(client->makeWindow("w", 0, 0, 800, 600, "203040", "Slides").has_value());
  // The assertions in startSharing return only from that helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(startSharing());
  StreamReader viewer(port);
  // The crisp frame of the still screen, then nothing: checking for changes without damage
  // (once a second) sends nothing when nothing changed.
  ASSERT_TRUE(waitForCrispFrame(viewer)) << app->output();
  // 2.5 seconds is long enough to take in at least two of the once-a-second checks.
  EXPECT_TRUE(viewer.readFor(2.5).empty()) << "a still screen sends nothing";

  // Each colour differs clearly from the one before and from the window's first fill, so a late
  // frame of the old colour is not taken for the new one.
  const std::uint32_t colours[] = {0xe2791b, 0x1bb0e2, 0x40c020, 0xc02080};
  for (const std::uint32_t colour : colours) {
    SCOPED_TRACE(colour);
    char command[64];
    // Six digits with leading zeros, as in "fill w 1bb0e2".
    std::snprintf(command, sizeof command, "fill w %06x", colour);
    // Taken before the fill is sent, so the measured delay includes sending the command and
    // drawing.
    const double drawnAt = clientTime("time");
    ASSERT_TRUE(client->send(command).has_value());
    std::optional<double> shownAt;
    while (auto next = viewer.next(2)) {
      // Relative coordinates hit the same spot at both sizes: (600, 450) in an 800x600 frame and
      // (300, 225) in a 400x300 one. The colour is matched with near() because JPEG is lossy.
      if (testing::near(next->pixel(next->width * 3 / 4, next->height * 3 / 4), colour)) {
        shownAt = next->arrivedAt;
        break;
      }
    }
    ASSERT_TRUE(shownAt.has_value());
    EXPECT_LT(*shownAt - drawnAt, kFrameInterval) << "grabbed at once, not at the next frame";
    // Past the crisp frame: the next change follows a still moment again.
    viewer.readFor(0.8);
  }
  app->terminate();
}

TEST_P(DesktopSharingTest, ClosingTheSharedWindowStopsSharingWithTheReason) {
  auto window = client->makeWindow("notes", 50, 50, 400, 300, "ffffff", "Notes");
  ASSERT_TRUE(window.has_value()) << window.error();
  // The id is the client's own window, as returned by makeWindow, even though openbox puts a frame
  // around it.
  app = launch({"--headless", "--share", "window-" + std::to_string(*window)});
  ASSERT_NE(app->waitForServerPort(), 0) << app->output();
  // The sharing line may come before the address or after it.
  ASSERT_NE(app->waitForAnyLine("Sharing ").find("Notes \u00b7 0 viewers"), std::string::npos)
      << app->output();
  ASSERT_TRUE(client->send("destroy notes").has_value());
  EXPECT_EQ(app->waitForLine("Sharing stopped: "), "Sharing stopped: The window closed.")
      << app->output();
  app->terminate();
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopSharingTest,
                         ::testing::Values(TestDesktop::Compositor::none,
                                           TestDesktop::Compositor::xrender,
                                           TestDesktop::Compositor::glx),
                         [](const auto& info) { return TestDesktop::name(info.param); });

TEST_F(HeadlessSharingTest, ANewRootBackgroundReachesTheStreamWithinASecond) {
  // Covers only the top left quarter, so the point at three quarters of the width and height shows
  // the root window.
  ASSERT_TRUE(client->makeWindow("w", 0, 0, 400, 300, "203040", "Corner").has_value());
  app = launch({"--headless", "--share"});
  port = app->waitForServerPort();
  ASSERT_NE(port, 0) << app->output();
  StreamReader viewer(port);
  ASSERT_TRUE(waitForCrispFrame(viewer)) << app->output();
  // Lets any remaining frames pass, so that the background changes on a still screen.
  viewer.readFor(1.2);

  auto setter =
      testing::spawnProcess({"xsetroot", "-solid", "#20c040"}, {{"DISPLAY", xvfb->displayName()}});
  ASSERT_TRUE(setter.has_value()) << "xsetroot (package x11-xserver-utils): " << setter.error();
  // Waits for xsetroot to finish, so the new background has been requested before the clock is
  // read.
  ASSERT_EQ(testing::waitForExit(*setter, 10), 0);
  const double setAt =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::optional<double> shownAt;
  while (auto next = viewer.next(3)) {
    if (testing::near(next->pixel(next->width * 3 / 4, next->height * 3 / 4), 0x20c040)) {
      shownAt = next->arrivedAt;
      break;
    }
  }
  ASSERT_TRUE(shownAt.has_value()) << "the new background never reached the stream";
  // Up to one second until the next check for changes without damage, and half a second for
  // grabbing, encoding and delivery.
  EXPECT_LT(*shownAt - setAt, 1.5);
  app->terminate();
}

}  // namespace
}  // namespace vantorel
