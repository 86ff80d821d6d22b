// The real `vantorel --headless --share` on a real headless GNOME Shell 43 with its own portal
// (xdg-desktop-portal-gnome), at 1280x720: a seeded monitor token, a small change found without
// damage metadata, a window stream cropped to its window, and the chooser answered by a click.
// Each test starts its own desktop (about 2 s); the tests take turns (one GNOME at a time).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/JPEGProbe.h"
#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestServer.h"
#include "tests/wayland/PortalFixture.h"

namespace vantorel {
namespace {

using testing::RawSocket;
using testing::SpawnedProcess;
using testing::WaylandDesktop;

constexpr const char* kMonitorToken = "11111111-1111-4111-8111-111111111111";
constexpr const char* kWindowToken = "22222222-2222-4222-8222-222222222222";

class GnomeSharingTest : public testing::PortalFixture {
 protected:
  void SetUp() override { startDesktop(WaylandDesktop::Kind::gnome); }

  // Runs the desktop script's own command (seed, choose).
  int script(const std::string& arguments, double timeout = 30.0) {
    return desktop->run("bash '" + desktop->script() + "' " + arguments, timeout);
  }

  void setBackground(const std::string& colour) {
    ASSERT_EQ(
        desktop->run("gsettings set org.gnome.desktop.background primary-color '#" + colour + "'"),
        0);
  }

  // Seeds `token` for `what` ("monitor" or "window TITLE"), keeps it in the preferences, launches
  // `vantorel --headless --share [id]` and waits for `sharing`; returns the app with its stream
  // open in `viewer`.
  std::unique_ptr<SpawnedProcess> shareSeeded(const std::string& token, const std::string& what,
                                              const std::string& sharing,
                                              std::unique_ptr<RawSocket>& viewer) {
    EXPECT_EQ(script("seed " + token + " " + what), 0);
    const bool window = what.starts_with("window");
    storeToken(token, window ? "window" : "monitor");
    auto app =
        window ? launch({"--headless", "--share", "window-0"}) : launch({"--headless", "--share"});
    const std::uint16_t port = portOf(*app);
    EXPECT_NE(port, 0) << app->output();
    EXPECT_FALSE(app->waitForLine(sharing, 30.0).empty()) << app->output();
    viewer = std::make_unique<RawSocket>(port);
    EXPECT_TRUE(viewer->send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    return app;
  }

  // Whether the shell shows a window titled `title` now.
  bool windowShown(const std::string& title) {
    return desktop->run("bash '" + desktop->script() +
                        "' eval \"global.get_window_actors().some(a => "
                        "a.meta_window.get_title() == '" +
                        title + "')\" | grep -q \"'true'\"") == 0;
  }
  bool waitForWindow(const std::string& title, double timeout = 10.0) {
    return testing::eventually([&] { return windowShown(title); }, timeout);
  }

  // Starts a terminal titled `title` running `loop`; waits until the shell shows it.
  void openTerminal(const std::string& title, const std::string& loop) {
    desktop->spawn("foot --title=" + title + " sh -c '" + loop + "'");
    ASSERT_TRUE(waitForWindow(title)) << "no window " << title;
  }
};

TEST_F(GnomeSharingTest, ASeededMonitorTokenSharesWithoutTheChooserAndAColourReachesTheStream) {
  std::unique_ptr<RawSocket> viewer;
  auto app = shareSeeded(kMonitorToken, "monitor", "Sharing Screen 1280×720", viewer);
  ASSERT_FALSE(HasFailure());
  setBackground("00ff00");
  const std::string frame = waitForFrame(*viewer, {0x00, 0xff, 0x00});
  ASSERT_FALSE(frame.empty()) << app->output();
  const auto [width, height] = testing::jpegSize(frame);
  EXPECT_TRUE((width == 1280 && height == 720) || (width == 640 && height == 360))
      << width << "x" << height;
  app->terminate();
}

TEST_F(GnomeSharingTest, ASmallChangeWithoutDamageIsSentAtTheSmallChangeRate) {
  // Ten times a second the terminal rewrites a few characters in place.
  openTerminal("Ticker", "while :; do printf \"\\r%s\" $(date +%N | cut -c1-3); sleep 0.1; done");
  std::unique_ptr<RawSocket> viewer;
  auto app = shareSeeded(kMonitorToken, "monitor", "Sharing Screen", viewer);
  ASSERT_FALSE(HasFailure());
  viewer->readFor(1.0);
  // Eight seconds, so that a loaded machine's shell, which paints the terminal less often, still
  // shows the ticking more than once.
  const std::vector<int> widths = partWidths(viewer->readFor(8.0));
  const auto motion = std::count(widths.begin(), widths.end(), 640);
  // A change found as the whole screen would go out at the motion rate (8 a second).
  EXPECT_GE(motion, 2) << "the ticking is seen";
  EXPECT_LE(motion, 19) << "at most twice a second, not full motion";
  app->terminate();
}

TEST_F(GnomeSharingTest, AWindowStreamIsCroppedToTheWindowAndFollowsItsSize) {
  // A terminal painted red (its background colour), so any black border would show.
  openTerminal("Slides", "printf \"\\033]11;#ff0000\\033\\\\\\\\\"; while :; do sleep 1; done");
  std::unique_ptr<RawSocket> viewer;
  auto app = shareSeeded(kWindowToken, "window Slides", "Sharing Window ", viewer);
  ASSERT_FALSE(HasFailure());
  const std::string frame = waitForFrame(*viewer, {0xff, 0x00, 0x00}, 20.0);
  ASSERT_FALSE(frame.empty()) << app->output();
  const auto [width, height] = testing::jpegSize(frame);
  EXPECT_LT(width, 1280);
  EXPECT_LT(height, 720);
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{
           {2, height / 2}, {width - 3, height / 2}, {width / 2, height - 3}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    const auto colour = testing::jpegPixel(frame, x, y);
    EXPECT_FALSE(testing::near(colour, {0, 0, 0})) << "no black border";
  }

  // Resized, the window's frames follow its new size.
  ASSERT_EQ(script("eval \"global.get_window_actors().map(a => a.meta_window).find(w => "
                   "w.get_title() == 'Slides').move_resize_frame(false, 40, 60, 600, 400); "
                   "true\""),
            0);
  const std::string resized = waitForPart(
      *viewer,
      [&](const std::string& part) {
        const auto [newWidth, newHeight] = testing::jpegSize(part);
        return newWidth > width && newHeight > height &&
               testing::near(testing::jpegPixel(part, newWidth / 4, newHeight / 4),
                             {0xff, 0x00, 0x00});
      },
      50.0);
  EXPECT_FALSE(resized.empty()) << "frames of the resized window";
  app->terminate();
}

TEST_F(GnomeSharingTest, TheChooserIsAnsweredOnceAndTheTokenSkipsItNextTime) {
  auto first = launch({"--headless", "--share"});
  ASSERT_NE(portOf(*first), 0) << first->output();
  // A loaded machine can lay the dialog out after the helper's clicks have landed; while the
  // chooser is still there, it is answered again. When no chooser is left, it was answered.
  ASSERT_EQ(script("choose 1", 60.0), 0) << "the chooser opens and takes the click";
  bool sharing = !first->waitForLine("Sharing Screen", 20.0).empty();
  for (int again = 0; again < 2 && !sharing && script("choose 1", 30.0) == 0; ++again) {
    sharing = !first->waitForLine("Sharing Screen", 20.0).empty();
  }
  if (!sharing) sharing = !first->waitForLine("Sharing Screen", 30.0).empty();
  ASSERT_TRUE(sharing) << first->output();
  first->terminate();
  const auto stored = preferences();
  ASSERT_TRUE(stored.is_object());
  const std::string token = stored.value("portalRestoreToken", "");
  EXPECT_EQ(token.size(), 36u) << stored;
  EXPECT_EQ(stored.value("portalRestoreType", ""), "monitor");

  // No click this time: only the remembered choice can start it.
  auto second = launch({"--headless", "--share"});
  EXPECT_FALSE(second->waitForLine("(restoring the previous choice)", 30.0).empty())
      << second->output();
  EXPECT_FALSE(second->waitForLine("Sharing Screen", 30.0).empty()) << second->output();
  second->terminate();
}

TEST_F(GnomeSharingTest, EndingWhileTheChooserIsOpenWaitsForItsAnswerAndThePortalLivesOn) {
  auto app = launch({"--headless", "--share"});
  ASSERT_NE(portOf(*app), 0) << app->output();
  ASSERT_TRUE(waitForWindow("Screen Share", 30.0)) << "the chooser opens";
  const pid_t portal = desktop->pidOf("xdpg");
  ASSERT_GT(portal, 0);
  // Asked to end, the program keeps the dialog; the presenter answers it, then it ends.
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(script("choose 1", 60.0), 0);
  const int exit = app->terminate();
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
  EXPECT_TRUE(testing::eventually([&] { return !windowShown("Screen Share"); }, 5.0));
  EXPECT_EQ(::kill(portal, 0), 0) << "xdg-desktop-portal-gnome is still running";
  EXPECT_TRUE(app->output().find("Sharing Screen") == std::string::npos) << app->output();
}

}  // namespace
}  // namespace vantorel
