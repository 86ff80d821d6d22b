// The real `vantorel --headless --share` in a network namespace on a real Xvfb, while the test
// adds and removes the namespace's default route over its veth: the link monitor's answer in the
// stream line and one callback per change.
#include <gtest/gtest.h>

#include "tests/support/MdnsNetwork.h"
#include "tests/support/TestFiles.h"
#include "tests/support/XvfbServer.h"

namespace vantorel {
namespace {

TEST(LinkMonitorNamespaceTest, ADefaultRouteOverTheVethIsWiredUntilItIsRemoved) {
  auto created = testing::MdnsNetwork::create();
  ASSERT_TRUE(created.has_value()) << created.error();
  auto& net = **created;
  auto xvfb = testing::XvfbServer::start({}, "640x480x24");
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  testing::TempDir home;
  testing::writeAt(home, "Vantorel/config.json", R"({"port": 0, "hostname": ""})");

  auto app = net.runInA({VANTOREL_BIN, "--headless", "--share"},
                        {"DISPLAY=" + (*xvfb)->displayName(),
                         "XDG_CONFIG_HOME=" + home.path().string(), "VANTOREL_LOG=stderr"});
  ASSERT_FALSE(app->waitForLine("Wi-Fi \u00b7 ", 30).empty()) << app->output();

  const std::string A = net.namespaceA();
  const std::string gateway = net.addressA(2);
  ASSERT_TRUE(net.ip({"-n", A, "route", "add", "default", "via", gateway, "dev", "va"}));
  // The stream line changes first, then the handler logs.
  EXPECT_FALSE(app->waitForLine("Ethernet \u00b7 ").empty()) << app->output();
  EXPECT_FALSE(app->waitForLine("network path is now wired").empty()) << app->output();

  // A second default route over the same link changes nothing.
  ASSERT_TRUE(
      net.ip({"-n", A, "route", "add", "default", "via", gateway, "dev", "va", "metric", "200"}));
  ASSERT_TRUE(
      net.ip({"-n", A, "route", "del", "default", "via", gateway, "dev", "va", "metric", "200"}));
  ASSERT_TRUE(net.ip({"-n", A, "route", "del", "default", "via", gateway, "dev", "va"}));
  EXPECT_FALSE(app->waitForLine("Wi-Fi \u00b7 ").empty()) << app->output();
  EXPECT_FALSE(app->waitForLine("network path is now Wi-Fi").empty()) << app->output();

  app->waitForExit(0.3);  // reads what else comes meanwhile
  EXPECT_EQ(app->linesContaining("network path is now wired"), 1u) << app->output();
  EXPECT_EQ(app->linesContaining("network path is now Wi-Fi"), 1u) << app->output();
  EXPECT_TRUE(app->isRunning());
}

}  // namespace
}  // namespace vantorel
