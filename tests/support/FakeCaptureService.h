// A scripted capture service for unit tests of the logic above the capture engine.
//
// The listing and the start and stop results are set by the test; every call is recorded as an
// event ("list", "make <filter>", "start <n>", "started <n>", "stop <n>", "stopped <n>", where n
// counts streams from 1), so a test can check the order in which the engine reached the service.
// Completions run on the fake's own queue, never inside the call, as the real service does.
// `holdStops` delays every stop completion until releaseStops(). Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/CaptureService.h"
#include "core/support/SerialQueue.h"

namespace vantorel::testing {

class FakeCaptureService : public CaptureService,
                           public std::enable_shared_from_this<FakeCaptureService> {
 public:
  FakeCaptureService();

  // ---- Script.
  void setContent(ShareableContent content);
  // Every later listing fails with `error` (nothing: succeed again).
  void setListingError(std::optional<CaptureServiceError> error);
  // Every later stream start fails with `error` (nothing: succeed again).
  void setStartError(std::optional<CaptureServiceError> error);
  // While true, stop completions wait for releaseStops().
  void setHoldStops(bool hold);
  void releaseStops();

  // Stops the most recently started stream by itself with `error`, as when its window closes.
  void endStreamBySelf(CaptureServiceError error);

  // ---- Observation.
  std::vector<std::string> events() const;
  // Waits up to `timeout` seconds until an event equal to `event` has been recorded.
  bool waitForEvent(const std::string& event, double timeout = 10.0) const;
  // Returns once every completion queued so far has run.
  void drain() const { queue_->sync([] {}); }

  // ---- CaptureService.
  void shareableContent(
      ShareableContentOptions options,
      std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) override;
  Result<std::shared_ptr<CaptureStream>, CaptureServiceError> makeStream(
      const CaptureFilter& filter, const CaptureStreamConfiguration& configuration,
      std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers) override;

  // Helpers to build listings.
  static CaptureDisplay display(std::uint32_t id, double width = 1440, double height = 900,
                                bool isMain = false);
  static CaptureWindow window(std::uint32_t id, std::string title, std::int32_t pid,
                              std::string appName);

 private:
  class Stream;
  void record(std::string event);

  const std::shared_ptr<SerialQueue> queue_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  // Guarded by lock_.
  ShareableContent content_;
  std::optional<CaptureServiceError> listingError_;
  std::optional<CaptureServiceError> startError_;
  bool holdStops_ = false;
  std::vector<std::function<void()>> heldStops_;
  std::vector<std::string> events_;
  int streamCount_ = 0;
  std::weak_ptr<Stream> lastStarted_;
};

}  // namespace vantorel::testing
