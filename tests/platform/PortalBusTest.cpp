#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/linux/portal/PortalBus.h"

namespace vantorel {
namespace {

// The threads of this process named like the bus thread.
int busThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "vantorel-portal";
  }
  return count;
}

// Handlers hold the bus; when the one that ran last held the last reference, the bus ends from
// its own thread, which must neither abort (a thread cannot join itself) nor stay behind.
TEST(PortalBusTest, TheLastOwnerMayLetGoInsideAHandler) {
  auto bus = PortalBus::make();
  // The thread names itself once it runs.
  for (int i = 0; i < 500 && busThreads() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(busThreads(), 1);
  std::promise<void> ran;
  bus->post([held = bus, &ran] { ran.set_value(); });
  std::weak_ptr<PortalBus> weak = bus;
  bus.reset();
  ran.get_future().wait();
  for (int i = 0; i < 500 && (busThreads() > 0 || !weak.expired()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(busThreads(), 0);
}

}  // namespace
}  // namespace vantorel
