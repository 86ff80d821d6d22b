// The desk the tests of the headless program share: an 800x600 Xvfb, the X test client on it and
// a fresh configuration home, and the program started on them. Used on the test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/SpawnedProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/support/XTestClient.h"
#include "tests/support/XvfbServer.h"

namespace vantorel::testing {

class HeadlessDesk : public ::testing::Test {
 protected:
  // Any free port, no name published.
  static constexpr const char* kLocalConfig = R"({"port": 0, "hostname": ""})";

  // Starts the Xvfb and the client, and writes `config` as the configuration file.
  void startDesk(const std::string& config = kLocalConfig) {
    auto server = XvfbServer::start({}, "800x600x24");
    ASSERT_TRUE(server.has_value()) << server.error();
    xvfb = std::move(*server);
    auto started = XTestClient::start(xvfb->displayName());
    ASSERT_TRUE(started.has_value()) << started.error();
    client = std::move(*started);
    writeAt(home, "Vantorel/config.json", config);
  }

  // The program with `arguments` on the desk, logging to standard error.
  std::unique_ptr<SpawnedProcess> launch(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), VANTOREL_BIN);
    return std::make_unique<SpawnedProcess>(
        std::move(arguments),
        std::vector<std::string>{"DISPLAY=" + xvfb->displayName(),
                                 "XDG_CONFIG_HOME=" + home.path().string(), "VANTOREL_LOG=stderr"});
  }

  // `--headless --share` as `app`, once it listens on `port` and shares Display 1.
  void startSharing() {
    app = launch({"--headless", "--share"});
    port = app->waitForServerPort();
    ASSERT_NE(port, 0) << app->output();
    ASSERT_FALSE(app->waitForAnyLine("Sharing Display 1").empty()) << app->output();
  }

  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<XTestClient> client;
  TempDir home;
  std::unique_ptr<SpawnedProcess> app;
  std::uint16_t port = 0;
};

}  // namespace vantorel::testing
