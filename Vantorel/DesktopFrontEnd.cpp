/*
 * Starts GTK, finds out whether the program already runs, and then joins the menu controller on
 * the main queue to the tray menu and window on the GTK thread. Menus travel one way: the
 * controller calls show(), which stores the newest menu and posts a draw. Actions travel the other
 * way, from a widget's callback to the main queue. Only pending_ is touched by both threads, so it
 * alone needs the lock.
 */
#include "Vantorel/DesktopFrontEnd.h"

#include <cstdlib>

#include "Vantorel/GtkUpdatePresenter.h"
#include "Vantorel/MenuView.h"
#include "Vantorel/MenuWindow.h"
#include "Vantorel/TrayIcons.h"
#include "core/support/Logger.h"
#include "platform/linux/desktop/BundleInfo.h"
#include "platform/linux/desktop/SingleInstance.h"
#include "platform/linux/desktop/TrayPresence.h"

namespace vantorel {

namespace {

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

}  // namespace

Result<std::unique_ptr<DesktopFrontEnd>, std::string> DesktopFrontEnd::open() {
  if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
    return failure(std::string("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"));
  }
  auto gtk = GtkThread::start();
  if (!gtk) return failure(std::move(gtk.error()));
  std::unique_ptr<DesktopFrontEnd> desktop(new DesktopFrontEnd(std::move(*gtk)));
  DesktopFrontEnd& self = *desktop;
  // The widgets' thread makes the instance object, but the caller reads anotherInstanceRuns_ right
  // after open() returns. Hence sync and not post, which also keeps the captured reference valid
  // while the work runs.
  self.gtk_->sync([&self] {
    std::string reason;
    self.instance_ = std::make_unique<SingleInstance>(&reason);
    if (self.instance_->role() == SingleInstance::Role::alone) {
      Logger("app").error("running without the single-instance check: %{public}s", reason);
    }
    self.anotherInstanceRuns_ = self.instance_->role() == SingleInstance::Role::secondary;
  });
  return desktop;
}

// The members are declared in this order, so gtk_ is set before shell_ uses it, and both before
// the update presenter does. Reordering the declarations would break that.
DesktopFrontEnd::DesktopFrontEnd(std::shared_ptr<GtkThread> gtk)
    : gtk_(std::move(gtk)),
      shell_(std::make_shared<GtkShell>(gtk_)),
      updatePresenter_(std::make_shared<GtkUpdatePresenter>(BundleInfo::version(), gtk_, shell_)) {}

// Never runs while the program does: the front end lives until the process ends.
DesktopFrontEnd::~DesktopFrontEnd() = default;

void DesktopFrontEnd::present(AppModel& model, std::shared_ptr<SerialQueue> main,
                              std::function<void()> quit) {
  controller_ = std::make_shared<MenuController>(model, std::move(quit));
  // The callback holds the controller weakly, so an action still queued when the controller is
  // gone is dropped. The action is captured by value because it runs after the callback has
  // returned.
  std::weak_ptr<MenuController> controller = controller_;
  MenuView::Perform perform = [main, controller](const MenuModel::Action& action) {
    main->async([controller, action] {
      if (auto self = controller.lock()) self->perform(action);
    });
  };
  const std::filesystem::path icons =
      BundleInfo::resourcesFolder().value_or(std::filesystem::path()) / "icons";
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const bool recolours = TrayIcons::hostRecolours(desktop ? desktop : "");
  gtk_->post([this, perform, icons, recolours] {
    view_ = std::make_unique<MenuView>(icons, recolours, perform);
    // The window is made before presence_ and the activation handler, since both callbacks use it.
    window_ = std::make_unique<MenuWindow>(perform);
    // Without a tray the window is the way in; a tray that appears later takes over. A first
    // answer that a tray is there leaves alone a window an activation has already shown.
    presence_ = std::make_unique<TrayPresence>([this](bool available) {
      // The sequence "no tray, tray" gives appeared = true and hides the window; a first answer of
      // "tray" finds trayAvailable_ empty and hides nothing.
      const bool appeared = trayAvailable_.has_value() && !*trayAvailable_ && available;
      trayAvailable_ = available;
      Logger("app").info("%{public}s", available ? "a tray shows the menu"
                                                 : "no tray shows the menu: showing its window");
      if (!available) {
        window_->present();
      } else if (appeared) {
        window_->hide();
      }
    });
    instance_->setOnActivate([this] { window_->present(); });
  });
  // addPresenter calls show() at once, which queues the first draw. It must stay after the post
  // above, so that the widgets are created before drawPending() uses them.
  controller_->addPresenter([this](const MenuModel::Menu& menu) { show(menu); });
}

void DesktopFrontEnd::show(const MenuModel::Menu& menu) {
  MutexLock guard(lock_);
  // A menu still waiting means a draw is already queued, and that draw will pick up the
  // replacement. Three menus arriving before GTK gets to run cost one draw, of the third.
  const bool drawQueued = pending_.has_value();
  pending_ = menu;
  if (!drawQueued) gtk_->post([this] { drawPending(); });
}

void DesktopFrontEnd::drawPending() {
  std::optional<MenuModel::Menu> menu;
  {
    // The swap empties pending_, so the next show() queues a new draw. The lock ends before the
    // drawing, so the main queue never waits for GTK to draw.
    MutexLock guard(lock_);
    menu.swap(pending_);
  }
  if (!menu) return;
  view_->draw(*menu);
  window_->draw(*menu);
}

}  // namespace vantorel
