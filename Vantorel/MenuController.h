// Binds the menu's front ends (the tray menu, the window shown where no tray exists) to the
// coordinator: builds the MenuModel from the coordinator's state whenever an observed field
// changes, hands each new menu to every front end, and performs the actions they send back.
//
// Threading: main queue only, like the coordinator it observes. Front ends receive menus on the
// main queue and must hand them to their own thread themselves; they send actions through
// perform(), posted to the main queue. The controller must not outlive the model.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Vantorel/AppModel.h"
#include "Vantorel/MenuModel.h"

namespace vantorel {

class MenuController {
 public:
  using Presenter = std::function<void(const MenuModel::Menu&)>;

  // Starts observing `model`. `quit` ends the application ("Quit Vantorel").
  MenuController(AppModel& model, std::function<void()> quit);
  ~MenuController();
  MenuController(const MenuController&) = delete;
  MenuController& operator=(const MenuController&) = delete;

  // Adds a front end: it receives the current menu at once, then every menu that differs from
  // the one before.
  void addPresenter(Presenter presenter);

  // Does what choosing an entry with `action` does: the coordinator's operation, the clipboard,
  // or quitting.
  void perform(const MenuModel::Action& action);

  // The menu's input, copied from the coordinator's current state.
  [[nodiscard]] static MenuModel::Input snapshot(const AppModel& model);

 private:
  void modelChanged();

  AppModel& model_;
  const std::function<void()> quit_;
  std::vector<Presenter> presenters_;
  MenuModel::Menu menu_;
  ChangeRegistry::Token token_;
};

}  // namespace vantorel
