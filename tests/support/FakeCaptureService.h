// A scripted CaptureService for unit tests of the logic above it (the capture engine).
//
// Tests set the shareable content and the failures to report, then drive each stream by hand:
// deliver() hands a sample to the receiver on the stream's sample queue, stopBySelf() reports a
// stream that ended on its own, holdStops() keeps a stop() under way (the stream still delivers,
// as a grab in progress does) until finishStop(). Completions and onStopped run on the fake's own
// serial queue, never inside the call that was given them, as with the real service. Every member
// may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/CaptureService.h"
#include "core/support/SerialQueue.h"

namespace vantorel::testing {

class FakeCaptureService;

class FakeCaptureStream : public CaptureStream {
 public:
  enum class State { made, running, stopped };

  void start(std::function<void(Result<void, CaptureServiceError>)> completion) override;
  void stop(std::function<void(Result<void, CaptureServiceError>)> completion) override;
  // The service's shared title (setSharedTitle) once this stream runs, else none.
  [[nodiscard]] std::optional<std::string> sharedTitle() const override;

  const CaptureFilter& filter() const { return filter_; }
  const CaptureStreamConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<SerialQueue>& sampleQueue() const { return sampleQueue_; }
  State state() const;

  // Queues `sample` for the receiver's onSample on the sample queue, as a running stream does.
  // Returns false (and delivers nothing) when the stream is not running.
  bool deliver(CaptureSample sample);

  // Completes a stop() that holdStops() kept under way: the stream becomes stopped and the stop's
  // completion runs on the service's queue. Returns false when no stop is being held.
  bool finishStop();

  // Ends a running stream by itself: its state becomes stopped and onStopped runs with `error`
  // on the service's queue. Returns false when the stream was not running.
  bool stopBySelf(CaptureServiceError error);

  FakeCaptureStream(std::shared_ptr<FakeCaptureService> service, CaptureFilter filter,
                    CaptureStreamConfiguration configuration,
                    std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers);

 private:
  // Constant after construction.
  const std::shared_ptr<FakeCaptureService> service_;
  const CaptureFilter filter_;
  const CaptureStreamConfiguration configuration_;
  const std::shared_ptr<SerialQueue> sampleQueue_;
  const CaptureStreamHandlers handlers_;

  mutable std::mutex lock_;
  // Guarded by lock_.
  State state_ = State::made;
  bool stopHeld_ = false;  // a stop() waits for finishStop()
  std::function<void(Result<void, CaptureServiceError>)> heldStop_;
};

class FakeCaptureService : public CaptureService,
                           public std::enable_shared_from_this<FakeCaptureService> {
 public:
  FakeCaptureService();

  // Scripting. A failure set here is reported by every later call until cleared with nullopt.
  void setContent(ShareableContent content);
  void failListing(std::optional<CaptureServiceError> error);
  void failMakeStream(std::optional<CaptureServiceError> error);
  void failStart(std::optional<CaptureServiceError> error);
  void failStop(std::optional<CaptureServiceError> error);
  // While on, a running stream's stop() is recorded but not carried out: the stream keeps
  // running (deliver() still works) until its finishStop() is called.
  void holdStops(bool hold);
  // What running streams say they share, as a desktop's dialog would tell (none by default).
  void setSharedTitle(std::optional<std::string> title);

  void shareableContent(
      ShareableContentOptions options,
      std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) override;
  [[nodiscard]] Result<std::shared_ptr<CaptureStream>, CaptureServiceError> makeStream(
      const CaptureFilter& filter, const CaptureStreamConfiguration& configuration,
      std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers) override;

  // Every stream made so far, in order (null for the ones already released).
  std::vector<std::shared_ptr<FakeCaptureStream>> streams() const;
  // The filter and configuration of every stream made so far, in order.
  struct MadeStream {
    CaptureFilter filter;
    CaptureStreamConfiguration configuration;
  };
  std::vector<MadeStream> madeStreams() const;
  // The last stream made, or null.
  std::shared_ptr<FakeCaptureStream> lastStream() const;
  // The options of the last listing request.
  std::optional<ShareableContentOptions> lastListingOptions() const;
  // What happened, in order: "list", "make <n>", "start <n>", "stop <n>", "stopped <n>" with n
  // the stream's number counting from 1.
  std::vector<std::string> events() const;

  // The service's own queue, where completions and onStopped run.
  const SerialQueue& queue() const { return queue_; }

  // A BGRA buffer of `width` x `height` filled with one colour (bytes blue, green, red).
  static std::shared_ptr<PixelBuffer> solidBuffer(int width, int height,
                                                  std::array<std::uint8_t, 3> bgr = {0, 0, 0});

 private:
  friend class FakeCaptureStream;
  void record(std::string event);
  int numberOf(const FakeCaptureStream* stream) const;
  std::optional<CaptureServiceError> startFailure() const;
  std::optional<CaptureServiceError> stopFailure() const;
  bool holdsStops() const;

  SerialQueue queue_;

  mutable std::mutex lock_;
  // Guarded by lock_.
  ShareableContent content_;
  std::optional<CaptureServiceError> listingFailure_;
  std::optional<CaptureServiceError> makeFailure_;
  std::optional<CaptureServiceError> startFailure_;
  std::optional<std::string> sharedTitle_;
  std::optional<CaptureServiceError> stopFailure_;
  bool holdStops_ = false;
  std::optional<ShareableContentOptions> lastListingOptions_;
  std::vector<std::weak_ptr<FakeCaptureStream>> streams_;
  std::vector<const FakeCaptureStream*> streamAddresses_;
  std::vector<MadeStream> madeStreams_;
  std::vector<std::string> events_;
};

}  // namespace vantorel::testing
