// The update scheduler, created last in construction, and the menu's "Check for Updates…".
#include "Vantorel/AppModel.h"

namespace vantorel {

void AppModel::createUpdater() {
  std::weak_ptr<AppModel> weak = weak_from_this();
  updater_.set(UpdaterModel::create(
      [weak] {
        auto self = weak.lock();
        return self && self->isSharing();
      },
      {.main = environment_.main,
       .preferences = environment_.preferences,
       .presenter = environment_.updatePresenter,
       .settings = environment_.updaterSettings}));
  // The scheduler lives as long as this model and notifies on the main queue.
  updater()->changes().addObserver([weak](std::string_view field) {
    if (field != "canCheckForUpdates") return;
    if (auto self = weak.lock()) {
      self->canCheckForUpdates_.set(self->updater()->canCheckForUpdates());
    }
  });
}

void AppModel::checkForUpdates() { updater()->controller()->checkForUpdates(); }

}  // namespace vantorel
