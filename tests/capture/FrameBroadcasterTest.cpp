#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/capture/FrameBroadcaster.h"

namespace vantorel {
namespace {

Frame frameOfSize(std::size_t size, std::uint8_t fill = 0) {
  return std::make_shared<const Bytes>(size, fill);
}

// Records every frame a sink receives. Sinks run under the broadcaster's lock, so the recorder
// needs no lock of its own as long as it is read after the subscription ended or between calls.
struct Recorder {
  std::vector<Frame> frames;
  FrameBroadcaster::Sink sink() {
    return [this](const Frame& frame) { frames.push_back(frame); };
  }
};

TEST(FrameBroadcasterTest, EarlySubscriberGetsNothingUntilTheFirstPublishThenEveryFrame) {
  FrameBroadcaster broadcaster;
  Recorder recorder;
  auto id = broadcaster.subscribe(recorder.sink());
  EXPECT_TRUE(recorder.frames.empty());
  EXPECT_EQ(broadcaster.latest(), nullptr);

  Frame first = frameOfSize(10, 1);
  Frame second = frameOfSize(20, 2);
  broadcaster.publish(first);
  broadcaster.publish(second);
  EXPECT_EQ(recorder.frames, (std::vector<Frame>{first, second}));
  broadcaster.unsubscribe(id);
}

TEST(FrameBroadcasterTest, LateSubscriberGetsTheLatestFrameDuringSubscribeThenOnlyLaterOnes) {
  FrameBroadcaster broadcaster;
  Frame old = frameOfSize(5, 1);
  Frame latest = frameOfSize(6, 2);
  broadcaster.publish(old);
  broadcaster.publish(latest);

  Recorder recorder;
  auto id = broadcaster.subscribe(recorder.sink());
  ASSERT_EQ(recorder.frames, std::vector<Frame>{latest});  // handed over before subscribe returned

  Frame next = frameOfSize(7, 3);
  broadcaster.publish(next);
  EXPECT_EQ(recorder.frames, (std::vector<Frame>{latest, next}));
  broadcaster.unsubscribe(id);
}

TEST(FrameBroadcasterTest, EverySinkAndLatestShareTheOneBuffer) {
  FrameBroadcaster broadcaster;
  Recorder a, b;
  auto idA = broadcaster.subscribe(a.sink());
  auto idB = broadcaster.subscribe(b.sink());
  Frame frame = frameOfSize(1000);
  const Bytes* buffer = frame.get();
  broadcaster.publish(std::move(frame));
  ASSERT_EQ(a.frames.size(), 1u);
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(a.frames[0].get(), buffer);
  EXPECT_EQ(b.frames[0].get(), buffer);
  EXPECT_EQ(broadcaster.latest().get(), buffer);
  broadcaster.unsubscribe(idA);
  broadcaster.unsubscribe(idB);
}

TEST(FrameBroadcasterTest, CounterAddsFrameSizeTimesSubscribersAtPublishOnly) {
  FrameBroadcaster broadcaster;
  broadcaster.publish(frameOfSize(500));  // nobody listens: stored, not counted
  EXPECT_EQ(broadcaster.bytesSent(), 0);
  EXPECT_EQ(broadcaster.viewerCount(), 0);
  ASSERT_NE(broadcaster.latest(), nullptr);
  EXPECT_EQ(broadcaster.latest()->size(), 500u);

  Recorder recorders[3];
  std::vector<FrameBroadcaster::SubscriptionId> ids;
  for (auto& recorder : recorders) ids.push_back(broadcaster.subscribe(recorder.sink()));
  EXPECT_EQ(broadcaster.viewerCount(), 3);
  EXPECT_EQ(broadcaster.bytesSent(), 0);  // handing over the latest frame is not counted

  broadcaster.publish(frameOfSize(1000));
  broadcaster.publish(frameOfSize(2000));
  EXPECT_EQ(broadcaster.bytesSent(), 9000);

  broadcaster.unsubscribe(ids[0]);
  broadcaster.publish(frameOfSize(50'000));
  EXPECT_EQ(broadcaster.bytesSent(), 9000 + 100'000);
}

TEST(FrameBroadcasterTest, UnsubscribeStopsDeliveryAndIgnoresUnknownOrRepeatedIds) {
  FrameBroadcaster broadcaster;
  Recorder kept, removed;
  auto keptId = broadcaster.subscribe(kept.sink());
  auto removedId = broadcaster.subscribe(removed.sink());

  broadcaster.unsubscribe(removedId);
  EXPECT_EQ(broadcaster.viewerCount(), 1);
  for (const char* id : {"", "not-a-uuid", "00000000-0000-4000-8000-000000000000"}) {
    SCOPED_TRACE(id);
    broadcaster.unsubscribe(id);
  }
  broadcaster.unsubscribe(removedId);
  EXPECT_EQ(broadcaster.viewerCount(), 1);

  broadcaster.publish(frameOfSize(3));
  EXPECT_EQ(kept.frames.size(), 1u);
  EXPECT_TRUE(removed.frames.empty());
  EXPECT_EQ(broadcaster.bytesSent(), 3);
  broadcaster.unsubscribe(keptId);
  EXPECT_EQ(broadcaster.viewerCount(), 0);
}

TEST(FrameBroadcasterTest, NullFramesAndEmptySinksAreHarmless) {
  FrameBroadcaster broadcaster;
  auto emptyId = broadcaster.subscribe(FrameBroadcaster::Sink{});
  broadcaster.publish(nullptr);
  EXPECT_EQ(broadcaster.latest(), nullptr);
  EXPECT_EQ(broadcaster.bytesSent(), 0);

  broadcaster.publish(frameOfSize(4));
  EXPECT_EQ(broadcaster.viewerCount(), 1);  // an empty sink still counts as a subscriber
  EXPECT_EQ(broadcaster.bytesSent(), 4);
  Recorder recorder;
  auto id = broadcaster.subscribe(recorder.sink());
  EXPECT_EQ(recorder.frames.size(), 1u);
  broadcaster.unsubscribe(emptyId);
  broadcaster.unsubscribe(id);
}

TEST(FrameBroadcasterTest, IdentifiersAreDistinctVersion4UUIDs) {
  FrameBroadcaster broadcaster;
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = broadcaster.subscribe([](const Frame&) {});
    ASSERT_TRUE(std::regex_match(id, uuid)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_EQ(broadcaster.viewerCount(), 1000);
}

// Frames carry their sequence number in their first 8 bytes and vary in size, so that both the
// order each sink sees and the byte counter can be checked exactly.
Frame sequencedFrame(std::uint64_t sequence) {
  Bytes bytes(8 + sequence % 13, 0xAB);
  std::memcpy(bytes.data(), &sequence, sizeof sequence);
  return std::make_shared<const Bytes>(std::move(bytes));
}

std::uint64_t sequenceOf(const Frame& frame) {
  std::uint64_t sequence = 0;
  std::memcpy(&sequence, frame->data(), sizeof sequence);
  return sequence;
}

// One publisher and many threads subscribing and unsubscribing at once. Every subscription must
// see, in order: the latest frame at the moment it registered (handed over inside subscribe), then
// every later frame with no gap and no repeat, and nothing after unsubscribe returned. The byte
// counter must equal exactly what publish delivered.
TEST(FrameBroadcasterTest, ConcurrentSubscribersSeeAnUnbrokenSequenceAndTheCounterAddsUp) {
  constexpr int kSubscriberThreads = 8;
  constexpr int kCyclesPerThread = 150;

  FrameBroadcaster broadcaster;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> deliveredByPublish{0};
  std::atomic<int> violations{0};

  std::promise<std::thread::id> publisherId;
  std::thread publisher([&] {
    publisherId.set_value(std::this_thread::get_id());
    std::uint64_t sequence = 1;
    while (!stop.load()) broadcaster.publish(sequencedFrame(sequence++));
  });
  const std::thread::id publishing = publisherId.get_future().get();

  std::vector<std::thread> subscribers;
  for (int t = 0; t < kSubscriberThreads; ++t) {
    subscribers.emplace_back([&, t] {
      for (int cycle = 0; cycle < kCyclesPerThread; ++cycle) {
        struct Seen {
          std::vector<std::uint64_t> sequences;
          bool firstDuringSubscribe = false;
          std::atomic<bool> ended{false};
        };
        auto seen = std::make_shared<Seen>();
        const Frame before = broadcaster.latest();
        auto id = broadcaster.subscribe([&, seen](const Frame& frame) {
          if (seen->ended.load()) violations.fetch_add(1);
          const bool onPublisher = std::this_thread::get_id() == publishing;
          if (seen->sequences.empty()) seen->firstDuringSubscribe = !onPublisher;
          seen->sequences.push_back(sequenceOf(frame));
          if (onPublisher) deliveredByPublish.fetch_add(static_cast<std::int64_t>(frame->size()));
        });
        if (t % 2 == 0) std::this_thread::yield();
        broadcaster.unsubscribe(id);
        seen->ended.store(true);

        // Sink calls ran under the broadcaster's lock, which unsubscribe took afterwards, so
        // everything the sink wrote is visible here.
        const auto& sequences = seen->sequences;
        if (before != nullptr && (sequences.empty() || !seen->firstDuringSubscribe ||
                                  sequences.front() < sequenceOf(before))) {
          violations.fetch_add(1);
          continue;
        }
        for (std::size_t i = 1; i < sequences.size(); ++i) {
          if (sequences[i] != sequences[i - 1] + 1) {
            violations.fetch_add(1);
            break;
          }
        }
      }
    });
  }
  for (auto& thread : subscribers) thread.join();
  stop.store(true);
  publisher.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(broadcaster.viewerCount(), 0);
  EXPECT_EQ(broadcaster.bytesSent(), deliveredByPublish.load());
  EXPECT_GT(broadcaster.bytesSent(), 0);
}

}  // namespace
}  // namespace vantorel
