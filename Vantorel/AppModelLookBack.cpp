/*
 * Loads and flips the look-back preference, keeping the stored value, the screen history and the
 * observable field in step; an absent preference means on.
 */
#include "Vantorel/AppModel.h"

namespace vantorel {

void AppModel::readLookBackPreference() {
  lookBack_.set(environment_.preferences->boolean("lookBack").value_or(true));
  screenHistory_->setEnabled(lookBack());
}

void AppModel::toggleLookBack() {
  const bool on = !lookBack();
  environment_.preferences->setBoolean("lookBack", on);
  screenHistory_->setEnabled(on);
  lookBack_.set(on);
}

void AppModel::forgetEarlierScreens() { screenHistory_->clear(); }

}  // namespace vantorel
