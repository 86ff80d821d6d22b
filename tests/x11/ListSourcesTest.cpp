// The real `vantorel --list-sources` on a real Xvfb, and without a display.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "core/capture/CaptureError.h"
#include "tests/support/XTestClient.h"
#include "tests/support/XvfbServer.h"

namespace vantorel::testing {
namespace {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `arguments` and DISPLAY=`display` to its end (at most 30 s).
Outcome runVantorel(const std::vector<std::string>& arguments, const std::string& display) {
  int out[2], err[2];
  Outcome run;
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  std::vector<std::string> argv = {VANTOREL_BIN};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto pid =
      spawnProcess(argv, {{"DISPLAY", display}, {"VANTOREL_LOG", "stderr"}}, -1, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool outOpen = true, errOpen = true;
  while (pid && (outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (poll(fds, 2, 100) <= 0) continue;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (!pid) return run;
  const int status = waitForExit(*pid, 10);
  if (status == -1) {
    terminateProcess(*pid);
  } else if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  }
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

TEST(ListSourcesTest, PrintsTheSourcesInMenuOrder) {
  auto xvfb = XvfbServer::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  auto client = XTestClient::start((*xvfb)->displayName());
  auto other = XTestClient::start((*xvfb)->displayName(), "OtherApp");
  ASSERT_TRUE(client && other);
  auto item10 = (*client)->makeWindow("a", 100, 100, 400, 300, "ff0000", "Item 10");
  auto item9 = (*client)->makeWindow("b", 600, 100, 400, 300, "00ff00", "Item 9");
  auto notes = (*other)->makeWindow("c", 100, 600, 300, 200, "0000ff", "Notes");
  // Too small to be offered.
  ASSERT_TRUE((*other)->makeWindow("d", 900, 600, 199, 300, "ffffff", "Palette").has_value());
  ASSERT_TRUE(item10 && item9 && notes);

  const Outcome run = runVantorel({"--list-sources"}, (*xvfb)->displayName());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const auto printed = lines(run.out);
  ASSERT_EQ(printed.size(), 6u) << run.out;
  EXPECT_TRUE(printed[0].starts_with("display-")) << printed[0];
  EXPECT_TRUE(printed[0].ends_with("\tdisplay\tDisplay 1 (main) 1920×1080")) << printed[0];
  const std::vector<std::string> rest(printed.begin() + 1, printed.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "app-" + std::to_string((*other)->pid()) + "\tapp\tOtherApp (app)",
                      "app-" + std::to_string((*client)->pid()) + "\tapp\tVantorelTest (app)",
                      "window-" + std::to_string(*notes) + "\twindow\tOtherApp: Notes",
                      "window-" + std::to_string(*item9) + "\twindow\tVantorelTest: Item 9",
                      "window-" + std::to_string(*item10) + "\twindow\tVantorelTest: Item 10",
                  }));
}

TEST(ListSourcesTest, FailsWithThePermissionTextWithoutADisplay) {
  for (const char* display : {"", ":987"}) {
    SCOPED_TRACE(std::string("DISPLAY=") + display);
    const Outcome run = runVantorel({"--list-sources"}, display);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("vantorel: " + CaptureError::noPermission().description() + "\n"),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace vantorel::testing
