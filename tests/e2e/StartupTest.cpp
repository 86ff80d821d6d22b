// The real `vantorel` binary at start-up: its version, a broken configuration that is logged
// and survived, and a session without a screen.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

using testing::SpawnedProcess;
using testing::TempDir;
using testing::writeAt;

TEST(StartupTest, VersionPrintsVersionAndBuild) {
  // The adjacent literals join into one shell command, so VANTOREL_BIN has to expand to a string
  // literal. 2>&1 puts standard error into the same pipe, so a stray diagnostic would end up in
  // the output and fail the match below.
  FILE* pipe = ::popen(VANTOREL_BIN " --version 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  // pclose returns a wait status, not an exit code, so it has to go through WIFEXITED and
  // WEXITSTATUS. It comes after the loop has read to the end of the pipe.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // regex_match has to cover the whole output, so the version must be one single line with its
  // newline and nothing before or after it.
  EXPECT_TRUE(std::regex_match(output, std::regex(R"(vantorel \d+\.\d+\.\d+ \(build \S+\)\n)")))
      << output;
}

TEST(StartupTest, InvalidHostnameIsLoggedAndTheAppKeepsRunningUntilSIGTERM) {
  TempDir home;
  // Port 0 lets the system pick a free port, so the test depends neither on port 80 nor on what
  // else is running. The hostname is written with capitals here and expected in lower case in the
  // message below.
  const auto config =
      writeAt(home, "Vantorel/config.json", R"({"hostname": "My.Studio", "port": 0})");
  SpawnedProcess app({VANTOREL_BIN, "--headless"},
                     {"XDG_CONFIG_HOME=" + home.path().string(), "VANTOREL_LOG=stderr"});
  ASSERT_TRUE(app.isRunning());

  // The stderr sink's form of an error line in category "app".
  const std::string expected =
      "vantorel[app] error: config at " + config.string() +
      ": hostname \"my.studio\" must be 1-63 letters, digits, or hyphens (no dots); using "
      "\"vantorel\"";
  EXPECT_EQ(app.waitForLine("config at "), expected) << app.output();
  // This line shows that start-up went on past the bad hostname instead of stopping at it.
  EXPECT_FALSE(app.waitForLine("Not sharing").empty()) << app.output();
  EXPECT_TRUE(app.isRunning()) << app.output();

  const int status = app.terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << app.output();
}

TEST(StartupTest, WithoutADisplayTheHeadlessLinesSayWhyNoScreenCanBeSeen) {
  TempDir home;
  writeAt(home, "Vantorel/config.json", R"({"port": 0})");
  SpawnedProcess app({VANTOREL_BIN, "--headless"},
                     {"XDG_CONFIG_HOME=" + home.path().string(), "VANTOREL_LOG=stderr",
                      "DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_TRUE(app.isRunning());
  // The status line, and the log line that carries the same text.
  const std::string expected =
      "Vantorel can't see a screen: DISPLAY is not set. Start it from your desktop session.";
  // The text can turn up bare or inside a log line with a prefix, in either order. Both are
  // fetched, and only the bare status line can equal the expected text exactly.
  const std::string first = app.waitForLine(expected);
  const std::string second = app.waitForLine(expected);
  EXPECT_TRUE(first == expected || second == expected) << app.output();
  EXPECT_EQ(app.output().find("System Settings"), std::string::npos) << app.output();
  const int status = app.terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << app.output();
}

}  // namespace
}  // namespace vantorel
