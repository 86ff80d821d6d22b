#include "tests/support/FakeCaptureService.h"

#include <chrono>

namespace vantorel::testing {

class FakeCaptureService::Stream : public CaptureStream,
                                   public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::weak_ptr<FakeCaptureService> service, int number, CaptureStreamHandlers handlers)
      : service_(std::move(service)), number_(number), handlers_(std::move(handlers)) {}

  void start(std::function<void(Result<void, CaptureServiceError>)> completion) override {
    auto service = service_.lock();
    if (!service) return;
    service->record("start " + std::to_string(number_));
    std::optional<CaptureServiceError> error;
    {
      std::lock_guard guard(service->lock_);
      error = service->startError_;
      if (!error) {
        running_ = true;
        service->lastStarted_ = shared_from_this();
      }
    }
    service->queue_->async([service, completion, error, n = number_] {
      if (error) {
        service->record("start failed " + std::to_string(n));
        completion(failure(*error));
      } else {
        service->record("started " + std::to_string(n));
        completion({});
      }
    });
  }

  void stop(std::function<void(Result<void, CaptureServiceError>)> completion) override {
    auto service = service_.lock();
    if (!service) return;
    service->record("stop " + std::to_string(number_));
    bool wasRunning = false;
    {
      std::lock_guard guard(service->lock_);
      wasRunning = running_;
      running_ = false;
    }
    auto finish = [service, completion, wasRunning, n = number_] {
      service->queue_->async([service, completion, wasRunning, n] {
        service->record("stopped " + std::to_string(n));
        if (wasRunning) {
          completion({});
        } else {
          completion(failure(CaptureServiceError{CaptureServiceError::Code::notStarted,
                                                 "The stream is not running."}));
        }
      });
    };
    std::unique_lock guard(service->lock_);
    if (service->holdStops_) {
      service->heldStops_.push_back(finish);
      return;
    }
    guard.unlock();
    finish();
  }

  void endBySelf(const std::shared_ptr<FakeCaptureService>& service, CaptureServiceError error) {
    {
      std::lock_guard guard(service->lock_);
      if (!running_) return;
      running_ = false;
    }
    service->queue_->async([self = shared_from_this(), error] {
      if (self->handlers_.onStopped) self->handlers_.onStopped(self.get(), error);
    });
  }

 private:
  const std::weak_ptr<FakeCaptureService> service_;
  const int number_;
  const CaptureStreamHandlers handlers_;
  bool running_ = false;  // guarded by the service's lock
};

FakeCaptureService::FakeCaptureService()
    : queue_(std::make_shared<SerialQueue>("com.kelvaro.vantorel.test.capture-service")) {}

void FakeCaptureService::setContent(ShareableContent content) {
  std::lock_guard guard(lock_);
  content_ = std::move(content);
}

void FakeCaptureService::setListingError(std::optional<CaptureServiceError> error) {
  std::lock_guard guard(lock_);
  listingError_ = std::move(error);
}

void FakeCaptureService::setStartError(std::optional<CaptureServiceError> error) {
  std::lock_guard guard(lock_);
  startError_ = std::move(error);
}

void FakeCaptureService::setHoldStops(bool hold) {
  std::lock_guard guard(lock_);
  holdStops_ = hold;
}

void FakeCaptureService::releaseStops() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard guard(lock_);
    held.swap(heldStops_);
  }
  for (auto& finish : held) finish();
}

void FakeCaptureService::endStreamBySelf(CaptureServiceError error) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard guard(lock_);
    stream = lastStarted_.lock();
  }
  if (stream) stream->endBySelf(shared_from_this(), std::move(error));
}

std::vector<std::string> FakeCaptureService::events() const {
  std::lock_guard guard(lock_);
  return events_;
}

bool FakeCaptureService::waitForEvent(const std::string& event, double timeout) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::duration<double>(timeout), [&] {
    for (const auto& e : events_) {
      if (e == event) return true;
    }
    return false;
  });
}

void FakeCaptureService::record(std::string event) {
  {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void FakeCaptureService::shareableContent(
    ShareableContentOptions,
    std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) {
  record("list");
  ShareableContent content;
  std::optional<CaptureServiceError> error;
  {
    std::lock_guard guard(lock_);
    content = content_;
    error = listingError_;
  }
  queue_->async([completion = std::move(completion), content = std::move(content), error] {
    if (error) {
      completion(failure(*error));
    } else {
      completion(content);
    }
  });
}

Result<std::shared_ptr<CaptureStream>, CaptureServiceError> FakeCaptureService::makeStream(
    const CaptureFilter& filter, const CaptureStreamConfiguration&, std::shared_ptr<SerialQueue>,
    CaptureStreamHandlers handlers) {
  int number = 0;
  {
    std::lock_guard guard(lock_);
    number = ++streamCount_;
  }
  std::string what;
  switch (filter.kind) {
    case CaptureFilter::Kind::display:
      what = "display " + std::to_string(filter.display.displayID);
      break;
    case CaptureFilter::Kind::window:
      what = "window " + std::to_string(filter.window.windowID);
      break;
    case CaptureFilter::Kind::application:
      what = "app " + std::to_string(filter.application.processID);
      break;
  }
  record("make " + std::to_string(number) + " " + what);
  return std::make_shared<Stream>(weak_from_this(), number, std::move(handlers));
}

CaptureDisplay FakeCaptureService::display(std::uint32_t id, double width, double height,
                                           bool isMain) {
  CaptureDisplay display;
  display.displayID = id;
  display.frame = Rect{0, 0, width, height};
  display.isMain = isMain;
  return display;
}

CaptureWindow FakeCaptureService::window(std::uint32_t id, std::string title, std::int32_t pid,
                                         std::string appName) {
  CaptureWindow window;
  window.windowID = id;
  window.title = std::move(title);
  window.frame = Rect{10, 10, 800, 600};
  window.owningApplication = CaptureApplication{pid, std::move(appName), "org.example." + std::to_string(pid)};
  return window;
}

}  // namespace vantorel::testing
