// What the user sees of update checks: the software-update framework's user interface.
//
// The framework calls these on its own queue (the application's main queue) after a check; an
// implementation shows a dialog (the GTK one hands the work to the GTK thread) or writes log
// lines (headless). A presenter never installs anything; "Download" only opens the feed's page.
#pragma once

#include <string>

#include "core/updates/UpdateCheckError.h"
#include "core/updates/UpdateFeed.h"

namespace vantorel {

class UpdatePresenter {
 public:
  virtual ~UpdatePresenter() = default;

  // A newer version than the running one was found (by any check).
  virtual void showUpdate(const UpdateFeed& feed) = 0;
  // A check the user started found nothing newer than `currentVersion`.
  virtual void showNewestVersion(const std::string& currentVersion) = 0;
  // A check the user started failed. (Failed scheduled checks are only logged.)
  virtual void showCheckFailed(const UpdateCheckError& error) = 0;
};

}  // namespace vantorel
