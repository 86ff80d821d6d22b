// The application's desktop front end: GTK on its own thread, one instance per user, the desktop
// shell and the update dialogs the coordinator uses, and the menu bound to the coordinator, shown
// as the tray item's menu and, where no tray can show the item, as the "Vantorel" window.
//
// The window is shown while no tray is there (TrayPresence) and whenever a later start of the
// program (or a launcher, by D-Bus activation) activates this one; it is hidden when a tray
// appears after there was none, and when the user closes it.
//
// Threading: open() once at start-up, before the coordinator exists; present() on the main
// queue. The front end lives until the process ends; its GTK objects live on the GTK thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Vantorel/AppModel.h"
#include "Vantorel/MenuController.h"
#include "Vantorel/MenuModel.h"
#include "core/support/Mutex.h"
#include "core/support/Result.h"
#include "core/updates/UpdatePresenter.h"
#include "platform/linux/desktop/GtkShell.h"
#include "platform/linux/desktop/GtkThread.h"

namespace vantorel {

class MenuView;
class MenuWindow;
class SingleInstance;
class TrayPresence;

class DesktopFrontEnd {
 public:
  // Starts GTK and registers the application id "com.kelvaro.vantorel". Fails with the reason
  // when there is no display to show anything on (neither DISPLAY nor WAYLAND_DISPLAY set, or no
  // server behind them). Without a session bus the program runs without the instance check.
  [[nodiscard]] static Result<std::unique_ptr<DesktopFrontEnd>, std::string> open();
  ~DesktopFrontEnd();

  // Whether another instance of the program already runs for this user. It has been asked to
  // show itself; this process should end (with exit code 0) without starting anything.
  [[nodiscard]] bool anotherInstanceRuns() const { return anotherInstanceRuns_; }

  // The desktop shell for the coordinator's environment.
  const std::shared_ptr<Shell>& shell() const { return shell_; }
  // The update dialogs (GtkUpdatePresenter) for the coordinator's environment.
  const std::shared_ptr<UpdatePresenter>& updatePresenter() const { return updatePresenter_; }

  // Shows the tray item (and, without a tray, the window) with the menu of `model`, kept current
  // from now on; chosen entries run on `main`, and "Quit Vantorel" calls `quit`. Call once, on
  // `main`.
  void present(AppModel& model, std::shared_ptr<SerialQueue> main, std::function<void()> quit);

 private:
  explicit DesktopFrontEnd(std::shared_ptr<GtkThread> gtk);
  void show(const MenuModel::Menu& menu);  // any thread
  void drawPending();                      // GTK thread

  // Constant after open().
  const std::shared_ptr<GtkThread> gtk_;
  const std::shared_ptr<Shell> shell_;
  const std::shared_ptr<UpdatePresenter> updatePresenter_;
  bool anotherInstanceRuns_ = false;

  std::shared_ptr<MenuController> controller_;  // main queue

  // GTK thread only.
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<MenuView> view_;
  std::unique_ptr<MenuWindow> window_;
  std::unique_ptr<TrayPresence> presence_;
  std::optional<bool> trayAvailable_;  // the last answer of presence_

  Mutex lock_;
  // The newest menu not drawn yet (menus faster than GTK draws are coalesced).
  std::optional<MenuModel::Menu> pending_ VANTOREL_GUARDED_BY(lock_);
};

}  // namespace vantorel
