// The real `vantorel --headless --share` against a fake ScreenCast portal of our own
// (tests/wayland/fake_portal.py) on a private session bus, for the answers a real desktop does
// not give on demand: a cancelled dialog, a refused start, an offer of GPU buffers only, and a
// session without any portal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/JPEGProbe.h"
#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServer.h"
#include "tests/support/XvfbServer.h"

namespace vantorel {
namespace {

using testing::SpawnedProcess;
using testing::TempDir;

const std::string kFakePortal = std::string(VANTOREL_SOURCE_DIR) + "/tests/wayland/fake_portal.py";

class FakePortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = folder.path() / "rt";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(folder.path() / "home");
    // A session bus that activates nothing: no real portal may answer in place of ours.
    const auto busConfig = testing::writeAt(
        folder, "session.conf",
        "<busconfig><type>session</type><listen>unix:path=" + (runtime / "bus").string() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
            "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
            "own=\"*\"/></policy></busconfig>");
    startService("dbus", {"dbus-daemon", "--nofork", "--config-file=" + busConfig.string()});
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(runtime / "bus"); }))
        << "no private session bus";
    testing::writeAt(config, "Vantorel/config.json", R"({"port": 0, "hostname": ""})");
  }

  void TearDown() override {
    for (auto it = services.rbegin(); it != services.rend(); ++it) testing::terminateProcess(*it);
  }

  std::vector<std::string> environment() const {
    const std::string home = (folder.path() / "home").string();
    return {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "HOME=" + home,
            "XDG_STATE_HOME=" + home + "/.local/state",
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_SESSION_TYPE=wayland",
            "VANTOREL_LOG=stderr"};
  }

  std::vector<std::pair<std::string, std::string>> environmentPairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& entry : environment()) {
      const auto equals = entry.find('=');
      pairs.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return pairs;
  }

  void startService(const std::string& name, const std::vector<std::string>& argv) {
    const std::string log = (folder.path() / (name + ".log")).string();
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto started = testing::spawnProcess(argv, environmentPairs(), -1, fd, fd);
    if (fd >= 0) ::close(fd);
    ASSERT_TRUE(started.has_value()) << name << ": " << started.error();
    services.push_back(*started);
  }

  // The fake portal in `mode`, once it owns the portal's name.
  // A PipeWire daemon and WirePlumber, which links our stream to a source.
  void startPipeWire() {
    startService("pipewire", {"pipewire"});
    ASSERT_TRUE(testing::eventually([&] {
      return std::filesystem::exists(runtime / "pipewire-0");
    })) << "no PipeWire daemon";
    startService("wireplumber", {"wireplumber"});
    // WirePlumber links our stream to the source; it must be up before the stream asks.
    ASSERT_TRUE(testing::eventually(
        [&] {
          const auto probe = testing::spawnProcess(
              {"sh", "-c", "pw-cli ls Client | grep -q WirePlumber"}, environmentPairs());
          return probe && testing::waitForExit(*probe, 5.0) == 0;
        },
        20.0))
        << "WirePlumber did not come up";
  }

  std::unique_ptr<SpawnedProcess> startPortal(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/python3", kFakePortal});
    arguments.insert(arguments.begin() + 3, record.string());
    auto portal = std::make_unique<SpawnedProcess>(arguments, environment());
    EXPECT_FALSE(portal->waitForLine("ready").empty()) << portal->output();
    return portal;
  }

  std::unique_ptr<SpawnedProcess> launch(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VANTOREL_BIN);
    std::vector<std::string> env = environment();
    env.push_back("XDG_CONFIG_HOME=" + config.path().string());
    return std::make_unique<SpawnedProcess>(arguments, env);
  }

  // Waits for a line that is exactly `text` (the menu's line, not a log line quoting it).
  static std::string waitForExactLine(SpawnedProcess& app, const std::string& text,
                                      double timeout = 15.0) {
    for (;;) {
      const std::string line = app.waitForLine(text, timeout);
      if (line.empty() || line == text) return line;
    }
  }

  // The options of every SelectSources call the fake portal saw.
  std::vector<nlohmann::json> selections() const {
    std::vector<nlohmann::json> found;
    std::ifstream file(record);
    std::string line;
    while (std::getline(file, line)) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.value("method", "") == "SelectSources") found.push_back(entry["options"]);
    }
    return found;
  }

  std::string storedToken() const {
    std::ifstream file(config.path() / "Vantorel" / "preferences.json");
    const auto stored = nlohmann::json::parse(file, nullptr, false);
    return stored.is_object() ? stored.value("portalRestoreToken", "<none>") : "<none>";
  }

  TempDir folder;
  TempDir config;
  std::filesystem::path runtime;
  std::filesystem::path record = folder.path() / "record.jsonl";
  std::vector<pid_t> services;
};

TEST_F(FakePortalTest, ARefusedOrCancelledStartShowsTheTextAndDropsTheSentToken) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cancel", "Screen sharing was cancelled."},
      {"fail", "The desktop could not start the screen share."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(record);
    testing::writeAt(config, "Vantorel/preferences.json",
                     R"({"portalRestoreToken": "old-token", "portalRestoreType": "monitor"})");
    auto portal = startPortal({c.mode});
    auto app = launch({"--headless", "--share"});
    EXPECT_EQ(waitForExactLine(*app, c.error), c.error) << app->output();
    EXPECT_TRUE(app->output().find("Sharing Screen") == std::string::npos) << app->output();

    const auto sent = selections();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("types", 0), 1);
    EXPECT_EQ(sent[0].value("persist_mode", 0), 2);
    EXPECT_EQ(sent[0].value("cursor_mode", 0), 2) << "embedded, as the portal offers it";
    EXPECT_EQ(sent[0].value("restore_token", ""), "old-token");
    EXPECT_EQ(storedToken(), "") << "the refused token is dropped, so the next start asks";
    app->terminate();
    portal->terminate();
  }
}

// A start that restores the remembered choice shows no dialog, so a desktop that never answers
// it fails it after 20 s; one that shows the dialog waits for the person.
TEST_F(FakePortalTest, ARestoredStartWithoutAnAnswerFailsAfterTwentySecondsADialogWaits) {
  const std::string waiting = "Starting\u2026 (waiting for the desktop)";
  const std::string noAnswer = "The desktop did not answer; try again";
  testing::writeAt(config, "Vantorel/preferences.json",
                   R"({"portalRestoreToken": "old-token", "portalRestoreType": "monitor"})");
  auto portal = startPortal({"silent"});
  auto app = launch({"--headless", "--share"});
  EXPECT_EQ(waitForExactLine(*app, waiting), waiting) << app->output();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForExactLine(*app, noAnswer, 40.0), noAnswer) << app->output();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_GE(waited, 15.0);
  // The menu is back to Start: the status line follows the error line.
  for (int i = 0; i < 50 && app->linesContaining("Not sharing") < 2; ++i) {
    app->waitForLine("\x01 never printed", 0.1);
  }
  EXPECT_EQ(app->linesContaining("Not sharing"), 2u) << app->output();
  EXPECT_EQ(storedToken(), "") << "the next start begins afresh, with the dialog";
  EXPECT_TRUE(app->isRunning());
  app->terminate();

  // No remembered choice: the dialog is the desktop's, and the person may take their time.
  auto again = launch({"--headless", "--share"});
  EXPECT_EQ(waitForExactLine(*again, waiting), waiting) << again->output();
  EXPECT_TRUE(again->waitForLine(noAnswer, 25.0).empty()) << again->output();
  EXPECT_EQ(again->linesContaining("Not sharing"), 1u) << "still waiting\n" << again->output();
  again->terminate();
  portal->terminate();
}

TEST_F(FakePortalTest, AnOfferOfGpuBuffersOnlyFailsWithAClearText) {
  ASSERT_NO_FATAL_FAILURE(startPipeWire());
  SpawnedProcess source({std::string(VANTOREL_TOOLS_DIR) + "/dmabuf_screen_source"}, environment());
  const std::string node = source.waitForLine("node ");
  ASSERT_FALSE(node.empty()) << source.output();
  auto portal = startPortal({"stream", node.substr(5), (runtime / "pipewire-0").string()});

  auto app = launch({"--headless", "--share"});
  EXPECT_FALSE(app->waitForLine("startCapture failed", 30.0).empty()) << app->output();
  const std::string error = app->waitForLine("DMA-BUF");
  EXPECT_TRUE(error.starts_with("The desktop offers the screen")) << app->output();
  EXPECT_TRUE(app->output().find("Sharing Screen") == std::string::npos) << app->output();
  app->terminate();
}

TEST_F(FakePortalTest, NoPortalOnTheBusGivesTheHint) {
  const std::string hint = "Vantorel can't share the screen: xdg-desktop-portal is not running.";
  auto app = launch({"--headless", "--share"});
  EXPECT_EQ(waitForExactLine(*app, hint), hint) << app->output();
  app->terminate();

  auto listing = launch({"--list-sources"});
  EXPECT_EQ(listing->waitForLine("vantorel: " + hint), "vantorel: " + hint) << listing->output();
  const int exit = listing->terminate();
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 1) << exit;
}

// A desktop that repeats its still screen with full damage at the 20 frames a second asked for
// (as xdg-desktop-portal-wlr 0.7 does with a fullscreen window) is asked once for 30, at which it
// stops; a change after that still reaches the stream.
TEST_F(FakePortalTest, ADesktopRepeatingItsStillScreenIsAskedForThirtyAndChangesStillArrive) {
  ASSERT_NO_FATAL_FAILURE(startPipeWire());
  SpawnedProcess source({std::string(VANTOREL_TOOLS_DIR) + "/repeating_screen_source"},
                        environment());
  const std::string node = source.waitForLine("node ");
  ASSERT_FALSE(node.empty()) << source.output();
  auto portal = startPortal({"stream", node.substr(5), (runtime / "pipewire-0").string()});

  auto app = launch({"--headless", "--share"});
  const std::uint16_t port = app->waitForServerPort();
  ASSERT_NE(port, 0) << app->output();
  EXPECT_FALSE(source.waitForLine("maxFramerate 20", 30.0).empty()) << source.output();
  EXPECT_FALSE(app->waitForLine("repeats unchanged frames at 20 fps; asking for up to 30").empty())
      << app->output();
  EXPECT_FALSE(source.waitForLine("maxFramerate 30").empty()) << source.output();

  testing::RawSocket viewer(port);
  ASSERT_TRUE(viewer.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool green = false;
  std::string stream;
  for (int i = 0; i < 50 && !green; ++i) {
    if (i % 10 == 0) source.write("00ff00\n");  // again, should the first be before the viewer
    stream += viewer.readFor(0.2);
    for (const std::string& part : testing::jpegParts(stream)) {
      green = green || testing::near(testing::jpegPixel(part, 10, 10), {0x00, 0xff, 0x00});
    }
  }
  EXPECT_TRUE(green) << app->output();
  const std::string output = app->output();
  EXPECT_EQ(output.find("asking for up to"), output.rfind("asking for up to")) << "asked once";
  EXPECT_EQ(source.linesContaining("maxFramerate"), 2u) << source.output();
  app->terminate();
  portal->terminate();
}

}  // namespace
}  // namespace vantorel
