// A real StreamServer on a free loopback port for tests, with its broadcaster and a fixed status
// supplier. Starts in the constructor (the test fails when it cannot) and stops in the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "core/capture/FrameBroadcaster.h"
#include "core/http/StreamServer.h"

namespace vantorel::testing {

struct TestServerOptions {
  double headTimeout = 15.0;
  std::int64_t maxConnections = 256;
  std::uint16_t port = 0;
  StatusSnapshot status{false, 0, std::nullopt, 20, "1.0", "7"};
  std::optional<BrandConfig> brand;
  std::shared_ptr<UploadService> uploads;
  ConnectionLimits limits;
  // No clock by default, so responses compare byte for byte with the builders' (no Date).
  ClientConnection::WallClock wallClock = []() -> std::optional<std::int64_t> {
    return std::nullopt;
  };
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();

  std::uint16_t port() const { return port_; }
  FrameBroadcaster& broadcaster() { return *broadcaster_; }
  StreamServer& server() { return *server_; }

 private:
  std::shared_ptr<FrameBroadcaster> broadcaster_;
  std::shared_ptr<StreamServer> server_;
  std::uint16_t port_ = 0;
};

// Polls `condition` every few milliseconds until it holds or `timeout` seconds pass.
inline bool eventually(const std::function<bool()>& condition, double timeout = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vantorel::testing
