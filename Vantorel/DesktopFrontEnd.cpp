#include "Vantorel/DesktopFrontEnd.h"

#include <cstdlib>

#include "platform/linux/BundleInfo.h"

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
  return std::unique_ptr<DesktopFrontEnd>(new DesktopFrontEnd(std::move(*gtk)));
}

DesktopFrontEnd::DesktopFrontEnd(std::shared_ptr<GtkThread> gtk)
    : gtk_(std::move(gtk)), shell_(std::make_shared<GtkShell>(gtk_)) {}

void DesktopFrontEnd::present(AppModel& model, std::shared_ptr<SerialQueue> main,
                              std::function<void()> quit) {
  controller_ = std::make_shared<MenuController>(model, std::move(quit));
  std::weak_ptr<MenuController> controller = controller_;
  const std::filesystem::path icons =
      BundleInfo::resourcesFolder().value_or(std::filesystem::path()) / "icons";
  view_ = MenuView::create(gtk_, icons, [main, controller](const MenuModel::Action& action) {
    main->async([controller, action] {
      if (auto self = controller.lock()) self->perform(action);
    });
  });
  controller_->addPresenter([view = view_](const MenuModel::Menu& menu) { view->show(menu); });
}

}  // namespace vantorel
