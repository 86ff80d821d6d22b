/*
 * Plays a capture service from a script. The service keeps the scripted answers, the event log and
 * the numbering of streams under its lock, and a stream keeps its state under its own. A call
 * records its event, settles the result at once, then queues the completion. Streams ask the
 * service for scripted failures while holding their own lock, so service code must not take a
 * stream's lock while holding the service's, or the two could deadlock.
 */
#include "tests/support/FakeCaptureService.h"

#include <utility>

namespace vantorel::testing {

// The stream owns the service, while the service keeps weak pointers to its streams. Strong
// pointers both ways would form a cycle and neither would be freed.
FakeCaptureStream::FakeCaptureStream(std::shared_ptr<FakeCaptureService> service,
                                     CaptureFilter filter, CaptureStreamConfiguration configuration,
                                     std::shared_ptr<SerialQueue> sampleQueue,
                                     CaptureStreamHandlers handlers)
    : service_(std::move(service)),
      filter_(std::move(filter)),
      configuration_(configuration),
      sampleQueue_(std::move(sampleQueue)),
      handlers_(std::move(handlers)) {}

FakeCaptureStream::State FakeCaptureStream::state() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

// The event is recorded before the outcome is known, so a refused start appears in the log as
// well. numberOf() and record() take the service's lock one after the other and must not be called
// with it held.
void FakeCaptureStream::start(std::function<void(Result<void, CaptureServiceError>)> completion) {
  const int number = service_->numberOf(this);
  service_->record("start " + std::to_string(number));
  Result<void, CaptureServiceError> result;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A stream starts once. After it has stopped, a new start gets alreadyStarted too, and the
    // caller has to make another stream.
    if (state_ != State::made) {
      result = failure(
          CaptureServiceError{CaptureServiceError::Code::alreadyStarted, "stream already started"});
    } else if (auto error = service_->startFailure()) {
      // A scripted failure uses the stream up, so clearing the failure and starting the same
      // stream again does not work.
      state_ = State::stopped;
      result = failure(*error);
    } else {
      state_ = State::running;
    }
  }
  // Queued after the lock is released and the state is set, so the completion sees the new state
  // and may call back into the stream.
  service_->queue_.async([completion = std::move(completion), result] {
    if (completion) completion(result);
  });
}

// Has three outcomes: refused when not running, kept back while the service holds stops, or
// carried out with or without a scripted failure.
void FakeCaptureStream::stop(std::function<void(Result<void, CaptureServiceError>)> completion) {
  service_->record("stop " + std::to_string(service_->numberOf(this)));
  Result<void, CaptureServiceError> result;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != State::running) {
      result =
          failure(CaptureServiceError{CaptureServiceError::Code::notStarted, "stream not running"});
    } else if (service_->holdsStops()) {
      // Returns with the state still running and nothing queued, so deliver() goes on working. The
      // completion waits here until finishStop() moves it out.
      stopHeld_ = true;
      heldStop_ = std::move(completion);
      return;
    } else if (auto error = service_->stopFailure()) {
      result = failure(*error);
    }
    // Reached on a scripted failure too: the caller gets the error, yet the stream has ended and a
    // second stop gets notStarted.
    state_ = State::stopped;
  }
  service_->queue_.async([completion = std::move(completion), result] {
    if (completion) completion(result);
  });
}

bool FakeCaptureStream::finishStop() {
  std::function<void(Result<void, CaptureServiceError>)> completion;
  Result<void, CaptureServiceError> result;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The flag is kept apart from the stored function because a held stop may have an empty
    // completion, which must still count as held.
    if (!stopHeld_) return false;
    stopHeld_ = false;
    completion = std::move(heldStop_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    heldStop_ = nullptr;
    // The failure is looked up now, not when stop() was called, so a test can set it while the
    // stop is held.
    if (auto error = service_->stopFailure()) result = failure(*error);
    state_ = State::stopped;
  }
  service_->queue_.async([completion = std::move(completion), result] {
    if (completion) completion(result);
  });
  return true;
}

// True means the sample was queued, not that it was received. A stop that follows does not take it
// back, so tests must drain the sample queue before they check what arrived.
bool FakeCaptureStream::deliver(CaptureSample sample) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != State::running) return false;
  }
  // The task carries its own copy of the handler and the sample, so it does not need the stream
  // once queued.
  sampleQueue_->async([onSample = handlers_.onSample, sample = std::move(sample)] {
    if (onSample) onSample(sample);
  });
  return true;
}

// The state changes under the lock before anything is reported, so of two calls one wins and
// onStopped is queued once.
bool FakeCaptureStream::stopBySelf(CaptureServiceError error) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != State::running) return false;
    state_ = State::stopped;
  }
  service_->record("stopped " + std::to_string(service_->numberOf(this)));
  service_->queue_.async([onStopped = handlers_.onStopped, self = this, error = std::move(error)] {
    if (onStopped) onStopped(self, error);
  });
  return true;
}

FakeCaptureService::FakeCaptureService() : queue_("com.kelvaro.vantorel.test.capture-service") {}

void FakeCaptureService::setContent(ShareableContent content) {
  std::lock_guard<std::mutex> hold(lock_);
  content_ = std::move(content);
}

void FakeCaptureService::failListing(std::optional<CaptureServiceError> error) {
  std::lock_guard<std::mutex> hold(lock_);
  listingFailure_ = std::move(error);
}

void FakeCaptureService::failMakeStream(std::optional<CaptureServiceError> error) {
  std::lock_guard<std::mutex> hold(lock_);
  makeFailure_ = std::move(error);
}

// state() takes and drops the stream's lock before the service's lock is taken, so the two are not
// held together here.
std::optional<std::string> FakeCaptureStream::sharedTitle() const {
  if (state() != State::running) return std::nullopt;
  std::lock_guard<std::mutex> hold(service_->lock_);
  return service_->sharedTitle_;
}

void FakeCaptureService::setSharedTitle(std::optional<std::string> title) {
  std::lock_guard<std::mutex> hold(lock_);
  sharedTitle_ = std::move(title);
}

void FakeCaptureService::failStart(std::optional<CaptureServiceError> error) {
  std::lock_guard<std::mutex> hold(lock_);
  startFailure_ = std::move(error);
}

void FakeCaptureService::failStop(std::optional<CaptureServiceError> error) {
  std::lock_guard<std::mutex> hold(lock_);
  stopFailure_ = std::move(error);
}

void FakeCaptureService::holdStops(bool hold) {
  std::lock_guard<std::mutex> guard(lock_);
  holdStops_ = hold;
}

void FakeCaptureService::shareableContent(
    ShareableContentOptions options,
    std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) {
  // Must come before the lock below: record() takes the same mutex, which cannot be locked twice
  // by one thread.
  record("list");
  Result<ShareableContent, CaptureServiceError> result;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Stored ahead of the failure check, so the options of a failing request can be inspected as
    // well.
    lastListingOptions_ = options;
    if (listingFailure_) {
      result = failure(*listingFailure_);
    } else {
      result = content_;
    }
  }
  // The answer was chosen above, so a later setContent() or failListing() does not alter one
  // already on its way.
  queue_.async([completion = std::move(completion), result = std::move(result)] {
    if (completion) completion(result);
  });
}

// Answers directly, without the queue. A scripted failure returns before anything is stored, so it
// uses up no number and leaves no event.
Result<std::shared_ptr<CaptureStream>, CaptureServiceError> FakeCaptureService::makeStream(
    const CaptureFilter& filter, const CaptureStreamConfiguration& configuration,
    std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers) {
  std::lock_guard<std::mutex> hold(lock_);
  if (makeFailure_) return failure(*makeFailure_);
  // shared_from_this() needs the service to be owned by a shared_ptr already; a service on the
  // stack would not work.
  auto stream = std::make_shared<FakeCaptureStream>(shared_from_this(), filter, configuration,
                                                    std::move(sampleQueue), std::move(handlers));
  streams_.push_back(stream);
  // Kept in step with streams_, because numberOf() turns the index in this list into the stream's
  // number.
  streamAddresses_.push_back(stream.get());
  madeStreams_.push_back(MadeStream{filter, configuration});
  // Appends directly because record() would lock again. The size after the push is the number: the
  // first stream gives "make 1".
  events_.push_back("make " + std::to_string(streams_.size()));
  return std::shared_ptr<CaptureStream>(stream);
}

std::vector<std::shared_ptr<FakeCaptureStream>> FakeCaptureService::streams() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::shared_ptr<FakeCaptureStream>> out;
  // Released streams stay in as null, so stream n is still found at index n - 1.
  for (const auto& weak : streams_) out.push_back(weak.lock());
  return out;
}

std::vector<FakeCaptureService::MadeStream> FakeCaptureService::madeStreams() const {
  std::lock_guard<std::mutex> hold(lock_);
  return madeStreams_;
}

// Null also when the last stream made has been released, even if earlier ones are alive.
std::shared_ptr<FakeCaptureStream> FakeCaptureService::lastStream() const {
  std::lock_guard<std::mutex> hold(lock_);
  return streams_.empty() ? nullptr : streams_.back().lock();
}

std::optional<ShareableContentOptions> FakeCaptureService::lastListingOptions() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lastListingOptions_;
}

std::vector<std::string> FakeCaptureService::events() const {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

// Passes on the null pointer when the allocation fails, so a caller with unusual sizes has to
// check.
std::shared_ptr<PixelBuffer> FakeCaptureService::solidBuffer(int width, int height,
                                                             std::array<std::uint8_t, 3> bgr) {
  auto buffer = PixelBuffer::allocate(width, height);
  if (!buffer) return buffer;
  for (int y = 0; y < height; ++y) {
    // Steps by bytesPerRow and not by width * 4, since rows may be padded. The cast makes the
    // product size_t, so a large buffer does not overflow int.
    std::uint8_t* row = buffer->baseAddress() + static_cast<std::size_t>(y) * buffer->bytesPerRow();
    for (int x = 0; x < width; ++x) {
      row[x * 4 + 0] = bgr[0];
      row[x * 4 + 1] = bgr[1];
      row[x * 4 + 2] = bgr[2];
      // Alpha at full value makes the pixel opaque. At four bytes a pixel, x = 2 fills bytes 8 to
      // 11 and this is byte 11.
      row[x * 4 + 3] = 255;
    }
  }
  return buffer;
}

void FakeCaptureService::record(std::string event) {
  std::lock_guard<std::mutex> hold(lock_);
  events_.push_back(std::move(event));
}

// Compares addresses without using the stream, and returns 0 for one this service did not make.
int FakeCaptureService::numberOf(const FakeCaptureStream* stream) const {
  std::lock_guard<std::mutex> hold(lock_);
  for (std::size_t i = 0; i < streamAddresses_.size(); ++i) {
    if (streamAddresses_[i] == stream) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::optional<CaptureServiceError> FakeCaptureService::startFailure() const {
  std::lock_guard<std::mutex> hold(lock_);
  return startFailure_;
}

std::optional<CaptureServiceError> FakeCaptureService::stopFailure() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stopFailure_;
}

bool FakeCaptureService::holdsStops() const {
  std::lock_guard<std::mutex> hold(lock_);
  return holdStops_;
}

}  // namespace vantorel::testing
