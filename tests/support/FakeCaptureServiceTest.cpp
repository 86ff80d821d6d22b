/*
 * Tests the fake itself, so that tests built on it can rely on its order of events. A small
 * fixture makes streams whose handlers note what arrives and on which queue, and its start and
 * stop wait for the completion before returning. Samples and onStopped arrive later on their
 * queues, so a test drains the queue with an empty synchronous task before it looks at what was
 * collected.
 */
#include <gtest/gtest.h>

#include <future>

#include "tests/support/FakeCaptureService.h"

namespace vantorel::testing {
namespace {

using Status = Result<void, CaptureServiceError>;

const CaptureServiceError kGone{CaptureServiceError::Code::sourceGone, "window closed"};

// Waits for a completion and records whether it ran on the service's queue.
struct Completion {
  // Good for one call: setting a promise twice throws, and so does asking twice for its future.
  // The handler keeps a pointer to this object, so wait() has to return before the object goes
  // away.
  std::promise<std::pair<Status, bool>> promise;
  std::function<void(Status)> handler(const FakeCaptureService& service) {
    return [this, &service](Status status) {
      promise.set_value({status, service.queue().isCurrent()});
    };
  }
  std::pair<Status, bool> wait() { return promise.get_future().get(); }
};

struct Fixture {
  std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>();
  std::shared_ptr<SerialQueue> sampleQueue = std::make_shared<SerialQueue>("test.samples");
  std::mutex lock;
  std::vector<int> delivered;  // buffer widths, in delivery order
  std::vector<std::string> stopped;
  // Combined with "and" on each sample, so one delivery on the wrong queue leaves it false for the
  // rest of the test.
  bool onSampleQueue = true;

  std::shared_ptr<FakeCaptureStream> make() {
    CaptureStreamHandlers handlers;
    // The handlers point back to the fixture, which must therefore outlive the queued deliveries.
    handlers.onSample = [this](const CaptureSample& sample) {
      std::lock_guard<std::mutex> hold(lock);
      onSampleQueue = onSampleQueue && sampleQueue->isCurrent();
      delivered.push_back(sample.buffer->width());
    };
    handlers.onStopped = [this](const CaptureStream*, const CaptureServiceError& error) {
      std::lock_guard<std::mutex> hold(lock);
      stopped.push_back(error.description());
    };
    auto made = service->makeStream(CaptureFilter::ofDisplay({}), {}, sampleQueue, handlers);
    EXPECT_TRUE(made.has_value());
    // makeStream() returns the base type, so the fake's own type is fetched from the service. The
    // service holds it weakly, and the result above keeps the stream alive until this line has its
    // own pointer.
    return service->lastStream();
  }
  // Blocks until the completion has run. Calling it on the service's queue would wait forever,
  // since that queue has to run the completion.
  Status start(FakeCaptureStream& stream) {
    Completion c;
    stream.start(c.handler(*service));
    auto [status, onQueue] = c.wait();
    EXPECT_TRUE(onQueue);
    return status;
  }
  Status stop(FakeCaptureStream& stream) {
    Completion c;
    stream.stop(c.handler(*service));
    auto [status, onQueue] = c.wait();
    EXPECT_TRUE(onQueue);
    return status;
  }
};

TEST(FakeCaptureServiceTest, ListsTheScriptedContentOrFailure) {
  Fixture f;
  f.service->setContent({{{7, {0, 0, 100, 50}, true}}, {}, {}});
  std::promise<Result<ShareableContent, CaptureServiceError>> listed;
  f.service->shareableContent({}, [&](auto result) { listed.set_value(result); });
  auto content = listed.get_future().get();
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->displays.at(0).displayID, 7u);

  f.service->failListing(CaptureServiceError{CaptureServiceError::Code::noDisplay, "no display"});
  std::promise<Result<ShareableContent, CaptureServiceError>> failed;
  f.service->shareableContent({}, [&](auto result) { failed.set_value(result); });
  auto error = failed.get_future().get();
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().description(), "no display");
}

// Buffer widths serve as sample numbers: 1, 2 and 3 must arrive in that order, while 4 and 9,
// offered before the start and after the stop, must be missing.
TEST(FakeCaptureServiceTest, StreamsFollowTheirLifecycle) {
  Fixture f;
  auto stream = f.make();
  EXPECT_FALSE(stream->deliver({FakeCaptureService::solidBuffer(4, 4), {}, 0}))
      << "nothing is delivered before start";
  EXPECT_TRUE(f.start(*stream).has_value());
  EXPECT_EQ(f.start(*stream).error().code, CaptureServiceError::Code::alreadyStarted);
  for (int width : {1, 2, 3}) {
    EXPECT_TRUE(stream->deliver({FakeCaptureService::solidBuffer(width, 1), {}, 0}));
  }
  EXPECT_TRUE(f.stop(*stream).has_value());
  EXPECT_FALSE(stream->deliver({FakeCaptureService::solidBuffer(9, 1), {}, 0}));
  EXPECT_EQ(f.stop(*stream).error().code, CaptureServiceError::Code::notStarted);
  // The queue is serial, so this returns after the three samples queued earlier have been handled.
  // It comes before the lock is taken, because the handler needs that lock and would otherwise
  // block.
  f.sampleQueue->sync([] {});
  std::lock_guard<std::mutex> hold(f.lock);
  EXPECT_EQ(f.delivered, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(f.onSampleQueue);
  // The second start and the second stop were refused but still appear, since the log holds
  // requests and not successes.
  EXPECT_EQ(f.service->events(),
            (std::vector<std::string>{"make 1", "start 1", "start 1", "stop 1", "stop 1"}));
}

TEST(FakeCaptureServiceTest, ReportsScriptedFailuresAndStopsBySelf) {
  Fixture f;
  f.service->failMakeStream(kGone);
  EXPECT_FALSE(f.service->makeStream(CaptureFilter::ofDisplay({}), {}, f.sampleQueue, {}));
  // Scripted failures last until cleared, so without this the next make would fail as well.
  f.service->failMakeStream(std::nullopt);

  f.service->failStart(kGone);
  auto failing = f.make();
  EXPECT_EQ(f.start(*failing).error(), kGone);
  EXPECT_EQ(failing->state(), FakeCaptureStream::State::stopped);
  f.service->failStart(std::nullopt);

  // A fresh stream is needed because the failed start left the other one stopped for good.
  auto stream = f.make();
  ASSERT_TRUE(f.start(*stream).has_value());
  EXPECT_TRUE(stream->stopBySelf(kGone));
  EXPECT_FALSE(stream->stopBySelf(kGone)) << "only a running stream stops by itself";
  EXPECT_EQ(f.stop(*stream).error().code, CaptureServiceError::Code::notStarted);
  // Lets the queued onStopped finish before the list is read.
  f.service->queue().sync([] {});
  {
    std::lock_guard<std::mutex> hold(f.lock);
    // A single entry shows that the refused second stopBySelf() reported nothing.
    EXPECT_EQ(f.stopped, std::vector<std::string>{"window closed"});
  }

  auto third = f.make();
  ASSERT_TRUE(f.start(*third).has_value());
  f.service->failStop(kGone);
  // The error reaches the caller even though the stream does end, so a failed stop must not be
  // taken as still running.
  EXPECT_EQ(f.stop(*third).error(), kGone);
  EXPECT_EQ(third->state(), FakeCaptureStream::State::stopped);
}

}  // namespace
}  // namespace vantorel::testing
