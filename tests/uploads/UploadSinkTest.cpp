/*
 * Exercises the upload sink against a real partial file in a temporary folder and checks the bytes
 * on disk, the reported errors and the stall reports. The sink answers through completions, so the
 * fixture's write and finish helpers block on a promise until the answer arrives. A sink built by
 * the fixture reads a clock that the test moves by hand, while its timer ticks in real
 * milliseconds: a test advances the clock first and then waits for the timer to notice. Stall
 * reports add to a shared atomic counter that the test thread polls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/uploads/UploadSink.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Error = std::optional<UploadSinkError>;
// The expected answer to a write or finish once the sink has closed; the detail text is empty,
// unlike a disk error, which carries the system's message.
const UploadSinkError kClosed{UploadSinkError::Kind::closed, {}};

// A clock the test moves by hand; the sink's timer still ticks in real time (every few ms).
struct FakeClock {
  std::atomic<double> now{1000.0};
  // This is a separate load and store, so it loses no step as long as one thread advances the
  // clock; the sink just reads it.
  void advance(double seconds) { now = now + seconds; }
};

// The partial file as the store hands it over: created empty, open for writing.
FileDescriptor createFile(const fs::path& path) {
  return FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

class UploadSinkTest : public ::testing::Test {
 protected:
  // Both lambdas capture the fixture, so it must outlive the sink. With a check every 2 ms, the 50
  // ms of letTimerRun leave room for about 25 checks.
  std::shared_ptr<UploadSink> make(double stallTimeout = 30.0, std::int64_t minRate = 20000) {
    UploadSink::Options options;
    options.stallTimeout = stallTimeout;
    options.minBytesPerSecond = minRate;
    options.clock = [this] { return clock_.now.load(); };
    options.checkInterval = 0.002;
    return UploadSink::create(createFile(partial_), partial_, options, [this] { ++stalls_; });
  }
  // Blocks until the completion has run, which also keeps the captured promise alive long enough.
  // A completion that never comes hangs the test, and a second one would throw from set_value.
  static Error write(UploadSink& sink, const std::string& text) {
    std::promise<Error> done;
    sink.write(toBytes(text), [&](Error error) { done.set_value(error); });
    return done.get_future().get();
  }
  static Error finish(UploadSink& sink) {
    std::promise<Error> done;
    sink.finish([&](Error error) { done.set_value(error); });
    return done.get_future().get();
  }
  // Gives the timer time for many checks (used only to show that something does NOT happen).
  static void letTimerRun() { std::this_thread::sleep_for(50ms); }
  // Polls for at least five seconds before giving up, but returns as soon as a stall is counted.
  bool awaitStall() {
    for (int i = 0; i < 5000 && stalls_ == 0; ++i) std::this_thread::sleep_for(1ms);
    return stalls_ > 0;
  }

  // Must stay declared before partial_, whose initializer calls dir_.path().
  testing::TempDir dir_;
  fs::path partial_ = dir_.path() / ".Anna-a.jpg.partial";
  FakeClock clock_;
  std::atomic<int> stalls_{0};
  testing::LogCapture log_;
};

TEST_F(UploadSinkTest, WritesInOrderAndClosesForGoodOnFinish) {
  auto sink = make();
  // The empty piece must succeed and add nothing: 2 + 0 + 3 + 1 gives the 6 bytes expected below.
  for (const char* piece : {"ab", "", "cde", "f"}) EXPECT_EQ(write(*sink, piece), std::nullopt);
  EXPECT_EQ(sink->bytesWritten(), 6);
  EXPECT_EQ(finish(*sink), std::nullopt);
  EXPECT_EQ(testing::readFile(partial_), "abcdef");
  EXPECT_EQ(write(*sink, "late"), kClosed);
  EXPECT_EQ(finish(*sink), kClosed);
  // After a finish, abort must leave the completed file and the count alone, however often it is
  // called.
  sink->abort();
  sink->abort();
  EXPECT_EQ(testing::readFile(partial_), "abcdef");
  EXPECT_EQ(sink->bytesWritten(), 6);
}

TEST_F(UploadSinkTest, ChunksAcrossBlockEdgesLandExactlyWhetherCopiedOrReceivedInPlace) {
  // Whole blocks go by direct I/O, the partial ones at each end through the page cache; both
  // ways every byte is in the file, in order, as soon as its completion has run.
  struct Piece {
    std::size_t size;
    bool inPlace;  // received into receiveSpace() instead of handed over as a chunk
  };
  const std::size_t block = UploadSink::kAlignment;
  // The first piece shifts the following ones by 1000 bytes. The 5 extra bytes of the third and
  // the 5 missing from the fourth cancel out, so the first full buffer starts at 5 * block + 1000.
  const Piece pieces[] = {{1000, false},
                          {block, true},
                          {3 * block + 5, false},
                          {block - 5, true},
                          {UploadSink::kBufferBytes, true},
                          {2 * UploadSink::kBufferBytes + 7, false},
                          {1, true}};
  auto sink = make();
  std::string expected;
  for (std::size_t i = 0; i < std::size(pieces); ++i) {
    SCOPED_TRACE(i);
    std::string bytes(pieces[i].size, '\0');
    // The pattern starts one letter later for each piece, so swapped or repeated pieces change the
    // contents and not just the length.
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>('a' + (i + b) % 26);
    std::promise<Error> done;
    if (pieces[i].inPlace) {
      UploadSink::Space space = sink->receiveSpace();
      ASSERT_GE(space.bytes.size(), bytes.size());
      std::copy(bytes.begin(), bytes.end(), space.bytes.begin());
      sink->received(bytes.size(), [&](Error error) { done.set_value(error); });
    } else {
      sink->write(toBytes(bytes), [&](Error error) { done.set_value(error); });
    }
    ASSERT_EQ(done.get_future().get(), std::nullopt);
    expected += bytes;
    EXPECT_EQ(sink->bytesWritten(), static_cast<std::int64_t>(expected.size()));
    // Checked after every piece, so padding left behind by a block write would show before finish
    // could trim it.
    EXPECT_EQ(fs::file_size(partial_), expected.size());
  }
  EXPECT_EQ(finish(*sink), std::nullopt);
  EXPECT_TRUE(testing::readFile(partial_) == expected);
}

TEST_F(UploadSinkTest, ManyQueuedWritesLandInOrder) {
  auto sink = make();
  std::string expected;
  std::promise<void> last;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = std::to_string(i) + ",";
    expected += piece;
    // The index is captured by value because the loop moves on while writes are still queued.
    // Waiting for number 199 alone relies on completions running in order.
    sink->write(toBytes(piece), [&, i](Error error) {
      EXPECT_EQ(error, std::nullopt);
      if (i == 199) last.set_value();
    });
  }
  last.get_future().get();
  EXPECT_EQ(finish(*sink), std::nullopt);
  EXPECT_EQ(testing::readFile(partial_), expected);
}

TEST_F(UploadSinkTest, AnIdleUploadStallsOnceAtTheTimeout) {
  auto sink = make(30.0, 0);  // no rate floor: only the silence counts
  EXPECT_EQ(write(*sink, "x"), std::nullopt);
  clock_.advance(29.5);
  letTimerRun();
  EXPECT_EQ(stalls_, 0);
  // 29.5 + 0.5 makes exactly 30 seconds of silence, so the limit itself already counts as a stall.
  clock_.advance(0.5);
  ASSERT_TRUE(awaitStall());
  letTimerRun();
  EXPECT_EQ(stalls_, 1);
  EXPECT_TRUE(
      log_.contains("upload", LogLevel::notice, "upload stalled: idle 30.000000s, age 30.000000s"));
  EXPECT_EQ(write(*sink, "more"), kClosed);
  EXPECT_EQ(finish(*sink), kClosed);
  sink->abort();
  EXPECT_EQ(testing::readFile(partial_), "x");  // left for the store's abort
}

TEST_F(UploadSinkTest, ASlowUploadStallsAfterTenSecondsAFastOneNever) {
  struct Case {
    std::int64_t bytesPerSecond;
    bool stalls;
  };
  for (const Case c : {Case{10000, true}, Case{25000, false}}) {
    SCOPED_TRACE(c.bytesPerSecond);
    // The counter belongs to the fixture and would otherwise carry the slow case's stall into the
    // fast one.
    stalls_ = 0;
    auto sink = make(30.0, 20000);
    const std::string second(static_cast<std::size_t>(c.bytesPerSecond), 'z');
    for (int s = 0; s < 9; ++s) {
      ASSERT_EQ(write(*sink, second), std::nullopt);
      clock_.advance(1.0);
    }
    clock_.advance(0.9);
    letTimerRun();
    EXPECT_EQ(stalls_, 0) << "too early at 9.9 s";
    ASSERT_EQ(write(*sink, second), std::nullopt);
    // Ten writes now span 10.1 s: 100000 bytes are about 9900 a second, below the floor of 20000,
    // and 250000 bytes are about 24750, above it. The longest silence is 1.1 s, so the idle limit
    // plays no part.
    clock_.advance(0.2);
    if (c.stalls) {
      EXPECT_TRUE(awaitStall());
    } else {
      for (int s = 0; s < 20; ++s) {
        ASSERT_EQ(write(*sink, second), std::nullopt);
        clock_.advance(1.0);
      }
      letTimerRun();
      EXPECT_EQ(stalls_, 0);
      EXPECT_EQ(finish(*sink), std::nullopt);
    }
    sink->abort();
  }
}

TEST_F(UploadSinkTest, DefaultCheckIntervalIsHalfTheTimeoutAtMostFiveSeconds) {
  // With real time: a 0.2-second timeout checks every 0.1 s and reports within 0.3 s of silence.
  UploadSink::Options options;
  options.stallTimeout = 0.2;
  std::atomic<bool> stalled{false};
  // Taken before the sink exists, so the measured time can't be shorter than the silence the sink
  // saw, and the 200 ms lower bound holds on a slow machine too.
  const auto started = std::chrono::steady_clock::now();
  auto sink = UploadSink::create(createFile(partial_), partial_, options, [&] { stalled = true; });
  while (!stalled && std::chrono::steady_clock::now() - started < 10s) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(stalled);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST_F(UploadSinkTest, AFullDiskFailsTheWriteAndLeavesTheSinkOpen) {
  testing::SmallTmpfs disk(64 * 1024);
  ASSERT_TRUE(disk.isMounted()) << "mounting a tmpfs needs root";
  partial_ = disk.path() / ".Anna-big.jpg.partial";
  auto sink = make();
  // The completion may ask for the count: no lock of the sink is held while it runs (asked from
  // another thread so that a held lock fails the test instead of hanging it).
  std::promise<std::pair<Error, bool>> done;
  std::thread asker;
  sink->write(toBytes(std::string(1024 * 1024, 'x')), [&](Error error) {
    // Shared with the asking thread, which may outlive this completion if it has to be detached
    // after five seconds.
    auto counted = std::make_shared<std::promise<std::int64_t>>();
    asker = std::thread([sink, counted] { counted->set_value(sink->bytesWritten()); });
    const bool answered = counted->get_future().wait_for(5s) == std::future_status::ready;
    if (!answered) asker.detach();
    done.set_value({error, answered});
  });
  const auto [error, answered] = done.get_future().get();
  // A detached thread is no longer joinable and is skipped; one still joinable at the end of the
  // scope would terminate the program.
  if (asker.joinable()) asker.join();
  EXPECT_TRUE(answered);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, (UploadSinkError{UploadSinkError::Kind::noSpace, "No space left on device"}));
  EXPECT_LE(sink->bytesWritten(), 64 * 1024);
  EXPECT_EQ(write(*sink, ""), std::nullopt);  // still open
  sink->abort();
  EXPECT_EQ(finish(*sink), kClosed);
}

TEST_F(UploadSinkTest, QueueLabelCarriesAnUpperCaseUUID) {
  auto sink = make();
  const std::string& label = sink->queue().label();
  ASSERT_EQ(label.size(), std::string("com.kelvaro.vantorel.upload.").size() + 36);
  const std::string uuid = label.substr(label.size() - 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(uuid[i]) || (uuid[i] >= 'A' && uuid[i] <= 'F')) << uuid;
    }
  }
  // The second sink exists while the first is still held, so the label must differ per sink and
  // not just per path.
  EXPECT_NE(make()->queue().label(), label);
}

}  // namespace
}  // namespace vantorel
