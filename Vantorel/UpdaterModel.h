// The update scheduler: the thin layer between the software-update framework (Updater) and the
// rest of the application.
//
// It starts the updater with itself as the delegate, mirrors the updater's canCheckForUpdates for
// the menu's "Check for Updates…", lets the "VantorelFeedURL" preference replace the built-in feed
// address, and refuses the updater's scheduled checks while the screen is shared (the decision is
// UpdateCheckPolicy's). Checks the user starts and probes always run.
//
// Threading: create it and call every member on the application's main queue; the updater calls
// the delegate members there too. The observed fields (canCheckForUpdates, controller,
// observation) notify changes() with their name after a write that changed the value.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Vantorel/ChangeRegistry.h"
#include "core/support/Logger.h"
#include "core/support/Preferences.h"
#include "core/support/SerialQueue.h"
#include "core/updates/UpdatePresenter.h"
#include "core/updates/UpdaterError.h"
#include "platform/linux/desktop/Updater.h"

namespace vantorel {

class UpdaterModel : public Updater::Delegate, public std::enable_shared_from_this<UpdaterModel> {
 public:
  struct Environment {
    // The main queue. Required.
    std::shared_ptr<SerialQueue> main;
    // Where "VantorelFeedURL" is read (never written). Required.
    std::shared_ptr<Preferences> preferences;
    // What the user sees of the checks. Required.
    std::shared_ptr<UpdatePresenter> presenter;
    // The updater's version, built-in feed, schedule and limits.
    Updater::Settings settings;
  };

  // The preference that replaces the built-in feed address.
  static constexpr const char* kFeedURLKey = "VantorelFeedURL";

  // The error a refused scheduled check gets: "com.kelvaro.vantorel.updater", code 1,
  // "Update check deferred while sharing".
  [[nodiscard]] static UpdaterError deferredWhileSharing();

  // Creates the updater (started at once), observes its canCheckForUpdates and logs which feed is
  // in effect. `isSharing` is asked before every check. Call on environment.main.
  [[nodiscard]] static std::shared_ptr<UpdaterModel> create(std::function<bool()> isSharing,
                                                            Environment environment);

  ChangeRegistry& changes() { return changes_; }

  // Whether a check can start now; follows the updater from its first notification on.
  bool canCheckForUpdates() const { return canCheckForUpdates_.get(); }
  // The updater; the menu's "Check for Updates…" asks it to check now.
  const std::shared_ptr<Updater>& controller() const { return controller_.get(); }

  // Updater::Delegate.
  Result<void, UpdaterError> mayPerform(Updater& updater, std::int64_t checkKind) override;
  std::optional<std::string> feedURLString(Updater& updater) override;

 private:
  struct Passkey {};

 public:
  UpdaterModel(Passkey, std::function<bool()> isSharing, Environment environment);

 private:
  // Constant after construction.
  const std::function<bool()> isSharing_;
  const Environment environment_;
  const Logger logger_{"updater"};

  // The registry comes first: the observed fields refer to it.
  ChangeRegistry changes_;
  Observed<bool> canCheckForUpdates_{changes_, "canCheckForUpdates", false};
  Observed<std::shared_ptr<Updater>> controller_{changes_, "controller"};
  Observed<Updater::Observation> observation_{changes_, "observation"};
};

}  // namespace vantorel
