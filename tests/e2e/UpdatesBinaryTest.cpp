// The real binary at start-up names the update feed in effect: the "VantorelFeedURL" preference,
// else the built-in feed ("none" in this build).
#include <gtest/gtest.h>

#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

using testing::SpawnedProcess;
using testing::TempDir;
using testing::writeAt;

TEST(UpdatesBinaryTest, StartUpLogsTheFeedInEffect) {
  struct Case {
    const char* preferences;  // nullptr: no preferences file
    const char* line;
  };
  const Case kCases[] = {
      {nullptr, "vantorel[updater] info: feed: none"},
      {R"({"VantorelFeedURL": "http://127.0.0.1:9/feed.json"})",
       "vantorel[updater] default: feed override in effect: http://127.0.0.1:9/feed.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    TempDir home;
    writeAt(home, "Vantorel/config.json", R"({"port": 0, "hostname": ""})");
    if (c.preferences != nullptr) writeAt(home, "Vantorel/preferences.json", c.preferences);
    SpawnedProcess app({VANTOREL_BIN, "--headless"},
                       {"XDG_CONFIG_HOME=" + home.path().string(), "VANTOREL_LOG=stderr"});
    EXPECT_EQ(app.waitForLine("vantorel[updater]"), c.line) << app.output();
    EXPECT_TRUE(app.isRunning()) << app.output();
  }
}

}  // namespace
}  // namespace vantorel
