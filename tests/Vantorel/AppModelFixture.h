// A coordinator built from fakes: the fake capture service, an in-memory preferences store, a
// temporary configuration folder, a scripted DNS-SD client, path monitor and address list, and a
// fast ticker. Members are used on the model's main queue
// through onMain(); eventually() waits for a condition evaluated there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Vantorel/AppModel.h"
#include "tests/support/FakeCaptureService.h"
#include "tests/support/FakeDnsSdClient.h"
#include "tests/support/FakePathMonitor.h"
#include "tests/support/FakePreferences.h"
#include "tests/support/FakeShell.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingUpdatePresenter.h"
#include "tests/support/TestFiles.h"

namespace vantorel::testing {

class AppModelFixture : public ::testing::Test {
 protected:
  AppModel::Environment environment() {
    AppModel::Environment env;
    env.main = main;
    env.preferences = preferences;
    env.captureService = service;
    env.configPath = folder.path() / "config" / "Vantorel" / "config.json";
    env.profileFolder = folder.path() / "Profile";
    env.picturesFolder = "/home/ann/Pictures";
    env.now = [] {
      using namespace std::chrono;
      return sys_days{2025y / March / 14} + 12h;
    };
    env.dnsSd = dnsSd;
    env.pathMonitor = paths;
    env.interfaces = [this] { return addresses; };  // on the main queue
    env.tickInterval = tickInterval;
    env.startsServer = startsServer;
    env.shell = shell;
    env.updatePresenter = updatePresenter;
    return env;
  }

  std::shared_ptr<AppModel> create() {
    std::shared_ptr<AppModel> model;
    main->sync([&] { model = AppModel::create(environment()); });
    return model;
  }

  void onMain(const std::function<void()>& fn) { main->sync(fn); }

  // Evaluates `condition` on the main queue until it holds, for up to ten seconds.
  bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      bool holds = false;
      main->sync([&] { holds = condition(); });
      if (holds) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("com.kelvaro.vantorel.main");
  std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
  std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeDnsSdClient> dnsSd = std::make_shared<FakeDnsSdClient>();
  std::shared_ptr<FakePathMonitor> paths = std::make_shared<FakePathMonitor>();
  // The machine's addresses as the model sees them; change them on the main queue (onMain).
  std::vector<LocalAddresses::Entry> addresses;
  std::shared_ptr<RecordingUpdatePresenter> updatePresenter =
      std::make_shared<RecordingUpdatePresenter>();
  // Long by default, so ticks do not interleave with a test that does not want them.
  double tickInterval = 3600;
  // Off by default, so no listener opens on the configured port.
  bool startsServer = false;
  TempDir folder;
  LogCapture logs;
};

}  // namespace vantorel::testing
