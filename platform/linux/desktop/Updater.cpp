/*
 * Runs update checks for the desktop app: it fetches a feed on a thread, parses it there, and
 * reports the outcome on the updater's queue. Both public triggers lead into check(), which
 * settles the feed address and the delegate's consent before it starts the download thread. That
 * thread works on copies and posts its result back to finish(), which informs the presenter. The
 * checking_ flag spans the time from thread start to finish(), and setChecking() turns its changes
 * into observer calls.
 */
#include "platform/linux/desktop/Updater.h"

#include <cassert>

namespace vantorel {

std::shared_ptr<Updater> Updater::start(std::shared_ptr<SerialQueue> queue, Settings settings,
                                        std::weak_ptr<Delegate> delegate,
                                        std::shared_ptr<UpdatePresenter> presenter) {
  assert(queue && presenter);
  VANTOREL_ASSERT_ON(*queue);
  auto updater = std::make_shared<Updater>(Passkey{}, std::move(queue), std::move(settings),
                                           std::move(delegate), std::move(presenter));
  // Sampled once, here: check() asks for the address anew each time, but canCheckForUpdates keeps
  // building on this answer.
  updater->hasFeed_ = updater->currentFeed().has_value();
  updater->canCheck_ = updater->hasFeed_;
  // The schedule's closure must not own the updater: only the destructor cancels the schedule, so
  // a strong reference would keep both alive.
  std::weak_ptr<Updater> weak = updater;
  updater->schedule_ = updater->queue_->repeating(updater->settings_.firstCheckDelay,
                                                  updater->settings_.checkInterval, [weak] {
                                                    if (auto self = weak.lock())
                                                      self->checkForUpdatesInBackground();
                                                  });
  return updater;
}

Updater::Updater(Passkey, std::shared_ptr<SerialQueue> queue, Settings settings,
                 std::weak_ptr<Delegate> delegate, std::shared_ptr<UpdatePresenter> presenter)
    : queue_(std::move(queue)),
      settings_(std::move(settings)),
      delegate_(std::move(delegate)),
      presenter_(std::move(presenter)) {}

Updater::~Updater() {
  schedule_.cancel();
  // Set before the join, which would otherwise wait for the transfer to run its course.
  cancelled_->store(true);
  if (download_.joinable()) download_.join();
}

Updater::Observation Updater::observeCanCheckForUpdates(std::function<void()> handler) {
  VANTOREL_ASSERT_ON(*queue_);
  auto observation = std::make_shared<const std::function<void()>>(std::move(handler));
  // Only a weak reference is stored, so the caller's observation is the sole owner; a dropped one
  // leaves an expired entry until setChecking() sweeps it.
  observers_.push_back(observation);
  (*observation)();
  return observation;
}

std::optional<std::string> Updater::feedURL() const {
  if (settings_.feedURL.empty()) return std::nullopt;
  return settings_.feedURL;
}

void Updater::checkForUpdates() { check(kUserInitiatedCheck); }

void Updater::checkForUpdatesInBackground() { check(kScheduledCheck); }

std::optional<std::string> Updater::currentFeed() {
  if (auto delegate = delegate_.lock()) {
    if (std::optional<std::string> feed = delegate->feedURLString(*this)) return feed;
  }
  return feedURL();
}

void Updater::check(std::int64_t kind) {
  VANTOREL_ASSERT_ON(*queue_);
  if (checking_) return;
  const std::optional<std::string> feed = currentFeed();
  if (!feed) {
    logger_.info("update check skipped: no feed");
    if (kind == kUserInitiatedCheck) presenter_->showCheckFailed({UpdateCheckError::Code::noFeed});
    return;
  }
  if (auto delegate = delegate_.lock()) {
    const Result<void, UpdaterError> allowed = delegate->mayPerform(*this, kind);
    if (!allowed) {
      logger_.info("update check not performed: %{public}s (%{public}s, code %d)",
                   allowed.error().description, allowed.error().domain, allowed.error().code);
      return;
    }
  }

  logger_.info("checking for updates at %{public}s", *feed);
  // Comes after every early return, because only finish() clears the flag again.
  setChecking(true);
  // Assigning to a std::thread that is still joinable would terminate the program.
  if (download_.joinable()) download_.join();  // the previous check's thread has ended its work
  download_ = std::thread([weak = weak_from_this(), queue = queue_, cancelled = cancelled_, kind,
                           url = *feed, limits = settings_.limits,
                           agent = "Vantorel/" + settings_.currentVersion] {
    const Result<std::string, UpdateCheckError> body =
        CurlFeedChecker::fetch(url, limits, agent, *cancelled);
    Result<UpdateFeed, UpdateCheckError> result =
        body ? UpdateFeed::parse(*body) : failure(body.error());
    // Parsing is already done here; if the updater is gone by the time this runs, the result is
    // dropped.
    queue->async([weak, kind, result = std::move(result)] {
      if (auto self = weak.lock()) self->finish(kind, result);
    });
  });
}

void Updater::finish(std::int64_t kind, const Result<UpdateFeed, UpdateCheckError>& result) {
  // Cleared first, so a presenter called below can already start another check.
  setChecking(false);
  const bool userInitiated = kind == kUserInitiatedCheck;
  if (!result) {
    logger_.error("update check failed: %{public}s", result.error().description());
    if (userInitiated) presenter_->showCheckFailed(result.error());
    return;
  }
  const UpdateFeed& feed = *result;
  logger_.info("update feed offers %{public}s (build %{public}s); this is %{public}s", feed.version,
               feed.build, settings_.currentVersion);
  if (feed.isNewer(settings_.currentVersion)) {
    presenter_->showUpdate(feed);
  } else if (userInitiated) {
    presenter_->showNewestVersion(settings_.currentVersion);
  }
}

void Updater::setChecking(bool checking) {
  checking_ = checking;
  const bool canCheck = hasFeed_ && !checking;
  // Without a feed the value stays false through a whole check, false replacing false, and no
  // observer is called.
  if (canCheck_.exchange(canCheck) == canCheck) return;
  // Handlers run from this list of strong references, since one may add an observer or drop its
  // own observation while the loop runs.
  std::vector<std::shared_ptr<const std::function<void()>>> live;
  std::erase_if(observers_, [&](const auto& weak) {
    if (auto observer = weak.lock()) {
      live.push_back(std::move(observer));
      return false;
    }
    return true;
  });
  for (const auto& observer : live) (*observer)();
}

}  // namespace vantorel
