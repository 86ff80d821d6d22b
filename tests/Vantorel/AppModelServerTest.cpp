// The coordinator's server start: the address, the status supplier, the failure text.
#include <gtest/gtest.h>

#include "Vantorel/AppModel.h"
#include "core/http/HTTPResponse.h"
#include "tests/support/FakeCaptureService.h"
#include "tests/support/FakeDnsSdClient.h"
#include "tests/support/FakePathMonitor.h"
#include "tests/support/FakePreferences.h"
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

class AppModelServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppModel> create(const std::string& config) {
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
    std::shared_ptr<AppModel> model;
    main->sync([&] { model = AppModel::create(env); });
    return model;
  }

  // Waits until the start has ended one way or the other.
  void awaitStart(const std::shared_ptr<AppModel>& model) {
    ASSERT_TRUE(eventually([&] {
      bool ended = false;
      main->sync([&] { ended = model->serverURL() || model->serverError(); });
      return ended;
    }));
  }

  std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("com.kelvaro.vantorel.main");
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

  const std::string prefix = "{\"sharing\":false,\"viewers\":0,\"fps\":12,\"version\":\"" +
                             AppModel::appVersion() + "\",\"build\":\"" + AppModel::appBuild() +
                             "\"}";
  {
    // The application's server has the system clock: the response is the builder's, dated.
    const std::string response = testing::exchange(port, "GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\nDate: ")) << response;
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

TEST_F(AppModelServerTest, APortInUseBecomesTheServerErrorAndTheLogLine) {
  // Another program holds the port.
  testing::PortBlocker blocker;
  ASSERT_NE(blocker.port(), 0);
  const std::string port = blocker.portText();

  auto model = create(R"({"port": )" + port + "}");
  awaitStart(model);
  main->sync([&] {
    EXPECT_EQ(model->serverError(), "Can't listen on port " + port + ": Address already in use");
    EXPECT_EQ(model->serverURL(), std::nullopt);
    EXPECT_EQ(model->server(), nullptr);
    EXPECT_EQ(model->boundPort(), 80);
  });
  EXPECT_TRUE(logs.contains("app", LogLevel::error,
                            "server start failed on port " + port + ": Address already in use"));
}

}  // namespace
}  // namespace vantorel
