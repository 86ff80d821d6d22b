// The real `vantorel --list-sources` on a real Xvfb, and without a display.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/XTestClient.h"
#include "tests/support/XvfbServer.h"

namespace vantorel::testing {
namespace {

// Starts the built binary as a child process on a chosen display, collects its two output streams
// and its exit code, and compares them with exact expectations. One test draws windows from two X
// clients on a fresh Xvfb and checks the order and the format of the listing; the other points the
// binary at displays it can't open and checks the reason it prints. Both go through runVantorel,
// whose Outcome keeps exit code -1 unless the child exited by itself, so a failed start, a hang or
// a death by signal can't pass for a real exit code.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `arguments`, DISPLAY=`display` and (when given) XAUTHORITY=`xauthority`
// to its end (at most 30 s).
Outcome runVantorel(const std::vector<std::string>& arguments, const std::string& display,
                    const std::string& xauthority = "") {
  int out[2], err[2];
  Outcome run;
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  std::vector<std::string> argv = {VANTOREL_BIN};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::pair<std::string, std::string>> environment = {{"DISPLAY", display},
                                                                  {"VANTOREL_LOG", "stderr"}};
  if (!xauthority.empty()) environment.emplace_back("XAUTHORITY", xauthority);
  auto pid = spawnProcess(argv, environment, -1, out[1], err[1]);
  // The parent drops its copies of the write ends: a pipe reports its end only when no process
  // holds the write end, so with these open the loop below would run until its deadline.
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool outOpen = true, errOpen = true;
  // Both pipes are drained together, because a child blocked on a full stderr would never finish
  // if stdout were read to its end first.
  while (pid && (outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // A quiet 100 ms just goes round again, so the deadline is checked even while the child prints
    // nothing.
    if (poll(fds, 2, 100) <= 0) continue;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed write end can show up as POLLHUP
      // alone, and the read then returns 0, which marks the stream as closed.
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

// A final newline adds no empty element: "a\nb\n" gives two lines, so the size checked below is
// the number of lines printed.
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
  // Item 9 must be listed before Item 10, although comparing the titles character by character
  // would put "10" first.
  auto item10 = (*client)->makeWindow("a", 100, 100, 400, 300, "ff0000", "Item 10");
  auto item9 = (*client)->makeWindow("b", 600, 100, 400, 300, "00ff00", "Item 9");
  auto notes = (*other)->makeWindow("c", 100, 600, 300, 200, "0000ff", "Notes");
  // Too small to be offered.
  ASSERT_TRUE((*other)->makeWindow("d", 900, 600, 199, 300, "ffffff", "Palette").has_value());
  ASSERT_TRUE(item10 && item9 && notes);

  const Outcome run = runVantorel({"--list-sources"}, (*xvfb)->displayName());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const auto printed = lines(run.out);
  // One display, two applications and three windows; the Palette window, 199 wide, is missing.
  ASSERT_EQ(printed.size(), 6u) << run.out;
  // The display's number isn't known here, so only the text around it is checked. The other ids
  // can be built from the process and window ids.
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

// An Xauthority file with one MIT-MAGIC-COOKIE-1 entry for display `number` of this host.
void writeXauthority(const std::filesystem::path& file, const std::string& number,
                     const std::string& cookie) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // Built from single chars, so that the zero byte becomes part of the string.
  std::string entry = {'\x01', '\x00'};  // FamilyLocal (256), big-endian
  // Each field is a two-byte big-endian length followed by its bytes: the 18 characters of
  // MIT-MAGIC-COOKIE-1 are preceded by 0x00 0x12.
  for (const std::string& field :
       {std::string(host), number, std::string("MIT-MAGIC-COOKIE-1"), cookie}) {
    entry += static_cast<char>(field.size() >> 8);
    entry += static_cast<char>(field.size() & 0xFF);
    entry += field;
  }
  std::ofstream(file, std::ios::binary) << entry;
}

TEST(ListSourcesTest, FailsWithTheReasonNoScreenCanBeSeen) {
  TempDir folder;
  const auto serverAuth = folder.path() / "server";
  const std::string cookie(16, '\x5a');
  // The display number is known only once the server runs, so its own file says "0". The client's
  // file below needs the real number, because a client looks up its entry by it.
  writeXauthority(serverAuth, "0", cookie);
  auto guarded = XvfbServer::start({"-auth", serverAuth.string()});
  ASSERT_TRUE(guarded.has_value()) << guarded.error();
  const std::string display = (*guarded)->displayName();
  const auto wrongAuth = folder.path() / "wrong";
  // substr(1) drops the colon, so ":5" becomes "5". The cookie has the right length but other
  // bytes: a key is offered and refused, unlike the case with no file, where there is none to
  // offer.
  writeXauthority(wrongAuth, display.substr(1), std::string(16, '\x33'));

  struct Case {
    std::string display;
    std::string xauthority;
    std::string message;
  };
  const Case cases[] = {
      {"", "",
       "Vantorel can't see a screen: DISPLAY is not set. Start it from your desktop "
       "session."},
      {":987", "", "Vantorel can't open the display :987: no X server is running there."},
      {display, (folder.path() / "none").string(),
       "Vantorel can't open the display " + display +
           ": Authorization required, but no authorization protocol specified."},
      {display, wrongAuth.string(),
       "Vantorel can't open the display " + display + ": Invalid MIT-MAGIC-COOKIE-1 key."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DISPLAY=" + c.display + " XAUTHORITY=" + c.xauthority);
    const Outcome run = runVantorel({"--list-sources"}, c.display, c.xauthority);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    // Searched for rather than compared, since the log goes to stderr as well.
    EXPECT_NE(run.err.find("vantorel: " + c.message + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("System Settings"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace vantorel::testing
