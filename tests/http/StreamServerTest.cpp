// The listener on a real loopback port: port choice, restart after a failed bind, the connection
// cap, stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "core/http/StreamServer.h"
#include "core/uploads/UploadController.h"
#include "core/uploads/UploadEndpoint.h"
#include "core/uploads/UploadStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PortBlocker.h"
#include "tests/support/RawSocket.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

using testing::eventually;
using testing::LogCapture;
using testing::PortBlocker;
using testing::RawSocket;
using testing::TestServer;

// A complete request for a path without a route. The 404 proves that the listener accepts, parses
// and answers, and needs no frames or uploads.
constexpr std::string_view kGetNope = "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n";

// Builds a server without starting it, for the tests that need control over the first start.
// Whoever starts it also has to stop it.
std::shared_ptr<StreamServer> makeServer(std::uint16_t port) {
  return std::make_shared<StreamServer>(port, std::make_shared<FrameBroadcaster>(), std::nullopt,
                                        nullptr, "vantorel", 15.0, 256,
                                        [] { return StatusSnapshot{}; });
}

// Port 0 asks the system for a free port, so the real number is known only after the bind and has
// to be read back.
TEST(StreamServerTest, PortZeroBindsAFreePortAndASecondStartLeavesItRunning) {
  LogCapture logs;
  TestServer server;
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.server().listeningPort(), server.port());
  EXPECT_TRUE(logs.contains("server", LogLevel::notice,
                            "listening on port " + std::to_string(server.port())));

  // The second start must report an error and leave the first listener alone, which the request
  // below confirms.
  auto again = server.server().startAndWait();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, StreamServerError::Kind::alreadyRunning);
  EXPECT_TRUE(testing::exchange(server.port(), kGetNope).starts_with("HTTP/1.1 404 Not Found"));
}

// A failed bind must leave the object reusable: no port reported, and a later start on the same
// instance works.
TEST(StreamServerTest, APortInUseFailsWithTheSystemsTextAndTheServerCanStartLater) {
  LogCapture logs;
  // Holds the port for the first half of the test, so the bind is certain to fail.
  PortBlocker blocker;
  auto server = makeServer(blocker.port());

  auto failed = server->startAndWait();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StreamServerError::Kind::bindFailed);
  EXPECT_EQ(failed.error().description(), "Address already in use");
  EXPECT_TRUE(logs.contains("server", LogLevel::error, "listener failed: Address already in use"));
  EXPECT_EQ(server->listeningPort(), std::nullopt);

  // Only now is the port free; the second start uses the same server object and the same number.
  blocker.release();
  auto started = server->startAndWait();
  ASSERT_TRUE(started.has_value()) << started.error().description();
  EXPECT_EQ(*started, blocker.port());
  EXPECT_TRUE(testing::exchange(*started, kGetNope).starts_with("HTTP/1.1 404 Not Found"));
  server->stop();
}

TEST(StreamServerTest, ConnectionsOverTheCapAreClosedWithoutABByte) {
  LogCapture logs;
  // The two held connections send nothing until the end: no head deadline may close them first.
  TestServer server({.headTimeout = 600.0, .maxConnections = 2});
  RawSocket first(server.port());
  RawSocket second(server.port());
  // A client's connect can return before the server has accepted the connection. Waiting for the
  // count makes sure both places are taken before the third socket arrives.
  ASSERT_TRUE(eventually([&] { return server.server().connectionCount() == 2; }));

  RawSocket third(server.port());
  ASSERT_TRUE(third.isOpen());  // the kernel completes the handshake; the server then closes it
  // An empty read alone could also mean that the time ran out, so the next line checks that the
  // peer really closed.
  EXPECT_EQ(third.readAll(5.0), "");
  EXPECT_TRUE(third.peerClosed());
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : logs.sink().messages("server")) {
      // Only the start of the line is compared, because the client's port differs from run to run.
      if (line.starts_with("connection cap (2) reached; refusing 127.0.0.1:")) return true;
    }
    return false;
  }));

  // Once one of the two is done, a new connection is served.
  first.send(kGetNope);
  EXPECT_TRUE(first.readAll().starts_with("HTTP/1.1 404"));
  // The place is given back when the server drops the connection, which may be later than the
  // client's last read. Without this wait the next request could still be refused.
  ASSERT_TRUE(eventually([&] { return server.server().connectionCount() == 1; }));
  EXPECT_TRUE(testing::exchange(server.port(), kGetNope).starts_with("HTTP/1.1 404"));
  // The other held connection must not suffer from the refusal or from its neighbour ending.
  EXPECT_TRUE(second.isOpen());
}

TEST(StreamServerTest, AStormOfRefusalsIsLoggedOnceASecondWithTheCount) {
  LogCapture logs;
  TestServer server({.maxConnections = 2});
  RawSocket first(server.port());
  RawSocket second(server.port());
  ASSERT_TRUE(eventually([&] { return server.server().connectionCount() == 2; }));

  const auto began = std::chrono::steady_clock::now();
  // Each pass waits for its own socket to be closed, so the refusals happen one after another and
  // their number is exactly 44.
  for (int i = 0; i < 44; ++i) {
    RawSocket over(server.port());
    EXPECT_EQ(over.readAll(5.0), "");
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Every refusal is told: one by its own line, the rest by the counts.
  const auto told = [&] {
    // Returns the refusals reported and the lines used for them. A line reading "refused 43 more"
    // adds 43; one that begins "refusing" does not match the sscanf pattern and adds 1. Those two
    // lines together give {44, 2}.
    std::int64_t count = 0;
    std::int64_t lines = 0;
    for (const auto& line : logs.sink().messages("server")) {
      if (!line.starts_with("connection cap (2) reached; ")) continue;
      ++lines;
      long more = 0;
      count += std::sscanf(line.c_str(), "connection cap (2) reached; refused %ld more", &more) == 1
                   ? more
                   : 1;
    }
    return std::pair{count, lines};
  };
  // The last count can be logged after the loop has ended, so it gets up to five seconds to
  // appear.
  ASSERT_TRUE(eventually([&] { return told().first == 44; }, 5.0)) << told().first;
  // The limit grows with the time the loop took: 0.3 seconds allows 2 lines, 2.4 seconds allows 4.
  // A slow machine therefore does not fail the test.
  EXPECT_LE(told().second, 2 + static_cast<std::int64_t>(took)) << "lines for 44 refusals";
}

// Uses one connection that has sent nothing and one that is in the middle of a stream, since
// stop() has to end both kinds.
TEST(StreamServerTest, StopClosesEveryConnectionAndTheListenerAndStartOpensItAgain) {
  TestServer server;
  RawSocket idle(server.port());
  RawSocket viewer(server.port());
  viewer.send("GET /stream HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
  // Once the viewer is registered its request has been handled, so stop() meets a running stream
  // and not a half-read request.
  ASSERT_TRUE(eventually([&] { return server.broadcaster().viewerCount() == 1; }));
  ASSERT_EQ(server.server().connectionCount(), 2u);

  server.server().stop();
  // Checked at once, without eventually(): stop() must have finished its work by the time it
  // returns.
  EXPECT_EQ(server.server().connectionCount(), 0u);
  EXPECT_EQ(server.server().listeningPort(), std::nullopt);
  EXPECT_EQ(server.broadcaster().viewerCount(), 0);
  // The content does not matter here. Reading to the end takes in whatever was already sent, so
  // that the close behind it can be seen.
  idle.readAll(5.0);
  EXPECT_TRUE(idle.peerClosed());
  viewer.readAll(5.0);
  EXPECT_TRUE(viewer.peerClosed());
  EXPECT_FALSE(RawSocket(server.port()).isOpen());

  // The port was chosen by the system, so the new listener gets a new free one.
  auto restarted = server.server().startAndWait();
  ASSERT_TRUE(restarted.has_value());
  EXPECT_TRUE(testing::exchange(*restarted, kGetNope).starts_with("HTTP/1.1 404"));
}

TEST(StreamServerTest, StopCancelsAStartStillWaitingForItsListener) {
  auto server = makeServer(0);
  // Hold the server queue so that the start cannot open its listener before stop() is called.
  std::promise<void> release;
  // Blocks the queue until release is set. share() is needed because a plain future would make the
  // lambda impossible to copy.
  server->queue()->async([opened = release.get_future().share()] { opened.wait(); });
  // The callback may run on another thread, so the promise carries its result back to the test.
  std::promise<StreamServer::StartResult> outcome;
  server->start([&outcome](StreamServer::StartResult result) { outcome.set_value(result); });
  // stop() blocks this thread until the queue moves, so another thread has to free the queue.
  // Releasing it here before stop() would let the start succeed, and releasing it after would
  // never be reached.
  std::thread releaser([&release] {
    // stop() counts itself before it waits for the queue; this only has to come after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
  });
  server->stop();
  releaser.join();
  // Waits until the start callback has run. A cancelled start still has to report its outcome, or
  // this would hang.
  const auto result = outcome.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, StreamServerError::Kind::cancelled);
  EXPECT_EQ(server->listeningPort(), std::nullopt);
  // The cancellation applies to the start that was pending, not to later ones.
  EXPECT_TRUE(server->startAndWait().has_value());
  server->stop();
}

// A connection keeps the uploads that were set when it was accepted, even if its request arrives
// after the change.
TEST(StreamServerTest, SetUploadsReachesOnlyConnectionsAcceptedAfterIt) {
  // The process id keeps test runs at the same time out of each other's folder.
  const auto root = std::filesystem::temp_directory_path() /
                    ("stream-server-uploads-" + std::to_string(::getpid()));
  auto store = UploadStore::create(root, false);
  ASSERT_TRUE(store.has_value());
  auto controller = std::make_shared<UploadController>(*store, false, 8, 2147483648, 30.0, 20000);
  TestServer server({.uploads = UploadEndpoint::make(controller)});
  constexpr std::string_view kUploadStatus = "GET /upload/status HTTP/1.1\r\nHost: t\r\n\r\n";

  RawSocket before(server.port());
  // The first connection has to be accepted before setUploads() runs, since a merely connected
  // socket could still be given the new value.
  ASSERT_TRUE(eventually([&] { return server.server().connectionCount() == 1; }));
  server.server().setUploads(nullptr);
  RawSocket after(server.port());
  ASSERT_TRUE(eventually([&] { return server.server().connectionCount() == 2; }));

  // Both requests go out after the change, so the different answers can only come from the time of
  // acceptance.
  before.send(kUploadStatus);
  after.send(kUploadStatus);
  const std::string withController = before.readAll();
  EXPECT_TRUE(withController.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));
  // No upload happens in between, so a snapshot taken now must match the body that was sent
  // earlier.
  EXPECT_TRUE(withController.ends_with("\r\n\r\n" + controller->snapshot().json()));
  // Without uploads the status path answers as if it did not exist.
  EXPECT_TRUE(after.readAll().starts_with("HTTP/1.1 404 Not Found\r\n"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vantorel
