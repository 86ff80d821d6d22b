/*
 * Checks settings kept in a JSON file and the lookup of a resources folder, both against real
 * files in temporary folders. The settings tests write through one object and read back through a
 * new one on the same path, which has only the file to go by. Damaged files and failed writes are
 * judged by the captured log together with the values still readable afterwards.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/desktop/BundleInfo.h"
#include "platform/linux/desktop/FilePreferences.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeAt;
namespace fs = std::filesystem;

TEST(FilePreferencesTest, ValuesSurviveARestartAndWritesLeaveNoTemporaryFiles) {
  TempDir folder;
  const fs::path path = folder.path() / "Vantorel" / "preferences.json";  // folder made on write
  {
    FilePreferences preferences(path);
    EXPECT_FALSE(preferences.string("uploadFolder").has_value());
    preferences.setString("uploadFolder", "/srv/uploads");
    preferences.setBoolean("uploadPerParticipant", true);
    preferences.setString("uploadFolder", "/srv/other");
  }
  FilePreferences reopened(path);
  EXPECT_EQ(reopened.string("uploadFolder"), "/srv/other");
  EXPECT_EQ(reopened.boolean("uploadPerParticipant"), true);
  // A value of another type reads as absent.
  EXPECT_FALSE(reopened.boolean("uploadFolder").has_value());
  EXPECT_FALSE(reopened.string("uploadPerParticipant").has_value());

  // The whole folder listing is compared, so a temporary file left by any of the three writes
  // would show up as a second name.
  EXPECT_EQ(testing::listNames(path.parent_path()), std::vector<std::string>{"preferences.json"});
}

TEST(FilePreferencesTest, SetsFromTwoThreadsAllReachTheFile) {
  TempDir folder;
  const fs::path path = folder.path() / "preferences.json";
  {
    FilePreferences preferences(path);
    auto writeMany = [&](const std::string& key) {
      for (int i = 0; i <= 20; ++i) preferences.setString(key, std::to_string(i));
    };
    // Both threads share one object but write different keys. If the last save put down a stale
    // copy of the other thread's key, the file would end with a value below 20 for it.
    std::thread main([&] { writeMany("uploadFolder"); });
    std::thread portal([&] { writeMany("portalRestoreToken"); });
    main.join();
    portal.join();
  }
  FilePreferences reopened(path);
  EXPECT_EQ(reopened.string("uploadFolder"), "20");
  EXPECT_EQ(reopened.string("portalRestoreToken"), "20");
}

TEST(FilePreferencesTest, CorruptFileIsLoggedAndKeptUntilASettingChanges) {
  // The first text breaks off and does not parse; the second is valid JSON whose top level is an
  // array.
  const char* cases[] = {"{\"uploadFolder\": ", "[\"not an object\"]"};
  for (const char* contents : cases) {
    SCOPED_TRACE(contents);
    TempDir folder;
    LogCapture logs;
    const fs::path path = writeAt(folder, "preferences.json", contents);
    {
      FilePreferences preferences(path);
      EXPECT_FALSE(preferences.string("uploadFolder").has_value());
      const auto messages = logs.sink().messages("app");
      ASSERT_EQ(messages.size(), 1u);
      // With position 0, rfind can match only at the start, so the reason that follows the prefix
      // is left free.
      EXPECT_EQ(messages[0].rfind("preferences at " + path.string() + " ignored: ", 0), 0u);
    }
    EXPECT_EQ(readFile(path), contents) << "reading must not rewrite the file";

    FilePreferences preferences(path);
    preferences.setBoolean("uploadPerParticipant", true);
    // The writer is still alive here, so the value must reach the file without waiting for its
    // destructor.
    EXPECT_EQ(FilePreferences(path).boolean("uploadPerParticipant"), true);
  }
}

TEST(FilePreferencesTest, FailedWriteIsLoggedAndKeptInMemory) {
  TempDir folder;
  LogCapture logs;
  // A regular file in the parent's place makes creating the folder fail even for root, which
  // taking away write permission would not.
  writeAt(folder, "blocker", "a file where the folder should be");
  FilePreferences preferences(folder.path() / "blocker" / "preferences.json");
  preferences.setString("uploadFolder", "/srv");
  EXPECT_EQ(preferences.string("uploadFolder"), "/srv");
  const auto messages = logs.sink().messages("app");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("preferences could not be saved to ", 0), 0u) << messages[0];
}

TEST(BundleInfoTest, ResourcesFolderPrefersTheInstalledOne) {
  TempDir folder;
  const fs::path source = folder.path() / "src" / "resources";
  fs::create_directories(source);
  const fs::path binary = folder.path() / "prefix" / "bin" / "vantorel";

  // The order matters: prefix/share/vantorel does not exist yet, so the source folder is the
  // answer until it is created below.
  EXPECT_EQ(BundleInfo::resourcesFolder(binary, source), source);
  EXPECT_EQ(BundleInfo::resourcesFolder(binary, folder.path() / "missing"), std::nullopt);
  fs::create_directories(folder.path() / "prefix" / "share" / "vantorel");
  EXPECT_EQ(BundleInfo::resourcesFolder(binary, source),
            folder.path() / "prefix" / "share" / "vantorel");

  // Run from the build tree, the test binary finds the source's resources.
  EXPECT_EQ(BundleInfo::resourcesFolder(), fs::path(VANTOREL_SOURCE_DIR) / "resources");
  EXPECT_EQ(BundleInfo::profileFolder(), fs::path(VANTOREL_SOURCE_DIR) / "resources" / "Profile");
  EXPECT_NE(BundleInfo::version(), "0");
}

}  // namespace
}  // namespace vantorel
