// The coordinator's server start: the address, the status supplier, the failure text.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "Vantorel/AppModel.h"
#include "core/http/HTTPResponse.h"
#include "tests/support/FakeCaptureService.h"
#include "tests/support/FakeDnsSdClient.h"
#include "tests/support/FakePathMonitor.h"
#include "tests/support/FakePreferences.h"
#include "tests/support/FakeShell.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PortBlocker.h"
#include "tests/support/RawSocket.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

using testing::eventually;
using testing::FakePreferences;
using testing::LogCapture;
using testing::TempDir;
using testing::writeAt;

// create() returns while the server may still be starting, so a test calls awaitStart() before it
// looks at the outcome, and reads the model on the main queue. The model is given no network
// addresses, which makes its URLs use localhost. A test whose server starts stops it itself.
class AppModelServerTest : public ::testing::Test {
 protected:
  std::filesystem::path configPath() const { return folder.path() / "Vantorel" / "config.json"; }

  // An empty opener leaves the model with its own way of opening the port; the tests of the
  // fallback pass fakeOpener() so that the outcome does not depend on which ports this machine has
  // free.
  std::shared_ptr<AppModel> create(const std::string& config,
                                   ListenSocket::Opener openListenSocket = {}) {
    writeAt(folder, "Vantorel/config.json", config);
    AppModel::Environment env;
    env.main = main;
    env.preferences = std::make_shared<FakePreferences>();
    env.configPath = folder.path() / "Vantorel" / "config.json";
    env.picturesFolder = folder.path() / "Pictures";
    env.captureService = std::make_shared<testing::FakeCaptureService>();
    env.dnsSd = std::make_shared<testing::FakeDnsSdClient>();
    env.pathMonitor = std::make_shared<testing::FakePathMonitor>();
    env.interfaces = [] { return std::vector<LocalAddresses::Entry>{}; };
    env.openListenSocket = std::move(openListenSocket);
    env.shell = shell;
    std::shared_ptr<AppModel> model;
    main->sync([&] { model = AppModel::create(env); });
    return model;
  }

  // Waits until the start has ended one way or the other.
  void awaitStart(const std::shared_ptr<AppModel>& model) {
    // The model's state belongs to the main queue, so both values are read in one turn there. A
    // URL means the server listens, an error that the start gave up; neither is set while it is
    // still trying.
    ASSERT_TRUE(eventually([&] {
      bool ended = false;
      main->sync([&] { ended = model->serverURL() || model->serverError(); });
      return ended;
    }));
  }

  // An opener that refuses the ports in `refused` with their errors and opens a real socket on a
  // free port for any other, recording every port asked for.
  ListenSocket::Opener fakeOpener(std::map<std::uint16_t, std::errc> refused) {
    // The table is captured by value, since the opener outlives the caller's map. Ports are
    // recorded under the lock because the opener runs away from the test's thread, and before the
    // lookup, so refused ports count as asked.
    return [this, refused](std::uint16_t port) -> Result<FileDescriptor, std::error_code> {
      {
        std::lock_guard guard(askedLock);
        asked.push_back(port);
      }
      if (auto it = refused.find(port); it != refused.end()) {
        return failure(std::make_error_code(it->second));
      }
      // The socket's real port is not tied to the one asked for, so a test must compare against
      // boundPort() and not against 8081, say.
      return ListenSocket::open(0);
    };
  }
  std::vector<std::uint16_t> askedPorts() {
    std::lock_guard guard(askedLock);
    return asked;
  }

  std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("com.kelvaro.vantorel.main");
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::mutex askedLock;
  std::vector<std::uint16_t> asked;
  TempDir folder;
  LogCapture logs;
};

TEST_F(AppModelServerTest, ListensAndServesTheStatusOfTheSharingFlag) {
  auto model = create(R"({"port": 0, "fps": 12})");
  awaitStart(model);
  std::uint16_t port = 0;
  main->sync([&] {
    ASSERT_TRUE(model->server());
    EXPECT_EQ(model->serverError(), std::nullopt);
    port = model->boundPort();
    EXPECT_NE(port, 0);
    EXPECT_EQ(model->serverURL(), "http://localhost:" + std::to_string(port) + "/");
  });

  // Without sharing the body has no "source" member; once the flag is set, it appears between
  // "viewers" and "fps". The value 12 comes from the configuration.
  const std::string prefix = "{\"sharing\":false,\"viewers\":0,\"fps\":12,\"version\":\"" +
                             AppModel::appVersion() + "\",\"build\":\"" + AppModel::appBuild() +
                             "\"}";
  {
    // The application's server has the system clock: the response is the builder's, dated.
    const std::string response = testing::exchange(port, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\nDate: ")) << response;
    // The date goes in right after the status line and its value cannot be predicted, so the text
    // on both sides of it is checked. "HTTP/1.1 200 OK" and its line end are 17 characters;
    // substr(17) drops them and leaves the builder's headers and body.
    EXPECT_TRUE(response.ends_with(
        " GMT\r\n" + toString(HTTPResponse::json(std::string_view(prefix))).substr(17)))
        << response;
  }

  model->sharingFlag()->set(true, "Display 1");
  const std::string sharing =
      "{\"sharing\":true,\"viewers\":0,\"source\":\"Display 1\",\"fps\":12,"
      "\"version\":\"" +
      AppModel::appVersion() + "\",\"build\":\"" + AppModel::appBuild() + "\"}";
  {
    // The application's server has the system clock: the response is the builder's, dated.
    const std::string response = testing::exchange(port, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\nDate: ")) << response;
    EXPECT_TRUE(response.ends_with(
        " GMT\r\n" + toString(HTTPResponse::json(std::string_view(sharing))).substr(17)))
        << response;
  }
  main->sync([&] { model->server()->stop(); });
}

TEST_F(AppModelServerTest, AConfiguredPortInUseBecomesTheServerErrorWithItsFix) {
  // Another program holds the port.
  testing::PortBlocker blocker;
  ASSERT_NE(blocker.port(), 0);
  const std::string port = blocker.portText();

  auto model = create(R"({"port": )" + port + "}");
  awaitStart(model);
  main->sync([&] {
    EXPECT_EQ(model->serverError(), "Can't listen on port " + port +
                                        ": address already in use. Set \"port\": 8080 in " +
                                        configPath().string() + ", or see Vantorel Help.");
    EXPECT_EQ(model->serverNotice(), std::nullopt);
    EXPECT_EQ(model->serverURL(), std::nullopt);
    EXPECT_EQ(model->server(), nullptr);
    // With no server boundPort() reads 80, even though another port was configured.
    EXPECT_EQ(model->boundPort(), 80);
  });
  EXPECT_TRUE(logs.contains("app", LogLevel::error,
                            "server start failed on port " + port + ": Address already in use"));
}

constexpr auto kRefused = std::errc::permission_denied;
constexpr auto kTaken = std::errc::address_in_use;

// "{}" names no port, which permits the fallback. Port 80 is denied, 8080 is taken and 8081 opens,
// so three ports are asked for in that order and the search stops at the first success.
TEST_F(AppModelServerTest, WithoutAPortARefused80FallsBackToTheFirstFreePortAndSaysSo) {
  auto model = create("{}", fakeOpener({{80, kRefused}, {8080, kTaken}}));
  awaitStart(model);
  EXPECT_EQ(askedPorts(), (std::vector<std::uint16_t>{80, 8080, 8081}));
  main->sync([&] {
    ASSERT_TRUE(model->server());
    const std::string port = std::to_string(model->boundPort());
    EXPECT_EQ(model->serverError(), std::nullopt);
    // The notice names the bound port, which here is the free one from the opener, not 8081.
    EXPECT_EQ(model->serverNotice(), "Port 80 is not available; using " + port);
    EXPECT_EQ(model->serverURL(), "http://localhost:" + port + "/");
    EXPECT_EQ(model->helpURL(), "http://localhost:" + port + "/help");
    EXPECT_EQ(model->joinPageURL(), "http://localhost:" + port + "/join");
    model->server()->stop();
  });
  EXPECT_TRUE(logs.contains("app", LogLevel::notice,
                            "port 80 is not available (Permission denied); trying port 8080"));
  EXPECT_TRUE(logs.contains("app", LogLevel::notice,
                            "port 8080 is not available (Address already in use); trying port "
                            "8081"));
}

TEST_F(AppModelServerTest, WithoutAPortAFree80IsUsedWithNoNotice) {
  auto model = create("{}", fakeOpener({}));
  awaitStart(model);
  EXPECT_EQ(askedPorts(), (std::vector<std::uint16_t>{80}));
  main->sync([&] {
    ASSERT_TRUE(model->server());
    // The notice depends on a refusal, not on the number bound: the opener's socket sits on a free
    // port of the system's choice and there is still no notice.
    EXPECT_EQ(model->serverNotice(), std::nullopt);
    model->server()->stop();
  });
}

// The refusal of 80 is the same as in the fallback test, but here the port is written in the
// configuration. That alone ends the search after one attempt, although 80 is also the first port
// tried by default.
TEST_F(AppModelServerTest, AConfiguredPortIsNeverReplaced) {
  auto model = create(R"({"port": 80})", fakeOpener({{80, kRefused}}));
  awaitStart(model);
  EXPECT_EQ(askedPorts(), (std::vector<std::uint16_t>{80}));
  main->sync([&] {
    EXPECT_EQ(model->server(), nullptr);
    EXPECT_EQ(model->serverURL(), std::nullopt);
    EXPECT_EQ(model->serverNotice(), std::nullopt);
    EXPECT_EQ(model->serverError(),
              "Can't listen on port 80: permission denied. Set \"port\": 8080 in " +
                  configPath().string() + ", or see Vantorel Help.");
  });
  EXPECT_TRUE(
      logs.contains("app", LogLevel::error, "server start failed on port 80: Permission denied"));
}

TEST_F(AppModelServerTest, WhenEveryFallbackIsTakenTheErrorSaysSo) {
  std::map<std::uint16_t, std::errc> refused{{80, kRefused}};
  // Ten ports, both ends included; with 80 before them that makes the 11 attempts expected below.
  for (std::uint16_t port = 8080; port <= 8089; ++port) refused[port] = kTaken;
  auto model = create("{}", fakeOpener(refused));
  awaitStart(model);
  EXPECT_EQ(askedPorts().size(), 11u);
  main->sync([&] {
    EXPECT_EQ(model->server(), nullptr);
    EXPECT_EQ(model->serverError(),
              "Can't listen on port 80: permission denied, and ports 8080 to 8089 are in use. Set "
              "\"port\" to a free port in " +
                  configPath().string() + ", or see Vantorel Help.");
  });
}

// Being out of descriptors is neither a denied nor a taken port, so no other port is tried. The
// check covers the beginning of the text alone.
TEST_F(AppModelServerTest, AnotherFailureOn80EndsTheStartThere) {
  auto model = create("{}", fakeOpener({{80, std::errc::too_many_files_open}}));
  awaitStart(model);
  EXPECT_EQ(askedPorts(), (std::vector<std::uint16_t>{80}));
  main->sync([&] {
    ASSERT_TRUE(model->serverError());
    EXPECT_TRUE(model->serverError()->starts_with("Can't listen on port 80: too many open files."))
        << *model->serverError();
  });
}

TEST_F(AppModelServerTest, HelpOfAServerThatFailedOpensACopyInATemporaryFile) {
  auto model = create(R"({"port": 80, "hostname": "studio", "brand": {"name": "Acme",
                          "image": "/nonexistent/logo.png"}})",
                      fakeOpener({{80, kRefused}}));
  awaitStart(model);
  main->sync([&] { model->openHelp(); });
  const std::vector<std::string> opened = shell->opened();
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_TRUE(opened[0].starts_with("file:///")) << opened[0];
  const std::filesystem::path copy = opened[0].substr(std::string_view("file://").size());
  std::ifstream file(copy);
  std::stringstream page;
  page << file.rdbuf();
  EXPECT_NE(page.str().find("<title>Acme Help</title>"), std::string::npos);
  // The link has no port number because 80 is the default for http.
  EXPECT_NE(page.str().find("http://studio.local/"), std::string::npos);
  // Nothing serves the logo, so the header names the brand instead.
  EXPECT_EQ(page.str().find("/brand/image"), std::string::npos);

  // A second opening rewrites the same file.
  main->sync([&] { model->openHelp(); });
  EXPECT_EQ(shell->opened(), (std::vector<std::string>{opened[0], opened[0]}));
  std::filesystem::remove(copy);
}

TEST_F(AppModelServerTest, HelpWhileTheServerStillStartsOpensNothing) {
  std::promise<void> release;
  // A shared_future can be copied along with the lambda that captures it; a plain future could
  // only be moved.
  std::shared_future<void> released = release.get_future().share();
  auto model = create("{}", [released](std::uint16_t) -> Result<FileDescriptor, std::error_code> {
    released.wait();
    return ListenSocket::open(0);
  });
  // The opener is blocked here, so there is neither a URL nor an error yet. That this call returns
  // shows that opening the port does not hold the main queue.
  main->sync([&] { model->openHelp(); });
  EXPECT_TRUE(shell->opened().empty());
  // Must come before awaitStart(), which would otherwise time out with the opener still waiting.
  release.set_value();
  awaitStart(model);
  main->sync([&] {
    model->openHelp();
    model->server()->stop();
  });
  // One entry means the early request was dropped, not kept and carried out later; the second
  // request opened the served page.
  EXPECT_EQ(shell->opened().size(), 1u);
  EXPECT_TRUE(shell->opened()[0].ends_with("/help"));
}

}  // namespace
}  // namespace vantorel
