// The MJPEG stream on a real loopback port: opening bytes, the latest frame for a new viewer,
// back-pressure (one frame in flight, the newest pending), departure of a viewer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/http/HTTPResponse.h"
#include "core/http/MJPEGFramer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawSocket.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

using testing::eventually;
using testing::RawSocket;
using testing::TestServer;

const std::string kOpening = toString(HTTPResponse::mjpegHead()) + std::string(MJPEGFramer::leadIn);

Frame frameOf(std::size_t size, char fill) {
  return std::make_shared<const Bytes>(size, static_cast<std::uint8_t>(fill));
}

std::string partOf(std::size_t size, char fill) {
  return std::string(size, fill) + std::string(MJPEGFramer::trailer);
}

class StreamingTest : public ::testing::Test {
 protected:
  // Opens a viewer and waits until it is subscribed.
  std::unique_ptr<RawSocket> openViewer() {
    const auto before = server_.broadcaster().viewerCount();
    auto viewer = std::make_unique<RawSocket>(server_.port());
    viewer->send("GET /stream HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
    EXPECT_TRUE(eventually([&] { return server_.broadcaster().viewerCount() == before + 1; }));
    return viewer;
  }

  TestServer server_;
};

TEST_F(StreamingTest, SendsTheHeadAndLeadInThenEachFrameWithItsTrailer) {
  auto viewer = openViewer();
  EXPECT_EQ(viewer->readExactly(kOpening.size()), kOpening);
  EXPECT_EQ(viewer->readFor(0.1), "");  // nothing until the first frame

  server_.broadcaster().publish(frameOf(1000, 'a'));
  EXPECT_EQ(viewer->readExactly(1000 + MJPEGFramer::trailer.size()), partOf(1000, 'a'));
  server_.broadcaster().publish(frameOf(3, 'b'));
  EXPECT_EQ(viewer->readExactly(3 + MJPEGFramer::trailer.size()), partOf(3, 'b'));
}

TEST_F(StreamingTest, ANewViewerGetsTheLatestFrameAtOnce) {
  server_.broadcaster().publish(frameOf(10, 'x'));
  server_.broadcaster().publish(frameOf(20, 'y'));
  auto viewer = openViewer();
  EXPECT_EQ(viewer->readExactly(kOpening.size() + 20 + MJPEGFramer::trailer.size()),
            kOpening + partOf(20, 'y'));
}

TEST_F(StreamingTest, AStalledViewerGetsThePartInFlightThenOnlyTheNewestFrame) {
  auto viewer = std::make_unique<RawSocket>(server_.port());
  viewer->send("GET /stream HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return server_.broadcaster().viewerCount() == 1; }));
  EXPECT_EQ(viewer->readExactly(kOpening.size()), kOpening);

  // Frames far larger than the socket buffers (a few MiB on loopback): the first stays in flight
  // while the viewer does not read.
  constexpr std::size_t kSize = 16 << 20;
  const char fills[] = {'1', '2', '3', '4', '5'};
  for (char fill : fills) server_.broadcaster().publish(frameOf(kSize, fill));

  const std::string first = viewer->readExactly(kSize + MJPEGFramer::trailer.size(), 30.0);
  ASSERT_EQ(first.size(), kSize + MJPEGFramer::trailer.size());
  EXPECT_EQ(first, partOf(kSize, '1'));
  const std::string next = viewer->readExactly(kSize + MJPEGFramer::trailer.size(), 30.0);
  ASSERT_EQ(next.size(), kSize + MJPEGFramer::trailer.size());
  EXPECT_EQ(next, partOf(kSize, '5'));
  EXPECT_EQ(viewer->readFor(0.2), "");
}

TEST_F(StreamingTest, ViewersThatResetWhileAFrameIsInFlightEndOnlyTheirOwnConnection) {
  // This process does not ignore SIGPIPE itself: the server must not let a broken pipe end it.
  auto staying = openViewer();
  ASSERT_EQ(staying->readExactly(kOpening.size()), kOpening);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto leaving = openViewer();
    leaving->setReceiveBuffer(4096);
    server_.broadcaster().publish(frameOf(4 << 20, static_cast<char>('a' + round)));
    const std::string part = staying->readExactly((4 << 20) + MJPEGFramer::trailer.size());
    EXPECT_EQ(part.size(), (4u << 20) + MJPEGFramer::trailer.size());
    leaving->reset();
    server_.broadcaster().publish(frameOf(1000, 'z'));
    EXPECT_EQ(staying->readExactly(1000 + MJPEGFramer::trailer.size()), partOf(1000, 'z'));
    EXPECT_TRUE(eventually([&] { return server_.broadcaster().viewerCount() == 1; }));
  }
  EXPECT_EQ(testing::exchange(server_.port(), "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"),
            toString(HTTPResponse::notFound()));
}

// A viewer that takes no frame data is not watching: after a while it no longer lowers the motion
// rate for the others, and later it is closed. (The running program waits 5 s and 30 s.)
TEST(StalledViewerTest, IsLeftOutOfTheActiveCountThenClosedWhileReadersStay) {
  testing::LogCapture logs;
  // The stall timeout leaves a slow build (TSan) time to read the large frame below while the
  // stalled viewer is counted but not yet closed.
  TestServer server(
      {.limits = ConnectionLimits{
           .viewerStallTimeout = 5.0, .viewerIgnoredAfter = 0.4, .viewerCheckInterval = 0.05}});
  FrameBroadcaster& broadcaster = server.broadcaster();
  RawSocket watching(server.port());
  RawSocket stalled(server.port());
  stalled.setReceiveBuffer(4096);
  for (RawSocket* viewer : {&watching, &stalled}) {
    viewer->send("GET /stream HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
    ASSERT_EQ(viewer->readExactly(kOpening.size()), kOpening);
  }
  ASSERT_TRUE(eventually([&] { return broadcaster.viewerCount() == 2; }));

  // Nothing in flight (a still screen): both count, however long it lasts.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(broadcaster.activeViewerCount(), 2);

  // A frame far larger than the socket buffers: one viewer reads it, the other does not.
  constexpr std::size_t kSize = 16 << 20;
  std::string received;
  std::thread reader(
      [&] { received = watching.readExactly(kSize + MJPEGFramer::trailer.size(), 30.0); });
  broadcaster.publish(frameOf(kSize, 'f'));
  reader.join();
  EXPECT_EQ(received.size(), kSize + MJPEGFramer::trailer.size());
  EXPECT_TRUE(eventually([&] { return broadcaster.activeViewerCount() == 1; }));
  EXPECT_EQ(broadcaster.viewerCount(), 2);

  EXPECT_TRUE(eventually([&] { return broadcaster.viewerCount() == 1; }));
  EXPECT_EQ(broadcaster.activeViewerCount(), 1);
  EXPECT_TRUE(eventually([&] { return server.server().connectionCount() == 1; }));
  bool logged = false;
  for (const auto& line : logs.sink().messages("server")) {
    logged |= line.starts_with("viewer 127.0.0.1:") && line.ends_with("s; closing") &&
              line.find(" took no frame data for ") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // The reader still gets the next frame.
  broadcaster.publish(frameOf(10, 'n'));
  EXPECT_EQ(watching.readExactly(10 + MJPEGFramer::trailer.size()), partOf(10, 'n'));
}

TEST_F(StreamingTest, TheViewerCountFallsWhenAViewerLeaves) {
  auto staying = openViewer();
  auto leaving = openViewer();
  ASSERT_EQ(server_.broadcaster().viewerCount(), 2);
  leaving->close();
  EXPECT_TRUE(eventually([&] { return server_.broadcaster().viewerCount() == 1; }));
  EXPECT_TRUE(eventually([&] { return server_.server().connectionCount() == 1; }));

  // HEAD /stream sends the head alone and never subscribes.
  EXPECT_EQ(testing::exchange(server_.port(), "HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n"),
            toString(HTTPResponse::mjpegHead()));
  EXPECT_EQ(server_.broadcaster().viewerCount(), 1);
}

}  // namespace
}  // namespace vantorel
