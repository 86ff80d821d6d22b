/*
 * Connects a StreamServer to a new broadcaster, starts it during construction and keeps the port
 * it reports. A failed start is recorded as a test failure without throwing, and port() then stays
 * 0.
 */
#include "tests/support/TestServer.h"

#include <gtest/gtest.h>

namespace vantorel::testing {

TestServer::TestServer(TestServerOptions options)
    : broadcaster_(std::make_shared<FrameBroadcaster>()) {
  // Copied so that the supplier below owns its value; `options` is gone once the constructor
  // returns.
  const StatusSnapshot status = options.status;
  server_ = std::make_shared<StreamServer>(
      options.port, broadcaster_, options.brand, options.uploads, "vantorel", options.headTimeout,
      options.maxConnections, [status] { return status; }, /*accessGate=*/nullptr,
      /*joinAddresses=*/StreamServer::JoinAddressProvider{}, options.limits);
  server_->setWallClock(options.wallClock);
  auto started = server_->startAndWait();
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().description());
  if (started) port_ = *started;
}

TestServer::~TestServer() { server_->stop(); }

}  // namespace vantorel::testing
