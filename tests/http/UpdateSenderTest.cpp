/*
 * Drives one UpdateSender over a Unix socket pair and checks which messages a viewer receives, in
 * which order and with which sequence numbers. Messages go in through enqueue(), and the bytes
 * arriving at the other end are split by UpdatesParser and compared. The sender works on its
 * lane's queue, so a test lets that queue drain through settle() or readAll() before it judges a
 * result. The last two tests leave the peer unread for a while, so that messages pile up behind a
 * large key and it shows what is replaced or dropped.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/http/UpdateSender.h"
#include "tests/support/UpdatesReader.h"

namespace vantorel {
namespace {

using MessageKind = UpdateMessage::Kind;
using testing::ParsedUpdate;
using testing::UpdatesParser;

// A message of one rectangle holding `bytes` bytes filled with `fill`.
std::shared_ptr<const UpdateMessage> message(MessageKind kind, std::size_t bytes,
                                             std::uint8_t fill = 0, bool forAll = false) {
  // The payload is filler and not a real WebP image: the tests compare it only as bytes, and its
  // fill value tells one message from another.
  RegionEncoder::EncodedRect rect{PixelRect{0, 0, 16, 16}, RegionEncoder::Codec::webpLossless,
                                  Bytes(bytes, fill)};
  return UpdateMessage::make(kind, 640, 480, {rect}, forAll);
}

// A sender on its own lane writing into one end of a socket pair; the test reads the other.
class UpdateSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ours = ends[0];
    theirs = ends[1];
    sender = UpdateSender::create(lane, ours, updates, [this] { failed = true; });
    ASSERT_NE(sender, nullptr);
  }
  void TearDown() override {
    sender->stop();
    // Work already queued on the lane may still use the descriptors, so it is drained before they
    // are closed. A closed number could be reused by something else in the process.
    settle();
    ::close(ours);
    ::close(theirs);
  }

  // Lets the lane handle everything handed to it so far.
  void settle() {
    // The first pass waits for the work queued so far, the second for work which that work queued
    // in turn.
    lane->queue().sync([] {});
    lane->queue().sync([] {});
  }

  // Everything the viewer can read now, as messages.
  std::vector<ParsedUpdate> readAll() {
    // Reading frees room in the socket, which may let the sender write more. When a read finds
    // nothing, the lane therefore gets another turn, and a one-byte peek, which consumes nothing,
    // decides whether to go on. The loop ends only when the socket is still empty after that.
    settle();
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(theirs, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) {
        settle();
        if (::recv(theirs, chunk, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) break;
        continue;
      }
      parser.feed(std::string(chunk, static_cast<std::size_t>(got)));
    }
    std::vector<ParsedUpdate> out;
    while (auto next = parser.next()) out.push_back(std::move(*next));
    return out;
  }

  std::shared_ptr<FrameSender::Lane> lane = std::make_shared<FrameSender::Lane>("test.lane");
  std::shared_ptr<UpdateBroadcaster> updates = std::make_shared<UpdateBroadcaster>();
  std::shared_ptr<UpdateSender> sender;
  int ours = -1;
  int theirs = -1;
  bool failed = false;
  // Shared by all readAll() calls of a test, so a message cut off at the end of one call can be
  // completed by the next.
  UpdatesParser parser;
};

// Of five messages, those filled with 2, 3 and 5 arrive, numbered 0, 1 and 2. The skipped ones
// leave no gap, because numbers go to what is sent and not to what is enqueued.
TEST_F(UpdateSenderTest, TheFirstMessageIsAKeyAndTheRestFollowNumberedInOrder) {
  sender->enqueue(message(MessageKind::patch, 10, 1));  // before any key: not for this viewer
  sender->enqueue(message(MessageKind::key, 30, 2));
  sender->enqueue(message(MessageKind::patch, 10, 3));
  sender->enqueue(message(MessageKind::key, 30, 4));  // a key for others who wait
  sender->enqueue(message(MessageKind::refine, 20, 5));
  const auto got = readAll();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, 0);
  EXPECT_EQ(got[0].sequence, 0u);
  EXPECT_EQ(got[0].screenWidth, 640);
  EXPECT_EQ(got[0].screenHeight, 480);
  ASSERT_EQ(got[0].rects.size(), 1u);
  // On the wire 2 stands for webpLossless, the codec that message() sets.
  EXPECT_EQ(got[0].rects[0].codec, 2);
  EXPECT_EQ(got[0].rects[0].bytes, std::string(30, '\x02'));
  EXPECT_EQ(got[1].kind, 1);
  EXPECT_EQ(got[1].sequence, 1u);
  EXPECT_EQ(got[2].kind, 3);
  EXPECT_EQ(got[2].sequence, 2u);
  EXPECT_FALSE(failed);
}

// The forAll flag makes the difference: the second key is sent although this viewer already has
// one, and the numbering goes on at 1 instead of starting again.
TEST_F(UpdateSenderTest, AKeyForEveryoneIsTakenByAViewerThatHasOne) {
  sender->enqueue(message(MessageKind::key, 30));
  sender->enqueue(message(MessageKind::key, 40, 0, true));
  const auto got = readAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].kind, 0);
  EXPECT_EQ(got[1].sequence, 1u);
}

TEST_F(UpdateSenderTest, AMotionMessageSendsTheStreamsOwnJPEGFromItsFrameFile) {
  // The stream's frame, as its lane has already made the file of it for its stream viewers.
  Bytes jpeg(300'000);
  // Values step by 7 modulo 256, so neighbouring bytes differ and a payload shifted by a few bytes
  // would not compare equal.
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<std::uint8_t>(i * 7);
  const Frame frame = std::make_shared<const Bytes>(jpeg);
  // The file is made on the lane's own queue, and sync() makes sure it exists before the motion
  // message is enqueued.
  lane->queue().sync([&] { ASSERT_NE(lane->fileFor(frame), nullptr); });
  const auto motion = UpdateMessage::motion(640, 480, frame);
  const auto copied = UpdateMessage::make(
      MessageKind::motion, 640, 480,
      {RegionEncoder::EncodedRect{PixelRect{0, 0, 640, 480}, RegionEncoder::Codec::jpeg, jpeg}});
  EXPECT_EQ(motion->size(), copied->size()) << "the same bytes as a message of a copy";
  sender->enqueue(message(MessageKind::key, 30));
  sender->enqueue(motion);
  sender->enqueue(message(MessageKind::patch, 10, 9));
  std::vector<ParsedUpdate> got;
  // The frame may not fit into the socket at once, so reading repeats until all three messages are
  // complete.
  while (got.size() < 3) {
    auto more = readAll();
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].kind, 2);
  EXPECT_EQ(got[1].sequence, 1u);
  EXPECT_EQ(got[1].size, motion->size());
  ASSERT_EQ(got[1].rects.size(), 1u);
  EXPECT_EQ(got[1].rects[0].x, 0);
  EXPECT_EQ(got[1].rects[0].y, 0);
  EXPECT_EQ(got[1].rects[0].width, 640);
  EXPECT_EQ(got[1].rects[0].height, 480);
  EXPECT_EQ(got[1].rects[0].codec, 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 300,000-byte strings.
  EXPECT_TRUE(got[1].rects[0].bytes == std::string(jpeg.begin(), jpeg.end()))
      << "the JPEG alone, without the stream part's header block or trailer";
  EXPECT_EQ(got[2].kind, 1);
  EXPECT_EQ(got[2].sequence, 2u);
  EXPECT_EQ(got[2].rects[0].bytes, std::string(10, '\x09'));
  EXPECT_FALSE(failed);
}

TEST_F(UpdateSenderTest, WhileTheLinkIsFullAMotionFrameReplacesTheWaitingPatches) {
  // With a small send buffer the 2 MB key cannot leave in one go, so everything after it has to
  // wait.
  const int small = 4096;
  ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sender->enqueue(message(MessageKind::key, 2'000'000));  // stays in flight: nobody reads yet
  sender->enqueue(message(MessageKind::patch, 100));
  sender->enqueue(message(MessageKind::patch, 100));
  sender->enqueue(message(MessageKind::motion, 500));
  sender->enqueue(message(MessageKind::patch, 100));
  // All five messages must be handled before the first read. Otherwise the key could drain early
  // and the patches be sent before the motion frame replaces them.
  settle();
  std::vector<ParsedUpdate> got;
  while (got.size() < 3) {
    auto more = readAll();
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, 0);
  EXPECT_EQ(got[1].kind, 2);
  // The two replaced patches used up no number: the motion frame follows the key directly, and the
  // patch enqueued after it is kept as number 2.
  EXPECT_EQ(got[1].sequence, 1u);
  EXPECT_EQ(got[2].kind, 1);
  EXPECT_EQ(got[2].sequence, 2u);
}

TEST_F(UpdateSenderTest, AViewerMoreThanAKeyBehindDropsItsPatchesAndResyncsFromTheNextKey) {
  const int small = 4096;
  ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto key = message(MessageKind::key, 20'000);
  updates->publish(key);  // the broadcaster now knows a key's size
  // No request is open yet, so the one seen further down must come from the sender falling behind.
  ASSERT_FALSE(updates->takeKeyRequest());
  sender->enqueue(message(MessageKind::key, 2'000'000));  // in flight for a while
  // 40 patches of 1000 bytes make at least 40,000 bytes waiting, about twice the 20,000-byte key
  // published above.
  for (int i = 0; i < 40; ++i) sender->enqueue(message(MessageKind::patch, 1000));
  settle();
  EXPECT_TRUE(updates->takeKeyRequest()) << "over 20 KB waiting: it asks for a key";
  sender->enqueue(message(MessageKind::patch, 1000));  // waits for the key: dropped
  sender->enqueue(key);
  sender->enqueue(message(MessageKind::patch, 1000));
  std::vector<ParsedUpdate> got;
  // The patch enqueued after the resync key is the last message expected, so reading stops once a
  // patch ends the list. The full order is big key, resync key, patch.
  while (got.empty() || got.back().kind != 1 || got.size() < 2) {
    auto more = readAll();
    got.insert(got.end(), more.begin(), more.end());
    if (got.size() >= 2 && got.back().kind == 1) break;
  }
  ASSERT_GE(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].sequence, i) << "no gap";
  EXPECT_EQ(got[got.size() - 2].kind, 0) << "the resync is the next key";
  EXPECT_EQ(got.size(), 3u) << "every patch that waited behind the big key was dropped";
}

}  // namespace
}  // namespace vantorel
