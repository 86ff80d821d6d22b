// The software-update framework: a small feed checker.
//
// The updater checks its feed (a JSON document, see UpdateFeed) once shortly after it starts and
// then once a day (scheduled checks), and whenever it is asked to check now (checks the user
// started). Before every check it asks its delegate, which may refuse it, and asks it for the feed
// address, which may replace the built-in one. One check runs at a time; the download runs on a
// thread of its own. A newer version is handed to the presenter whatever started the check; for a
// check the user started the presenter also hears "nothing newer" and failures, while a failed
// scheduled check is only logged (category "updater"). Nothing is ever installed.
//
// Threading: create the updater and call every member on its queue (the application's main
// queue); the delegate, the presenter and the observers are called there. canCheckForUpdates()
// may be read from any thread. Destroying the updater cancels its schedule and any running
// transfer and waits for the download thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/support/Logger.h"
#include "core/support/Result.h"
#include "core/support/SerialQueue.h"
#include "core/updates/UpdatePresenter.h"
#include "core/updates/UpdaterError.h"
#include "platform/linux/desktop/CurlFeedChecker.h"

namespace vantorel {

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  // The raw check kinds handed to the delegate.
  static constexpr std::int64_t kUserInitiatedCheck = 0;
  static constexpr std::int64_t kScheduledCheck = 1;

  struct Settings {
    // The running version, compared with the feed's.
    std::string currentVersion = "0";
    // The built-in feed address; empty when the build has none.
    std::string feedURL;
    // Seconds from start to the first scheduled check, then between scheduled checks.
    double firstCheckDelay = 30.0;
    double checkInterval = 24.0 * 60.0 * 60.0;
    // Time, size and redirect limits of one fetch.
    CurlFeedChecker::Limits limits;
  };

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Asked before every check with its raw kind; an error refuses the check, which is dropped
    // (the next scheduled one is asked again).
    virtual Result<void, UpdaterError> mayPerform(Updater& updater, std::int64_t checkKind) = 0;
    // The feed address to use instead of the built-in one, or none to keep it.
    virtual std::optional<std::string> feedURLString(Updater& updater) = 0;
  };

  // Keeps an observer of canCheckForUpdates registered while it lives.
  using Observation = std::shared_ptr<const std::function<void()>>;

  // Creates the updater and starts its schedule. `delegate` is held weakly (none: every check
  // may run, with the built-in feed); `presenter` is required.
  [[nodiscard]] static std::shared_ptr<Updater> start(std::shared_ptr<SerialQueue> queue,
                                                      Settings settings,
                                                      std::weak_ptr<Delegate> delegate,
                                                      std::shared_ptr<UpdatePresenter> presenter);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // True while a feed address is known (the delegate's or the built-in one, as found at start)
  // and no check is running. Any thread.
  [[nodiscard]] bool canCheckForUpdates() const { return canCheck_.load(); }

  // Calls `handler` at once and then after every change of canCheckForUpdates, on the queue,
  // while the returned observation lives.
  [[nodiscard]] Observation observeCanCheckForUpdates(std::function<void()> handler);

  // The built-in feed address, or none.
  [[nodiscard]] std::optional<std::string> feedURL() const;

  // Starts a check the user asked for (raw kind 0). Ignored while a check runs.
  void checkForUpdates();
  // Starts a scheduled check (raw kind 1) now, as the daily schedule does. Ignored while a
  // check runs.
  void checkForUpdatesInBackground();

 private:
  struct Passkey {};

 public:
  Updater(Passkey, std::shared_ptr<SerialQueue> queue, Settings settings,
          std::weak_ptr<Delegate> delegate, std::shared_ptr<UpdatePresenter> presenter);

 private:
  std::optional<std::string> currentFeed();
  void check(std::int64_t kind);
  void finish(std::int64_t kind, const Result<UpdateFeed, UpdateCheckError>& result);
  void setChecking(bool checking);

  // Constant after construction.
  const std::shared_ptr<SerialQueue> queue_;
  const Settings settings_;
  const std::weak_ptr<Delegate> delegate_;
  const std::shared_ptr<UpdatePresenter> presenter_;
  const Logger logger_{"updater"};
  // Set by the destructor so a running transfer ends early; shared with the download thread.
  const std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);

  // Used on the queue only.
  TaskHandle schedule_;
  bool hasFeed_ = false;
  bool checking_ = false;
  std::vector<std::weak_ptr<const std::function<void()>>> observers_;
  std::thread download_;  // the last check's thread; it has ended once checking_ is false

  // Written on the queue, read from any thread.
  std::atomic<bool> canCheck_{false};
};

}  // namespace vantorel
