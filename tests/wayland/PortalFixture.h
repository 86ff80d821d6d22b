// The fixture of the tests that run the real `vantorel` on a real Wayland desktop with its
// portal (sway or GNOME, tests/support/WaylandDesktop): our own configuration folder, the
// desktop's environment, and reading the stream. Not thread-safe: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/JPEGProbe.h"
#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaylandDesktop.h"

namespace vantorel::testing {

class PortalFixture : public ::testing::Test {
 protected:
  // Starts the desktop and writes our configuration (a free port, no published name).
  void startDesktop(WaylandDesktop::Kind kind) {
    auto started = WaylandDesktop::start(kind);
    ASSERT_TRUE(started.has_value()) << started.error();
    desktop = std::move(*started);
    writeAt(home, "Vantorel/config.json", R"({"port": 0, "hostname": ""})");
  }

  // Keeps `token` as the portal's restore token for `type` ("monitor" or "window").
  void storeToken(const std::string& token, const std::string& type) {
    writeAt(
        home, "Vantorel/preferences.json",
        R"({"portalRestoreToken": ")" + token + R"(", "portalRestoreType": ")" + type + R"("})");
  }

  // The desktop's environment with our own configuration folder.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env;
    for (const std::string& entry : desktop->environment()) {
      if (!entry.starts_with("XDG_CONFIG_HOME=")) env.push_back(entry);
    }
    env.push_back("XDG_CONFIG_HOME=" + home.path().string());
    env.push_back("VANTOREL_LOG=stderr");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::unique_ptr<SpawnedProcess> launch(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VANTOREL_BIN);
    return std::make_unique<SpawnedProcess>(arguments, environment());
  }

  static std::uint16_t portOf(SpawnedProcess& app) { return app.waitForServerPort(); }

  // Reads the stream until a frame shows `colour` a quarter into the picture (clear of the
  // pointer); false after `timeout` seconds.
  static bool waitForColour(RawSocket& viewer, const std::array<int, 3>& colour,
                            double timeout = 15.0) {
    return !waitForFrame(viewer, colour, timeout).empty();
  }

  // The first frame that shows `colour` a quarter into the picture, or empty after `timeout`.
  static std::string waitForFrame(RawSocket& viewer, const std::array<int, 3>& colour,
                                  double timeout = 15.0) {
    return waitForPart(
        viewer,
        [&](const std::string& part) {
          const auto [width, height] = jpegSize(part);
          return near(jpegPixel(part, width / 4, height / 4), colour);
        },
        timeout);
  }

  // The first frame for which `wanted` holds, or empty after `timeout`. Every frame is looked at:
  // one read may bring several, and a still screen sends no more after the last.
  template <typename Wanted>
  static std::string waitForPart(RawSocket& viewer, const Wanted& wanted, double timeout) {
    std::string buffered;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      buffered += viewer.readFor(0.2);
      for (const std::string& part : jpegParts(buffered)) {
        if (wanted(part)) return part;
      }
      if (const auto last = buffered.rfind("\xFF\xD9"); last != std::string::npos) {
        buffered.erase(0, last + 2);
      }
    }
    return {};
  }

  static std::vector<int> partWidths(const std::string& stream) {
    std::vector<int> widths;
    for (const std::string& part : jpegParts(stream)) {
      widths.push_back(jpegSize(part).first);
    }
    return widths;
  }

  nlohmann::json preferences() const {
    std::ifstream file(home.path() / "Vantorel" / "preferences.json");
    return nlohmann::json::parse(file, nullptr, false);
  }

  std::unique_ptr<WaylandDesktop> desktop;
  TempDir home;
};

}  // namespace vantorel::testing
