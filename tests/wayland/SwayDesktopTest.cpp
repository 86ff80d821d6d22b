// The real `vantorel` with its tray menu and window on a real headless sway desktop (no X
// server): copying an address from the tray menu, as a StatusNotifier host clicks it, reaches
// the Wayland clipboard (read with wl-paste), and without a tray the window floats at its own
// small size instead of tiling the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/SpawnedProcess.h"
#include "tests/wayland/PortalFixture.h"

namespace vantorel {
namespace {

using testing::WaylandDesktop;

class SwayDesktopTest : public testing::PortalFixture {
 protected:
  void SetUp() override { startDesktop(WaylandDesktop::Kind::sway); }

  // The output of a shell command run on the desktop ("" when it failed).
  std::string output(const std::string& command) {
    const std::string file = (home.path() / "output.txt").string();
    if (desktop->run(command + " > '" + file + "'") != 0) return "";
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The test-side StatusNotifierWatcher on the desktop's bus, as a panel's tray would run it.
  void startWatcher() {
    const std::string log = (home.path() / "watcher.log").string();
    desktop->spawn("WATCHER_LOG='" + log +
                   "' /usr/bin/python3 " VANTOREL_SOURCE_DIR "/tests/tray/watcher.py");
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(log);
      return std::string(std::istreambuf_iterator<char>(in), {}).find("WATCHER_READY") !=
             std::string::npos;
    }));
  }

  // sway's node of the window titled "Vantorel", when it has one.
  std::optional<nlohmann::json> windowNode() {
    const auto tree = nlohmann::json::parse(output("swaymsg -t get_tree"), nullptr, false);
    std::optional<nlohmann::json> found;
    const std::function<void(const nlohmann::json&)> search = [&](const nlohmann::json& node) {
      if (node.value("name", nlohmann::json()).is_string() && node["name"] == "Vantorel" &&
          node.contains("app_id")) {
        found = node;
      }
      for (const char* list : {"nodes", "floating_nodes"}) {
        if (node.contains(list)) {
          for (const auto& child : node[list]) search(child);
        }
      }
    };
    if (!tree.is_discarded()) search(tree);
    return found;
  }

  template <typename Condition>
  static bool eventually(Condition condition, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
  }
};

TEST_F(SwayDesktopTest, CopyFromTheTrayMenuReachesTheClipboard) {
  startWatcher();
  auto app = launch({});
  const std::string clicked =
      output("/usr/bin/python3 " VANTOREL_SOURCE_DIR "/tests/wayland/tray_click.py 'Copy http://'");
  ASSERT_TRUE(clicked.starts_with("Copy http://")) << app->output();
  const std::string address = clicked.substr(5, clicked.find('\n') - 5);
  EXPECT_TRUE(eventually([&] { return output("wl-paste --no-newline") == address; }))
      << "clipboard: " << output("wl-paste --no-newline") << "\n"
      << app->output();
  EXPECT_EQ(app->output().find("CRITICAL"), std::string::npos) << app->output();
}

TEST_F(SwayDesktopTest, WithoutATrayTheWindowFloatsAtItsOwnSmallSize) {
  auto app = launch({});
  ASSERT_TRUE(eventually([&] { return windowNode().has_value(); })) << app->output();
  const nlohmann::json node = *windowNode();
  EXPECT_EQ(node["type"], "floating_con") << node.dump();
  EXPECT_LT(node["rect"]["width"].get<int>(), 960) << node.dump();
  EXPECT_LT(node["rect"]["height"].get<int>(), 1080) << node.dump();
}

}  // namespace
}  // namespace vantorel
