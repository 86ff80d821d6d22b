/*
 * Checks the upload side of the model: the lines and addresses it shows, the folder it saves into,
 * and what a client gets from the running server. The first tests call static functions with plain
 * values. The others build a model around a temporary folder and fake services, and one of them
 * starts a real server and sends it requests over a socket. That test follows a server from having
 * no usable folder, through uploads being off, to files arriving on disk. Model state is read and
 * changed inside onMain(), while the requests are sent outside it.
 */
#include <gtest/gtest.h>

#include "Vantorel/AppModel.h"
#include "tests/support/FakeCaptureService.h"
#include "tests/support/FakeDnsSdClient.h"
#include "tests/support/FakePathMonitor.h"
#include "tests/support/FakePreferences.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawSocket.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

using testing::FakePreferences;
using testing::LogCapture;
using testing::TempDir;
using Status = UploadController::UploadStatus;
namespace fs = std::filesystem;
using namespace std::chrono;

TEST(AppModelUploadLinesTest, StatusLineCountsFilesSizeAndParticipants) {
  struct Case {
    bool enabled;
    std::int64_t files;
    std::int64_t bytes;
    std::int64_t participants;
    std::optional<std::string> expected;
  };
  // The line is left out only while uploads are off and nothing has arrived; one received file
  // shows it even when off. Below 1000000000 bytes the size is in whole MB, so 999999999 rounds to
  // 1000 MB. From there on it is in GB with one decimal, so 1260000000 gives 1.3 GB.
  const Case cases[] = {
      {false, 0, 0, 0, std::nullopt},
      {true, 0, 0, 0, "Uploads: 0 files, 0 MB, 0 participants"},
      {false, 1, 5000000, 1, "Uploads: 1 file, 5 MB, 1 participant"},
      {true, 12, 340000000, 3, "Uploads: 12 files, 340 MB, 3 participants"},
      {true, 2, 999999999, 2, "Uploads: 2 files, 1000 MB, 2 participants"},
      {true, 2, 1000000000, 2, "Uploads: 2 files, 1.0 GB, 2 participants"},
      {true, 2, 1260000000, 2, "Uploads: 2 files, 1.3 GB, 2 participants"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(AppModel::uploadStatusLine(
                  c.enabled, Status{c.enabled, c.files, c.bytes, c.participants, std::nullopt, 0}),
              c.expected);
  }
}

TEST(AppModelUploadLinesTest, LastLineNamesTheLastParticipant) {
  EXPECT_EQ(AppModel::uploadLastLine(Status{}), std::nullopt);
  EXPECT_EQ(AppModel::uploadLastLine(Status{true, 1, 1, 1, "Sam", 1}), "Last: Sam (1 file)");
  // The number shown is the last participant's own count, 4, and not the total of 9 files.
  EXPECT_EQ(AppModel::uploadLastLine(Status{true, 9, 1, 2, "Sam", 4}), "Last: Sam (4 files)");
}

// The base already ends in a slash, so the path is appended without another one. With no base
// there is no address either.
TEST(AppModelUploadLinesTest, AddressesFollowTheBase) {
  EXPECT_EQ(AppModel::uploadURL(std::string("http://vantorel.local/")),
            "http://vantorel.local/upload/");
  EXPECT_EQ(AppModel::helpURL(std::string("http://10.0.0.5:8080/")), "http://10.0.0.5:8080/help");
  EXPECT_EQ(AppModel::uploadURL(std::nullopt), std::nullopt);
  EXPECT_EQ(AppModel::helpURL(std::nullopt), std::nullopt);
}

class AppModelUploadsTest : public ::testing::Test {
 protected:
  // The preference and the configuration file are written first, because the model reads both
  // while it is being created. No server starts unless the test asks for one.
  std::shared_ptr<AppModel> create(const fs::path& uploadFolder, bool startsServer = false) {
    preferences->setString("uploadFolder", uploadFolder.string());
    // Port 0 lets the system pick a free port, so the server can start whatever else is running.
    testing::writeAt(folder, "config.json", R"({"port": 0})");
    AppModel::Environment env;
    env.main = main;
    env.preferences = preferences;
    env.captureService = std::make_shared<testing::FakeCaptureService>();
    env.dnsSd = std::make_shared<testing::FakeDnsSdClient>();
    env.pathMonitor = std::make_shared<testing::FakePathMonitor>();
    env.interfaces = [] { return std::vector<LocalAddresses::Entry>{}; };
    env.startsServer = startsServer;
    env.configPath = folder.path() / "config.json";
    env.picturesFolder = folder.path() / "Pictures";
    env.now = [] { return sys_days{2025y / March / 14} + 12h; };
    std::shared_ptr<AppModel> model;
    // The model is created on the main queue, the same queue it is given and is used on
    // afterwards.
    main->sync([&] { model = AppModel::create(env); });
    return model;
  }
  void onMain(const std::function<void()>& fn) { main->sync(fn); }

  // Declared first and so destroyed last, after the other members.
  std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("com.kelvaro.vantorel.main");
  std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
  TempDir folder;
  LogCapture logs;
};

TEST_F(AppModelUploadsTest, UnusableFolderIsShownAndLoggedUntilAGoodOneIsChosen) {
  testing::writeAt(folder, "blocker", "a file, not a folder");
  // The parent of this path is a plain file, so the folder can't be created.
  const fs::path bad = folder.path() / "blocker" / "Uploads";
  auto model = create(bad);
  onMain([&] {
    // The failure shows in three places: no controller, a text for the user, and a log line with
    // its own wording.
    EXPECT_EQ(model->makeUploadController(), nullptr);
    const std::string expected = "Can't use upload folder " + bad.string() +
                                 ": could not create or use upload root \"" + bad.string() + "\"";
    EXPECT_EQ(model->uploadError(), expected);
    EXPECT_TRUE(logs.contains(
        "app", LogLevel::error,
        "upload store at " + bad.string() + " failed: rootUnavailable(\"" + bad.string() + "\")"));
    model->toggleUploads();  // retries the folder, still bad
    // The switch goes on although the folder is still unusable; the error stays to explain why
    // nothing can be saved.
    EXPECT_TRUE(model->uploadsEnabled());
    EXPECT_EQ(model->uploadError(), expected);
    EXPECT_EQ(model->uploadStatusLine(), "Uploads: 0 files, 0 MB, 0 participants");
  });
}

TEST_F(AppModelUploadsTest, SettingsArePersistedAndTheSwitchShowsTheCountLine) {
  auto model = create(folder.path() / "up");
  onMain([&] {
    EXPECT_FALSE(model->uploadsEnabled());
    EXPECT_EQ(model->uploadStatusLine(), std::nullopt);
    // Making the controller also creates the folder, which is checked below.
    auto controller = model->makeUploadController();
    ASSERT_NE(controller, nullptr);
    EXPECT_FALSE(controller->isEnabled());
    EXPECT_EQ(controller->maxInFlight(), 8);
    // 2147483648 is 2 to the power of 31, or 2 GiB.
    EXPECT_EQ(controller->maxBytes(), 2147483648);
    EXPECT_EQ(controller->stallTimeout(), 30.0);
    EXPECT_EQ(controller->minBytesPerSecond(), 20000);
    EXPECT_EQ(model->uploadError(), std::nullopt);
    EXPECT_TRUE(fs::is_directory(folder.path() / "up"));

    model->toggleUploadPerParticipant();
    EXPECT_TRUE(model->uploadPerParticipant());
    EXPECT_EQ(preferences->boolean("uploadPerParticipant"), true);

    // A new folder is stored at once, and the log lines of the later switches must name it instead
    // of the first one.
    model->useUploadFolder(folder.path() / "other");
    EXPECT_EQ(preferences->string("uploadFolder"), (folder.path() / "other").string());
    EXPECT_TRUE(logs.contains("app", LogLevel::notice,
                              "upload folder set to " + (folder.path() / "other").string()));

    model->toggleUploads();
    EXPECT_TRUE(model->uploadsEnabled());
    EXPECT_TRUE(logs.contains("app", LogLevel::notice,
                              "uploads enabled into " + (folder.path() / "other").string()));
    EXPECT_EQ(model->uploadStatusLine(), "Uploads: 0 files, 0 MB, 0 participants");
    // Off again with nothing received, so the line disappears.
    model->toggleUploads();
    EXPECT_EQ(model->uploadStatusLine(), std::nullopt);
    EXPECT_TRUE(logs.contains("app", LogLevel::notice,
                              "uploads disabled into " + (folder.path() / "other").string()));
  });
}

std::string put(std::uint16_t port, const std::string& file) {
  // Content-Length has to match the body "ok", which is 2 bytes. The reply comes back as raw text,
  // so callers compare its status line.
  return testing::exchange(
      port, "PUT /upload/Sam/" + file + " HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
}

// The status codes tell three states apart: 404 without a controller, 403 with a controller while
// uploads are off, and 201 once they are on.
TEST_F(AppModelUploadsTest, ServerStartedWithAnUnusableFolderGetsAControllerOnceOneWorks) {
  testing::writeAt(folder, "blocker", "a file, not a folder");
  auto model = create(folder.path() / "blocker" / "Uploads", true);
  std::uint16_t port = 0;
  ASSERT_TRUE(testing::eventually([&] {
    // The port is asked for only once there is a server; until then 0 keeps the wait going.
    onMain([&] { port = model->server() ? model->boundPort() : 0; });
    return port != 0;
  }));
  onMain([&] { EXPECT_EQ(model->uploadController(), nullptr); });
  EXPECT_TRUE(put(port, "a.jpg").starts_with("HTTP/1.1 404 Not Found\r\n"));

  const fs::path good = folder.path() / "good";
  onMain([&] {
    model->useUploadFolder(good);
    ASSERT_NE(model->uploadController(), nullptr);
    EXPECT_EQ(model->uploadError(), std::nullopt);
  });
  EXPECT_TRUE(put(port, "a.jpg").starts_with("HTTP/1.1 403 Forbidden\r\n"));
  onMain([&] { model->toggleUploads(); });
  EXPECT_TRUE(put(port, "a.jpg").starts_with("HTTP/1.1 201 Created\r\n"));
  // The participant's name goes in front of the file name, because separate folders for each
  // participant are off by default.
  EXPECT_TRUE(fs::exists(good / "Sam-a.jpg"));

  // Another folder swaps the store; the controller and its counters stay.
  onMain([&] {
    const auto controller = model->uploadController();
    model->useUploadFolder(folder.path() / "third");
    EXPECT_EQ(model->uploadController(), controller);
  });
  // No second toggle is needed, since the kept controller is still switched on.
  EXPECT_TRUE(put(port, "b.jpg").starts_with("HTTP/1.1 201 Created\r\n"));
  EXPECT_TRUE(fs::exists(folder.path() / "third" / "Sam-b.jpg"));
  onMain([&] {
    // The counts are refreshed before they are read, so that they include the upload just made.
    model->refreshUploadStatus();
    EXPECT_EQ(model->uploadStatus().files, 1);  // a new store scans its own folder
    EXPECT_EQ(model->uploadLastLine(), "Last: Sam (1 file)");
    // The file holds 2 bytes, which round to 0 MB.
    EXPECT_EQ(model->uploadStatusLine(), "Uploads: 1 file, 0 MB, 1 participant");
  });
}

}  // namespace
}  // namespace vantorel
