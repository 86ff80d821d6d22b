// The real `vantorel --headless` binary serving on a real port, with a configuration in a
// temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Vantorel/AppModel.h"
#include "core/http/HTTPResponse.h"
#include "core/pages/ViewerPage.h"
#include "tests/support/PortBlocker.h"
#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

using testing::SpawnedProcess;
using testing::TempDir;
using testing::writeAt;

// The complete response, compared byte for byte, so a new or reordered header breaks it.
// Content-Length 10 is "Not found" plus its newline; there is no Date line because undated()
// removes it first.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "10\r\nCache-Control: no-cache\r\nConnection: close\r\nX-Content-Type-Options: "
    "nosniff\r\nX-Frame-Options: DENY\r\n\r\nNot found\n";

// Fixture whose launch() hands the process to the test instead of a port, because one test expects
// the server not to start listening. Tests that need the port ask the process for it.
class HeadlessServerTest : public ::testing::Test {
 protected:
  // Writes the configuration first and returns without waiting for the server to come up. The
  // caller's local pointer is destroyed before `home`, so the process ends before its directory
  // goes.
  std::unique_ptr<SpawnedProcess> launch(const std::string& config) {
    writeAt(home, "Vantorel/config.json", config);
    return std::make_unique<SpawnedProcess>(
        std::vector<std::string>{VANTOREL_BIN, "--headless"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + home.path().string(), "VANTOREL_LOG=stderr"});
  }

  TempDir home;
};

// `response` without the Date line the server's clock adds after the status line (the rest is
// the builders' bytes); unchanged when it has none.
std::string undated(std::string response) {
  const std::size_t line = response.find("\r\nDate: ");
  const std::size_t statusEnd = response.find("\r\n");
  // Only a Date that directly follows the status line counts, so the same text in a later header
  // or in the body is left alone.
  if (line == std::string::npos || line != statusEnd) return response;
  // Erases the Date line together with its own "\r\n". In "HTTP/1.1 200 OK\r\nDate: X\r\n", `line`
  // is 15 and the next "\r\n" is at 24, so 24 - 15 = 9 characters go from index 17: seven of text
  // and two of line end.
  response.erase(line + 2, response.find("\r\n", line + 2) - line);
  return response;
}

TEST_F(HeadlessServerTest, ServesTheViewerPageTheStatusAndNotFound) {
  auto app = launch(R"({"port": 0, "fps": 15})");
  const std::uint16_t port = app->waitForServerPort();
  ASSERT_NE(port, 0) << app->output();

  EXPECT_EQ(undated(testing::exchange(port, "GET / HTTP/1.1\r\nHost: t\r\n\r\n")),
            toString(HTTPResponse::html(ViewerPage::html(std::nullopt))));
  // The whole body is compared, so the order of the fields matters too. The 15 comes from the
  // configuration above, which proves that the file was read.
  const std::string status = "{\"sharing\":false,\"viewers\":0,\"fps\":15,\"version\":\"" +
                             AppModel::appVersion() + "\",\"build\":\"" + AppModel::appBuild() +
                             "\"}";
  EXPECT_EQ(testing::curl("http://127.0.0.1:" + std::to_string(port) + "/status"), status);
  EXPECT_EQ(undated(testing::exchange(port, "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n")), kNotFound);
  EXPECT_TRUE(app->isRunning());
}

TEST_F(HeadlessServerTest, APortTakenByAnotherProgramIsReportedAndTheAppKeepsRunning) {
  // Holds its port until the test ends, so the server's attempt to listen on it has to fail.
  testing::PortBlocker blocker;
  ASSERT_NE(blocker.port(), 0);
  const std::string port = blocker.portText();

  auto app = launch(R"({"port": )" + port + "}");
  // The configured port is never replaced; the line names the fix.
  const std::string line = app->waitForLine("Can't listen on port");
  // Only the start and the end of the message are fixed, since the temporary directory's path
  // stands between them; the "/" shows that the path is absolute.
  EXPECT_TRUE(line.starts_with("Can't listen on port " + port +
                               ": address already in use. Set \"port\": 8080 in /"))
      << app->output();
  EXPECT_TRUE(line.ends_with("/Vantorel/config.json, or see Vantorel Help.")) << app->output();
  EXPECT_NE(app->waitForLine("server start failed on port " + port + ": Address already in use"),
            "")
      << app->output();
  // The messages could also come from a process about to exit, so the test gives it time to do so
  // before checking that it still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(app->isRunning());
  EXPECT_EQ(app->terminate(), 0);
}

TEST_F(HeadlessServerTest, OnPort80TheJoinPageAddressHasNoPort) {
  // Port 80 in a network namespace of the test's own, where nothing else listens.
  writeAt(home, "Vantorel/config.json", R"({"port": 80, "hostname": ""})");
  // A new network namespace starts with its loopback interface down, so the shell brings it up
  // first. VANTOREL_BIN becomes the shell's $0, and exec puts the binary in the shell's place so
  // that terminate() reaches it and sees its exit code. The system must allow the test to create
  // namespaces.
  SpawnedProcess app({"/usr/bin/unshare", "--net", "/bin/sh", "-c",
                      "ip link set lo up && exec \"$0\" --headless", VANTOREL_BIN},
                     {"XDG_CONFIG_HOME=" + home.path().string(), "VANTOREL_LOG=stderr"});
  // Compared as a whole line, so a ":80" after the host would fail.
  EXPECT_EQ(app.waitForLine("Join page: "), "Join page: http://localhost/join") << app.output();
  EXPECT_EQ(app.terminate(), 0);
}

TEST_F(HeadlessServerTest, WithoutAPublishedNameTheHelpPageGivesTheNumericAddress) {
  auto app = launch(R"({"port": 0, "hostname": ""})");
  const std::uint16_t port = app->waitForServerPort();
  ASSERT_NE(port, 0) << app->output();
  std::string numeric;  // the server's copy line: the machine's address, else localhost
  for (const std::string& line : app->lines()) {
    // The trailing ":port/" keeps out other addresses, such as one that ends in "/join".
    if (line.starts_with("http://") && line.ends_with(":" + std::to_string(port) + "/")) {
      numeric = line;
    }
  }
  ASSERT_FALSE(numeric.empty()) << app->output();
  const std::string help = testing::curl("http://127.0.0.1:" + std::to_string(port) + "/help");
  EXPECT_NE(help.find("<code>" + numeric + "</code>"), std::string::npos) << numeric;
  EXPECT_NE(help.find("<code>" + numeric + "upload/</code>"), std::string::npos);
  EXPECT_EQ(help.find("<code>http://vantorel.local"), std::string::npos);
}

}  // namespace
}  // namespace vantorel
