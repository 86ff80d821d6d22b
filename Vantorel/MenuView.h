// The tray item and its menu: an AyatanaAppIndicator (a StatusNotifierItem; where no watcher
// runs, the library falls back to an XEmbed tray icon by itself) with a GtkMenu drawn from the
// MenuModel. The menu is updated in place while the entries keep their keys, and rebuilt where
// they change (a new source list), so an open menu stays open as its lines change.
//
// Threading: GTK thread only. Chosen entries reach `perform` on the GTK thread, which must only
// post them on (to the main queue). After a click the item shows the model's state again until
// the model says otherwise, so a toggle never shows a state the coordinator did not take.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Vantorel/MenuModel.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace vantorel {

class MenuView {
 public:
  using Perform = std::function<void(const MenuModel::Action&)>;

  // The tray item, with the icons of `iconFolder`; it appears with the first draw(). The menu's
  // symbolic icon names are shown as they are when `hostRecolours` (TrayIcons), else as the
  // full-colour icons of the same state.
  MenuView(std::filesystem::path iconFolder, bool hostRecolours, Perform perform);
  ~MenuView();
  MenuView(const MenuView&) = delete;
  MenuView& operator=(const MenuView&) = delete;

  // Brings the item and its menu to `menu`.
  void draw(const MenuModel::Menu& menu);

 private:
  struct Tree;
  struct Fallback;

  // Opens the menu at the pointer (a click on the XEmbed icon).
  void popUp();

  // Constant after construction.
  const std::filesystem::path iconFolder_;
  const bool hostRecolours_;
  const Perform perform_;

  std::unique_ptr<Tree> tree_;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* statusIcon_ = nullptr;  // the XEmbed icon while no StatusNotifier host shows us
  std::string iconName_;                 // what the item shows now, for the XEmbed icon too
  std::string tooltip_;
  bool updating_ = false;  // set while the view itself changes a check item's state
};

}  // namespace vantorel
