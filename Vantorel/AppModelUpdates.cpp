// The update scheduler, created last in construction.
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
}

}  // namespace vantorel
