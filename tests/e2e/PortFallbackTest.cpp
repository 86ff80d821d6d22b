// The real binary without a port of its own: port 80 refused to an unprivileged user (the build
// tree's port helper holds no capability) or held by another program falls back to 8080-8089
// and says so; a configured port that fails keeps failing and names the fix.
//
// Each test runs in a network namespace of its own (so ports 80 and 8080 are free, or held by
// the test itself) and starts the program as uid nobody where a refused bind is needed: it needs
// root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/http/ListenSocket.h"
#include "platform/linux/desktop/PortHelper.h"
#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

using testing::SpawnedProcess;
using testing::TempDir;
using testing::writeAt;

constexpr uid_t kNobody = 65534;

class PortFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root: a network namespace of its own and uid nobody";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    ASSERT_EQ(::chown(folder.path().c_str(), kNobody, kNobody), 0) << std::strerror(errno);
  }

  // Writes the configuration under <folder>/<configFolder>/Vantorel/ and starts
  // `vantorel --headless` with HOME <folder>, as nobody when `unprivileged`.
  SpawnedProcess& start(const std::string& config, bool unprivileged,
                        const std::string& configFolder = ".config") {
    configFile = writeAt(folder, configFolder + "/Vantorel/config.json", config);
    for (std::filesystem::path p = configFile.parent_path(); p != folder.path();
         p = p.parent_path()) {
      EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    }
    std::vector<std::string> argv;
    if (unprivileged) {
      argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    argv.push_back(VANTOREL_BIN);
    argv.push_back("--headless");
    app = std::make_unique<SpawnedProcess>(
        argv, std::vector<std::string>{"HOME=" + folder.path().string(),
                                       "XDG_CONFIG_HOME=" + (folder.path() / configFolder).string(),
                                       "VANTOREL_LOG=stderr", "DISPLAY=", "WAYLAND_DISPLAY="});
    return *app;
  }

  // A socket another program holds on every address of `port`.
  static FileDescriptor hold(std::uint16_t port) {
    auto socket = ListenSocket::open(port);
    EXPECT_TRUE(socket) << socket.error().message();
    return socket ? std::move(*socket) : FileDescriptor();
  }

  TempDir folder;
  std::filesystem::path configFile;
  std::unique_ptr<SpawnedProcess> app;
};

TEST_F(PortFallbackTest, Port80RefusedToAUserFallsBackTo8080AndEveryAddressCarriesIt) {
  SpawnedProcess& vantorel = start(R"({"hostname": ""})", /*unprivileged=*/true);
  // The second line comes before the address.
  ASSERT_FALSE(vantorel.waitForLine("Port 80 is not available; using 8080").empty())
      << vantorel.output();
  ASSERT_EQ(vantorel.waitForServerPort(), 8080) << vantorel.output();
  // The helper was asked first; without its capability it is refused too.
  EXPECT_EQ(vantorel.linesContaining("vantorel-bind-port could not bind port 80: Permission "
                                     "denied"),
            1u)
      << vantorel.output();
  EXPECT_FALSE(vantorel.waitForLine("Join page: http://localhost:8080/join").empty())
      << vantorel.output();

  const std::string help = testing::exchange(8080, "GET /help HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(help.starts_with("HTTP/1.1 200")) << help.substr(0, 200);
  // No name is published ("hostname": ""): the help page gives the numeric address, port and all.
  std::string numeric;
  for (const std::string& line : vantorel.lines()) {
    if (line.starts_with("http://") && line.ends_with(":8080/")) numeric = line;
  }
  ASSERT_FALSE(numeric.empty()) << vantorel.output();
  EXPECT_NE(help.find(numeric + "upload/"), std::string::npos) << numeric;
  EXPECT_EQ(help.find("http://vantorel.local"), std::string::npos);
  EXPECT_EQ(vantorel.terminate(), 0) << vantorel.output();
}

TEST_F(PortFallbackTest, PortsInUseAreSkippedToTheFirstFreeFallback) {
  FileDescriptor web = hold(80);
  FileDescriptor proxy = hold(8080);
  SpawnedProcess& vantorel = start(R"({"hostname": ""})", /*unprivileged=*/false);
  ASSERT_FALSE(vantorel.waitForLine("Port 80 is not available; using 8081").empty())
      << vantorel.output();
  ASSERT_EQ(vantorel.waitForServerPort(), 8081) << vantorel.output();
  EXPECT_TRUE(testing::exchange(8081, "GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
                  .starts_with("HTTP/1.1 200"));
  EXPECT_EQ(vantorel.terminate(), 0) << vantorel.output();
}

TEST_F(PortFallbackTest, AConfigured80RefusedKeepsFailingAndNamesTheFix) {
  SpawnedProcess& vantorel = start(R"({"port": 80, "hostname": ""})", /*unprivileged=*/true);
  EXPECT_FALSE(vantorel
                   .waitForLine("Can't listen on port 80: permission denied. Set \"port\": 8080 "
                                "in ~/.config/Vantorel/config.json, or see Vantorel Help.")
                   .empty())
      << vantorel.output();
  EXPECT_FALSE(testing::RawSocket(8080).isOpen());
  EXPECT_EQ(vantorel.linesContaining("Port 80 is not available"), 0u) << vantorel.output();
  EXPECT_EQ(vantorel.terminate(), 0) << vantorel.output();
}

TEST_F(PortFallbackTest, AConfiguredPortInUseNamesTheConfigFileWhereItReallyIs) {
  FileDescriptor other = hold(8080);
  SpawnedProcess& vantorel =
      start(R"({"port": 8080, "hostname": ""})", /*unprivileged=*/false, "settings");
  EXPECT_FALSE(vantorel
                   .waitForLine("Can't listen on port 8080: address already in use. Set "
                                "\"port\": 8081 in ~/settings/Vantorel/config.json, or see "
                                "Vantorel Help.")
                   .empty())
      << vantorel.output();
  EXPECT_FALSE(testing::RawSocket(8081).isOpen());
  EXPECT_EQ(vantorel.terminate(), 0) << vantorel.output();
}

TEST_F(PortFallbackTest, TheHelperHandsOverASocketListeningOnEveryAddressOfItsPort) {
  const auto helper = std::filesystem::path(VANTOREL_BIN).parent_path() / PortHelper::kName;
  auto socket = PortHelper::bind(helper, 80);
  ASSERT_TRUE(socket) << socket.error().message();

  sockaddr_in6 local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(local.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(local.sin6_port), 80);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&local.sin6_addr));
  int listening = 0;
  length = sizeof listening;
  ASSERT_EQ(::getsockopt(socket->get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(::fcntl(socket->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Dual stack: IPv6 and IPv4 clients reach it.
  EXPECT_TRUE(testing::RawSocket(80).isOpen());
  FileDescriptor v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  loopback.sin6_port = htons(80);
  EXPECT_EQ(::connect(v6.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0)
      << std::strerror(errno);

  // The port is now held: the helper says so.
  auto second = PortHelper::bind(helper, 80);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::address_in_use);
}

}  // namespace
}  // namespace vantorel
