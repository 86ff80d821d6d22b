// The room as a second host on the network sees it: the real `vantorel --headless` binary in one
// network namespace ("server") and the participants in another ("guest"), joined by a veth pair.
// The guest holds one IPv4 address, forty IPv6 addresses of one /64 (one phone's privacy
// addresses) and one address of another /64. Covers what only a real second host shows: the join
// page without the code, and the per-client limits counting an IPv6 device by its /64. Also the
// configuration falling back to its defaults (port 80, free inside the namespace) with the room
// kept closed. Needs root for the namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/pages/QRCode.h"
#include "tests/support/MdnsNetwork.h"
#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

using testing::RawSocket;
using testing::SpawnedProcess;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kServerV4 = "10.0.0.1";
constexpr const char* kGuestV4 = "10.0.0.2";
constexpr const char* kServerV6 = "fd00:a::1";
constexpr const char* kOtherDeviceV6 = "fd00:a:0:1::2";  // another /64
constexpr int kPhoneAddresses = 40;

// The phone's n-th address (0-based) in fd00:a::/64.
std::string phone(int n) { return "fd00:a::" + std::to_string(100 + n); }

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

class RoomNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0) << "these tests need root (network namespaces)";
    const std::string id = std::to_string(::getpid());
    server_ = "access-" + id + "-server";
    guest_ = "access-" + id + "-guest";
    ASSERT_TRUE(ip({"netns", "add", server_}));
    made_ = true;
    ASSERT_TRUE(ip({"netns", "add", guest_}));
    ASSERT_TRUE(ip({"-n", server_, "link", "add", "va", "type", "veth", "peer", "name", "vb",
                    "netns", guest_}));
    ASSERT_TRUE(ip({"-n", server_, "addr", "add", std::string(kServerV4) + "/24", "dev", "va"}));
    ASSERT_TRUE(
        ip({"-n", server_, "addr", "add", std::string(kServerV6) + "/64", "dev", "va", "nodad"}));
    ASSERT_TRUE(ip({"-n", guest_, "addr", "add", std::string(kGuestV4) + "/24", "dev", "vb"}));
    for (int n = 0; n < kPhoneAddresses; ++n) {
      ASSERT_TRUE(ip({"-n", guest_, "addr", "add", phone(n) + "/64", "dev", "vb", "nodad"}));
    }
    ASSERT_TRUE(ip(
        {"-n", guest_, "addr", "add", std::string(kOtherDeviceV6) + "/64", "dev", "vb", "nodad"}));
    for (const std::string& ns : {server_, guest_}) {
      ASSERT_TRUE(ip({"-n", ns, "link", "set", "lo", "up"}));
    }
    ASSERT_TRUE(ip({"-n", server_, "link", "set", "va", "up"}));
    ASSERT_TRUE(ip({"-n", guest_, "link", "set", "vb", "up"}));
    ASSERT_TRUE(ip({"-n", server_, "-6", "route", "add", "fd00:a:0:1::/64", "dev", "va"}));
  }

  void TearDown() override {
    app_.reset();
    if (made_) {
      ip({"netns", "del", server_});
      ip({"netns", "del", guest_});
    }
  }

  bool ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{kIp};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnedProcess process(argv);
    const int status = process.waitForExit();
    const bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) ADD_FAILURE() << "ip " << ::testing::PrintToString(arguments) << process.output();
    return ok;
  }

  // Starts the binary inside the server namespace with `config`; returns its port (0 when it did
  // not come up).
  std::uint16_t launch(const std::string& config, bool uploads = false) {
    testing::writeAt(home_, "Vantorel/config.json", config);
    testing::writeAt(home_, "Vantorel/preferences.json",
                     "{\"uploadFolder\": \"" + (home_.path() / "Uploads").string() + "\"}");
    std::vector<std::string> argv{kIp, "netns", "exec", server_, VANTOREL_BIN, "--headless"};
    if (uploads) argv.push_back("--uploads");
    app_ = std::make_unique<SpawnedProcess>(
        argv, std::vector<std::string>{"XDG_CONFIG_HOME=" + home_.path().string(),
                                       "HOME=" + home_.path().string(), "VANTOREL_LOG=stderr"});
    const std::string line = app_->waitForLine("Join page: http://localhost");
    std::smatch match;
    static const std::regex kJoin(R"(Join page: http://localhost(:(\d+))?/join)");
    if (!std::regex_match(line, match, kJoin)) return 0;
    return match[2].matched ? static_cast<std::uint16_t>(std::stoi(match[2].str())) : 80;
  }

  // One request from `source` in the guest namespace to `destination`; the whole answer.
  std::string fromGuest(const std::string& source, const std::string& destination,
                        std::uint16_t port, const std::string& request) {
    std::string response;
    testing::inNamespace(guest_, [&] { response = exchange(source, destination, port, request); });
    return response;
  }
  std::string fromServerHost(const std::string& source, std::uint16_t port,
                             const std::string& request) {
    std::string response;
    testing::inNamespace(server_, [&] { response = exchange(source, source, port, request); });
    return response;
  }

  static std::string exchange(const std::string& source, const std::string& destination,
                              std::uint16_t port, const std::string& request) {
    RawSocket socket(destination, port, source);
    if (!socket.isOpen()) return "(no connection from " + source + ")";
    socket.send(request);
    return socket.readAll();
  }

  static std::string postCode(const std::string& code) {
    const std::string body = "code=" + code;
    return "POST /access HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  std::string server_;
  std::string guest_;
  bool made_ = false;
  testing::TempDir home_;
  std::unique_ptr<SpawnedProcess> app_;
};

TEST_F(RoomNetworkTest, TheJoinPageShowsTheCodeOnlyOnThisMachine) {
  const std::uint16_t port = launch(R"({"port": 0, "hostname": "", "accessCode": "Room42"})");
  ASSERT_NE(port, 0) << app_->output();
  const std::string address = "http://" + std::string(kServerV4) + ":" + std::to_string(port) + "/";
  ASSERT_NE(app_->output().find("\n" + address + "\n"), std::string::npos) << app_->output();
  // The presenter's own lines keep it.
  EXPECT_NE(app_->output().find("Access code: Room42"), std::string::npos);

  for (const auto& [source, destination] :
       {std::pair<std::string, std::string>{kGuestV4, kServerV4}, {phone(0), kServerV6}}) {
    SCOPED_TRACE(source);
    const std::string join =
        fromGuest(source, destination, port, "GET /join HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(statusLine(join), "HTTP/1.1 200 OK") << join;
    EXPECT_NE(join.find("<p class=\"address\">" + address + "</p>"), std::string::npos);
    EXPECT_EQ(join.find("Room42"), std::string::npos) << join;
    EXPECT_EQ(join.find("Access code"), std::string::npos);
    EXPECT_NE(join.find(*QRCode::svg(address)), std::string::npos);
  }
  // From this machine, by loopback or by one of its own addresses: the code and its QR code.
  for (const char* source : {"127.0.0.1", kServerV4, kServerV6}) {
    SCOPED_TRACE(source);
    const std::string join = fromServerHost(source, port, "GET /join HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(join.find("Access code: Room42"), std::string::npos) << join;
    EXPECT_NE(join.find(*QRCode::svg(address + "?code=Room42")), std::string::npos);
  }
}

TEST_F(RoomNetworkTest, WrongCodesCountAnIPv6DeviceByItsSlash64) {
  const std::uint16_t port = launch(R"({"port": 0, "hostname": "", "accessCode": "Room42"})");
  ASSERT_NE(port, 0) << app_->output();
  for (int n = 0; n < kPhoneAddresses; ++n) {
    SCOPED_TRACE(phone(n));
    const std::string answer = fromGuest(phone(n), kServerV6, port, postCode("0000"));
    EXPECT_EQ(statusLine(answer), n < 10 ? "HTTP/1.1 200 OK" : "HTTP/1.1 429 Too Many Requests");
  }
  EXPECT_FALSE(app_->waitForLine("wrong access code from " + phone(0)).empty()) << app_->output();
  // Another device, by IPv6 or IPv4, is not held back.
  EXPECT_NE(
      fromGuest(kOtherDeviceV6, kServerV6, port, postCode("0000")).find("That code is not right"),
      std::string::npos);
  EXPECT_NE(fromGuest(kGuestV4, kServerV4, port, postCode("0000")).find("That code is not right"),
            std::string::npos);
}

TEST_F(RoomNetworkTest, ConnectionsCountAnIPv6DeviceByItsSlash64) {
  const std::uint16_t port = launch(R"({"port": 0, "hostname": ""})");
  ASSERT_NE(port, 0) << app_->output();
  // Eight addresses of one phone each open 32 idle connections: as many as the whole server
  // takes (256).
  std::vector<std::unique_ptr<RawSocket>> idle;
  testing::inNamespace(guest_, [&] {
    for (int n = 0; n < 8; ++n) {
      for (int i = 0; i < 32; ++i)
        idle.push_back(std::make_unique<RawSocket>(kServerV6, port, phone(n)));
    }
  });
  // The server keeps 32 of them for the whole /64 and closes the rest.
  const auto closedByServer = [&] {
    std::size_t closed = 0;
    for (const auto& socket : idle) {
      if (!socket->isOpen()) {
        ++closed;
        continue;
      }
      char byte = 0;
      const ssize_t got = ::recv(socket->fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (got == 0) ++closed;
    }
    return closed;
  };
  EXPECT_TRUE(testing::eventually([&] { return closedByServer() >= 256 - 32; }, 8.0))
      << closedByServer() << " closed";
  // A ninth client, another device, is served at once.
  const std::string status =
      fromGuest(kOtherDeviceV6, kServerV6, port, "GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusLine(status), "HTTP/1.1 200 OK") << status;
  EXPECT_EQ(
      statusLine(fromGuest(kGuestV4, kServerV4, port, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n")),
      "HTTP/1.1 200 OK");
}

TEST_F(RoomNetworkTest, UploadsCountAnIPv6DeviceByItsSlash64) {
  const std::uint16_t port = launch(R"({"port": 0, "hostname": ""})", true);
  ASSERT_NE(port, 0) << app_->output();
  const auto head = [](int n) {
    return "PUT /upload/Phone/p" + std::to_string(n) +
           ".jpg HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n";
  };
  std::vector<std::unique_ptr<RawSocket>> uploads;
  std::vector<std::string> answers;
  testing::inNamespace(guest_, [&] {
    // Five uploads from five addresses of one phone, then one from another device.
    for (int n = 0; n < 5; ++n) {
      uploads.push_back(std::make_unique<RawSocket>(kServerV6, port, phone(n)));
      uploads.back()->send(head(n));
      answers.push_back(uploads.back()->readUntil("\r\n\r\n"));
    }
    RawSocket other(kServerV6, port, kOtherDeviceV6);
    other.send(head(9));
    answers.push_back(other.readUntil("\r\n\r\n"));
  });
  ASSERT_EQ(answers.size(), 6u);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(statusLine(answers[n]), "HTTP/1.1 100 Continue") << n;
  EXPECT_EQ(statusLine(answers[4]), "HTTP/1.1 503 Service Unavailable") << answers[4];
  EXPECT_NE(answers[4].find("\r\nRetry-After: 5\r\n"), std::string::npos) << answers[4];
  EXPECT_EQ(statusLine(answers[5]), "HTTP/1.1 100 Continue") << answers[5];
}

// A wrong type in another key makes the file fall back to the defaults (port 80, free inside the
// namespace), but a file that names an access code never opens the room.
TEST_F(RoomNetworkTest, AConfigurationErrorNeverOpensTheRoom) {
  struct Case {
    const char* config;
    const char* code;  // the code line's pattern
  };
  const Case cases[] = {
      {R"({"fps": "20", "accessCode": "Room42"})", "Access code: Room42"},
      {R"({"fps": "20", "accessCode": "no!"})", "Access code: [0-9]{6}"},
      {R"({"brand": 3, "accessCode": 1234})", "Access code: [0-9]{6}"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.config);
    ASSERT_EQ(launch(testCase.config), 80) << app_->output();
    std::string codeLine;
    for (const std::string& line : app_->lines()) {
      if (line.starts_with("Access code: ")) codeLine = line;
    }
    EXPECT_TRUE(std::regex_match(codeLine, std::regex(testCase.code))) << app_->output();
    EXPECT_NE(
        app_->output().find("; using the defaults, and the room stays locked with its access code"),
        std::string::npos)
        << app_->output();
    EXPECT_EQ(
        statusLine(fromGuest(kGuestV4, kServerV4, 80, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n")),
        "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(app_->terminate(), 0);
  }
}

}  // namespace
}  // namespace vantorel
