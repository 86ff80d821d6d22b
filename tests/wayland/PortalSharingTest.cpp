// The real `vantorel --headless --share` on a real headless Wayland desktop (sway, PipeWire,
// WirePlumber, xdg-desktop-portal with its wlroots backend): the portal session, the PipeWire
// frames reaching /stream, the pacing of motion and crisp frames, the desktop ending the cast and
// the restore token.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/JPEGProbe.h"
#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaylandDesktop.h"
#include "tests/wayland/PortalFixture.h"

namespace vantorel {
namespace {

using testing::RawSocket;
using testing::SpawnedProcess;
using testing::TempDir;
using testing::WaylandDesktop;

// Once the desktop has answered, the line names what it shares: the headless output.
constexpr const char* kSharing = "Sharing Screen 1920×1080";

class PortalSharingTest : public testing::PortalFixture {
 protected:
  void SetUp() override { startDesktop(WaylandDesktop::Kind::sway); }

  void setBackground(const std::string& colour) {
    ASSERT_EQ(desktop->run("swaymsg -q output HEADLESS-1 bg '#" + colour + "' solid_color"), 0);
  }
};

TEST_F(PortalSharingTest, SharesTheScreenAndAColourChangeReachesTheStream) {
  auto app = launch({"--headless", "--share"});
  EXPECT_FALSE(app->waitForLine("capture service: desktop portal").empty()) << app->output();
  const std::uint16_t port = portOf(*app);
  ASSERT_NE(port, 0) << app->output();
  ASSERT_EQ(app->waitForLine(kSharing), std::string(kSharing) + " · 0 viewers") << app->output();

  const std::string status = testing::exchange(port, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(status.find("\"sharing\":true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"source\":\"Screen 1920×1080\""), std::string::npos) << status;

  RawSocket viewer(port);
  ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  setBackground("00ff00");
  EXPECT_TRUE(waitForColour(viewer, {0x00, 0xff, 0x00})) << app->output();
  setBackground("ff0000");
  EXPECT_TRUE(waitForColour(viewer, {0xff, 0x00, 0x00})) << app->output();

  const int exit = app->terminate();
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
}

TEST_F(PortalSharingTest, MotionFramesAreHalfSizeWhileAClientAnimatesThenOneCrispFrame) {
  const auto moving = home.path() / "moving";
  std::ofstream(moving).put('1');
  // A terminal printing the time 20 times a second while the file exists, then still.
  desktop->spawn("foot -e sh -c 'while [ -f \"" + moving.string() +
                 "\" ]; do date +%T.%N; sleep 0.05; done; exec sleep 600'");
  auto app = launch({"--headless", "--share"});
  const std::uint16_t port = portOf(*app);
  ASSERT_NE(port, 0) << app->output();
  ASSERT_FALSE(app->waitForLine(kSharing).empty()) << app->output();

  RawSocket viewer(port);
  ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  viewer.readFor(0.5);
  const std::vector<int> motion = partWidths(viewer.readFor(2.0));
  ASSERT_GE(motion.size(), 3u) << app->output();
  EXPECT_NE(std::find(motion.begin(), motion.end(), 960), motion.end())
      << "motion frames are half the 1920 x 1080 output";
  EXPECT_EQ(std::find(motion.begin(), motion.end(), 1920), motion.end())
      << "no crisp frame while the terminal keeps printing";

  std::filesystem::remove(moving);
  viewer.readFor(0.3);  // the last moves still under way
  const std::vector<int> settled = partWidths(viewer.readFor(1.7));
  ASSERT_FALSE(settled.empty()) << "a crisp frame follows once the screen is still";
  EXPECT_EQ(settled.back(), 1920);
  EXPECT_EQ(std::count(settled.begin(), settled.end(), 1920), 1);
  EXPECT_TRUE(partWidths(viewer.readFor(1.5)).empty()) << "then nothing while it stays still";
  app->terminate();
}

// With a fullscreen window xdg-desktop-portal-wlr 0.7 often (not in every run) repeats the still
// screen with full damage at the 20 frames a second asked for, and the stream then asks once for
// 30 (FakePortalTest has a source that always repeats): either way a still screen sends nothing
// and the changes after it arrive.
TEST_F(PortalSharingTest, AStillFullscreenWindowSendsNothingAndChangesAfterItArrive) {
  desktop->spawn("foot -e sleep 600");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (desktop->run("swaymsg -q '[app_id=foot] fullscreen enable'") != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the terminal never appeared";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto app = launch({"--headless", "--share"});
  const std::uint16_t port = portOf(*app);
  ASSERT_NE(port, 0) << app->output();
  ASSERT_FALSE(app->waitForLine(kSharing).empty()) << app->output();
  RawSocket viewer(port);
  ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));

  viewer.readFor(2.0);  // the first picture, and time to find repeats
  EXPECT_TRUE(partWidths(viewer.readFor(1.5)).empty()) << "nothing while the screen stays still";
  ASSERT_EQ(desktop->run("swaymsg -q '[app_id=foot] fullscreen disable'"), 0);
  setBackground("00ff00");
  EXPECT_TRUE(waitForColour(viewer, {0x00, 0xff, 0x00})) << app->output();
  setBackground("ff0000");
  EXPECT_TRUE(waitForColour(viewer, {0xff, 0x00, 0x00})) << app->output();
  const std::string output = app->output();
  EXPECT_EQ(output.find("asking for up to"), output.rfind("asking for up to")) << "asked once";
  app->terminate();
}

TEST_F(PortalSharingTest, TheDesktopEndingTheCastStopsSharingWithTheText) {
  auto app = launch({"--headless", "--share"});
  ASSERT_NE(portOf(*app), 0) << app->output();
  ASSERT_FALSE(app->waitForLine(kSharing).empty()) << app->output();

  // The portal's screen-cast backend goes away, and with it the session and its PipeWire node.
  const pid_t backend = desktop->pidOf("xdpw");
  ASSERT_GT(backend, 0);
  ::kill(backend, SIGTERM);
  EXPECT_EQ(app->waitForLine("Sharing stopped: "),
            "Sharing stopped: The desktop ended the screen share.")
      << app->output();
  const auto& lines = app->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Not sharing"), 2) << app->output();
  EXPECT_TRUE(app->isRunning());
  app->terminate();
}

TEST_F(PortalSharingTest, TheRestoreTokenIsStoredAndSentAtTheNextStart) {
  auto first = launch({"--headless", "--share"});
  ASSERT_FALSE(first->waitForLine(kSharing).empty()) << first->output();
  first->terminate();
  const nlohmann::json stored = preferences();
  ASSERT_TRUE(stored.is_object()) << stored;
  ASSERT_TRUE(stored.value("portalRestoreToken", "").size() > 0) << stored;
  EXPECT_EQ(stored.value("portalRestoreType", ""), "monitor") << stored;
  EXPECT_TRUE(first->output().find("previous choice") == std::string::npos) << first->output();

  auto second = launch({"--headless", "--share"});
  EXPECT_FALSE(second
                   ->waitForLine("asking the desktop for the monitor (restoring the previous "
                                 "choice)")
                   .empty())
      << second->output();
  ASSERT_FALSE(second->waitForLine(kSharing).empty()) << second->output();
  second->terminate();
  // The portal backend took the token up.
  std::ifstream backendLog(desktop->base() / "log" / "xdpw.log");
  const std::string logged((std::istreambuf_iterator<char>(backendLog)),
                           std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("restoring session from data"), std::string::npos);
  // The portal hands out a new token with every start; the newest is kept.
  EXPECT_TRUE(preferences().value("portalRestoreToken", "").size() > 0);
}

TEST_F(PortalSharingTest, ListsTheScreenThePortalWillChoose) {
  struct Case {
    std::vector<std::string> environment;
    std::string listed;
  };
  const std::vector<Case> cases = {
      {{}, "display-0\tdisplay\tScreen (chosen when sharing starts)"},
      {{"VANTOREL_CAPTURE=portal", "XDG_SESSION_TYPE=x11"},
       "display-0\tdisplay\tScreen (chosen when sharing starts)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    SpawnedProcess app({VANTOREL_BIN, "--list-sources"}, environment(c.environment));
    EXPECT_EQ(app.waitForLine("display-"), c.listed) << app.output();
    EXPECT_EQ(app.terminate(), 0);
  }
}

}  // namespace
}  // namespace vantorel
