/*
 * Checks how the order of network interfaces becomes a wired or wireless state and when changes to
 * it are called back. A table covers the pure rule; the fixture then feeds paths through a fake
 * path monitor and records every callback under a mutex. Reported paths may be handled later, so
 * tests wait for a delivery or callback count before they compare.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/presence/LinkMonitor.h"
#include "tests/support/FakePathMonitor.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

using Type = PathMonitor::InterfaceType;
using Path = PathMonitor::Path;

TEST(LinkMonitorTest, WiredExactlyWhenTheFirstInterfaceIsWiredEthernet) {
  struct Case {
    const char* name;
    std::vector<Type> types;
    bool wired;
  };
  // Only the first entry counts: Wi-Fi followed by Ethernet is not wired, and an empty list is not
  // wired either.
  const Case cases[] = {
      {"ethernet, wifi", {Type::wiredEthernet, Type::wifi}, true},
      {"ethernet", {Type::wiredEthernet}, true},
      {"wifi, ethernet", {Type::wifi, Type::wiredEthernet}, false},
      {"none", {}, false},
      {"cellular", {Type::cellular}, false},
      {"loopback", {Type::loopback}, false},
      {"other, ethernet", {Type::other, Type::wiredEthernet}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinkMonitor::isWired(c.types), c.wired);
  }
}

class LinkMonitorFixture : public ::testing::Test {
 protected:
  std::shared_ptr<LinkMonitor> start(Path initial) {
    paths = std::make_shared<testing::FakePathMonitor>(std::move(initial));
    // The callback holds a bare pointer to the fixture. Each test keeps its monitor in a local
    // variable, which is released before the fixture's members are destroyed.
    return LinkMonitor::create(paths, [this](bool wired) {
      std::lock_guard guard(lock);
      calls.push_back(wired);
    });
  }
  // Returns a copy made under the lock, so a test can compare it while further callbacks arrive.
  std::vector<bool> callbacks() {
    std::lock_guard guard(lock);
    return calls;
  }

  std::shared_ptr<testing::FakePathMonitor> paths;
  std::mutex lock;
  std::vector<bool> calls;  // guarded by lock
};

const Path kWifi{{{"wlan0", Type::wifi}}};
const Path kWired{{{"eth0", Type::wiredEthernet}, {"wlan0", Type::wifi}}};

TEST_F(LinkMonitorFixture, TheFirstWirelessPathCallsNothingAndIsAlreadyApplied) {
  auto monitor = start(kWifi);
  EXPECT_FALSE(monitor->isWired());
  EXPECT_EQ(monitor->preferredInterface(), "wlan0");
  // The initial path counts as one delivery, so the totals in the other tests start from 1.
  EXPECT_EQ(paths->deliveries(), 1);
  EXPECT_TRUE(callbacks().empty());
}

TEST_F(LinkMonitorFixture, TheFirstWiredPathCallsBackBeforeCreateReturns) {
  auto monitor = start(kWired);
  EXPECT_TRUE(monitor->isWired());
  EXPECT_EQ(monitor->preferredInterface(), "eth0");
  // There is no wait before this comparison, so the callback must have run inside create.
  EXPECT_EQ(callbacks(), std::vector<bool>{true});
}

TEST_F(LinkMonitorFixture, CallsBackOncePerChange) {
  auto monitor = start(kWifi);
  paths->report(kWired);
  paths->report(kWired);  // still wired: no call
  // Three deliveries are the initial path and both reports. Waiting for them keeps the repeated
  // wired path from being skipped over before the empty one arrives; a second call for it would
  // show as an extra true below.
  ASSERT_TRUE(testing::eventually([&] { return paths->deliveries() == 3; }));
  paths->report(Path{});
  ASSERT_TRUE(testing::eventually([&] { return callbacks().size() == 2; }));
  EXPECT_EQ(callbacks(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(monitor->isWired());
  EXPECT_EQ(monitor->preferredInterface(), std::nullopt);
}

TEST_F(LinkMonitorFixture, ReleasingTheMonitorCancelsThePathMonitor) {
  auto monitor = start(kWifi);
  monitor.reset();
  // This report comes after the release, so a count still at 1 shows that it was not delivered.
  paths->report(kWired);
  EXPECT_EQ(paths->deliveries(), 1);
  EXPECT_TRUE(callbacks().empty());
}

}  // namespace
}  // namespace vantorel
