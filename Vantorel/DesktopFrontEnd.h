// The application's desktop front end: GTK on its own thread, the desktop shell the coordinator
// uses, and the tray menu bound to the coordinator.
//
// Threading: open() is called once at start-up, before the coordinator exists; present() on the
// main queue. The front end lives until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Vantorel/AppModel.h"
#include "Vantorel/MenuController.h"
#include "Vantorel/MenuView.h"
#include "core/support/Result.h"
#include "platform/linux/GtkShell.h"
#include "platform/linux/GtkThread.h"

namespace vantorel {

class DesktopFrontEnd {
 public:
  // Starts GTK. Fails with the reason when there is no display to show a tray on (neither
  // DISPLAY nor WAYLAND_DISPLAY set, or no server behind them).
  [[nodiscard]] static Result<std::unique_ptr<DesktopFrontEnd>, std::string> open();

  // The desktop shell for the coordinator's environment.
  const std::shared_ptr<Shell>& shell() const { return shell_; }

  // Shows the tray item with the menu of `model`, kept current from now on; chosen entries run
  // on `main`, and "Quit Vantorel" calls `quit`. Call once, on `main`.
  void present(AppModel& model, std::shared_ptr<SerialQueue> main, std::function<void()> quit);

 private:
  explicit DesktopFrontEnd(std::shared_ptr<GtkThread> gtk);

  const std::shared_ptr<GtkThread> gtk_;
  const std::shared_ptr<Shell> shell_;
  std::shared_ptr<MenuController> controller_;  // main queue
  std::shared_ptr<MenuView> view_;
};

}  // namespace vantorel
