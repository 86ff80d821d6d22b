// AppModel: the shareable sources, the selection, starting and stopping sharing.
#include "Vantorel/AppModel.h"
#include "platform/linux/desktop/BundleInfo.h"

namespace vantorel {

namespace {

// Shown when the listing works but offers nothing at all.
constexpr const char* kNothingToShareText =
    "Vantorel can't see a screen: the desktop offers nothing to share.";

}  // namespace

void AppModel::refreshSources(std::function<void()> done) {
  VANTOREL_ASSERT_ON(mainQueue());
  std::weak_ptr<AppModel> weak = weak_from_this();
  std::shared_ptr<SerialQueue> main = environment_.main;
  capture_->listSources(BundleInfo::identifier(),
                        [weak, main, done = std::move(done)](
                            Result<std::vector<CaptureSource>, CaptureError> listed) {
                          main->async([weak, done, listed = std::move(listed)] {
                            if (auto self = weak.lock()) self->finishRefresh(listed);
                            if (done) done();
                          });
                        });
}

void AppModel::finishRefresh(const Result<std::vector<CaptureSource>, CaptureError>& listed) {
  if (!listed) {
    sources_.set({});
    permissionHint_.set(listed.error().description());
    return;
  }
  const std::vector<CaptureSource>& list = *listed;
  sources_.set(list);
  permissionHint_.set(list.empty() ? std::optional<std::string>(kNothingToShareText)
                                   : std::nullopt);

  if (selectedID() && findSource(*selectedID())) return;
  if (isSharing()) stopSharing();  // the shared source has vanished, or nothing was selected

  std::optional<std::string> pick;
  for (const CaptureSource& source : list) {
    if (source.kind == CaptureSource::Kind::display) {
      pick = source.id;
      break;
    }
  }
  if (!pick && !list.empty()) pick = list.front().id;
  setSelectedID(std::move(pick));
}

const CaptureSource* AppModel::findSource(const std::string& id) const {
  for (const CaptureSource& source : sources()) {
    if (source.id == id) return &source;
  }
  return nullptr;
}

void AppModel::setSelectedID(std::optional<std::string> id) {
  VANTOREL_ASSERT_ON(mainQueue());
  if (!selectedID_.set(std::move(id))) return;
  if (isSharing()) {
    stopCapture();
    startSharing();
  }
}

void AppModel::startSharing() {
  VANTOREL_ASSERT_ON(mainQueue());
  if (!selectedID()) return;
  const CaptureSource* found = findSource(*selectedID());
  if (found == nullptr) return;
  captureError_.set(std::nullopt);
  isStarting_.set(true);

  const CaptureSource source = *found;
  const VantorelConfig config = this->config();
  const std::uint64_t generation = stopGeneration_;
  std::weak_ptr<AppModel> weak = weak_from_this();
  enqueueCapture([weak, source, config, generation](std::function<void()> finished) {
    auto self = weak.lock();
    if (!self) return finished();
    std::shared_ptr<SerialQueue> main = self->environment_.main;
    self->capture_->start(
        source, config,
        [weak, main, source, generation, finished](Result<void, CaptureStartError> started) {
          main->async([weak, source, generation, finished, started] {
            if (auto self = weak.lock()) self->finishStart(source, generation, started);
            finished();
          });
        });
  });
}

void AppModel::finishStart(const CaptureSource& source, std::uint64_t generation,
                           const Result<void, CaptureStartError>& started) {
  // "Starting…" ends last, so the status line goes straight to the outcome.
  const bool current = generation == stopGeneration_;
  if (!started) {
    captureError_.set(describe(started.error()));
    isSharing_.set(false);
    if (current) isStarting_.set(false);
    return;
  }
  // A stop requested after this start was queued runs next and stops the engine again; showing
  // "sharing" until then would leave the menu and /status claiming a capture that is going away.
  if (!current) return;
  // A source the desktop chose in its own dialog is named as the desktop tells it from now on.
  const std::optional<std::string> shared = capture_->sharedTitle();
  sharedTitle_.set(shared);
  // The flag first: an observer that shows "sharing" (the menu, the headless lines) must never
  // be ahead of what /status reports.
  sharingFlag_->set(true, shared.value_or(source.title));
  isSharing_.set(true);
  isStarting_.set(false);
}

void AppModel::stopSharing() {
  VANTOREL_ASSERT_ON(mainQueue());
  stopCapture();
  screenHistory_->clear();
}

void AppModel::stopCapture() {
  ++stopGeneration_;
  isStarting_.set(false);
  sharingFlag_->set(false, std::nullopt);
  isSharing_.set(false);
  std::weak_ptr<AppModel> weak = weak_from_this();
  enqueueCapture([weak](std::function<void()> finished) {
    auto self = weak.lock();
    if (!self) return finished();
    self->capture_->stop(finished);
  });
}

void AppModel::enqueueCapture(CaptureOperation operation) {
  pendingCaptures_.push_back(std::move(operation));
  if (!captureRunning_) runNextCapture();
}

void AppModel::runNextCapture() {
  if (pendingCaptures_.empty()) {
    captureRunning_ = false;
    return;
  }
  captureRunning_ = true;
  CaptureOperation operation = std::move(pendingCaptures_.front());
  pendingCaptures_.pop_front();
  // The operation may finish on any thread; the next one starts on the main queue. The chain
  // holds the coordinator weakly: when it is gone, the remaining operations are dropped with it.
  std::weak_ptr<AppModel> weak = weak_from_this();
  std::shared_ptr<SerialQueue> main = environment_.main;
  operation([weak, main] {
    main->async([weak] {
      if (auto self = weak.lock()) self->runNextCapture();
    });
  });
}

void AppModel::captureDidStop(const std::optional<CaptureServiceError>& error) {
  sharingFlag_->set(false, std::nullopt);
  isSharing_.set(false);
  screenHistory_->clear();
  captureError_.set(error ? std::optional<std::string>("Sharing stopped: " + error->description())
                          : std::nullopt);
  std::weak_ptr<AppModel> weak = weak_from_this();
  environment_.main->async([weak] {
    if (auto self = weak.lock()) self->refreshSources();
  });
}

}  // namespace vantorel
