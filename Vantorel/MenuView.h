// The tray item and its menu: an AyatanaAppIndicator (a StatusNotifierItem; where no watcher
// runs, the library falls back to an XEmbed tray icon by itself) with a GtkMenu drawn from the
// MenuModel. The menu is updated in place while the entries keep their keys, and rebuilt where
// they change (a new source list), so an open menu stays open as its lines change.
//
// Threading: create() and show() may be called from any thread; everything else runs on the
// GTK thread. Chosen entries reach `perform` on the GTK thread, which must only post them on
// (to the main queue). After a click the item shows the model's state again until the model
// says otherwise, so a toggle never shows a state the coordinator did not take.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Vantorel/MenuModel.h"
#include "platform/linux/GtkThread.h"

typedef struct _AppIndicator AppIndicator;

namespace vantorel {

class MenuView : public std::enable_shared_from_this<MenuView> {
 public:
  using Perform = std::function<void(const MenuModel::Action&)>;

  // Creates the tray item on the GTK thread, with the icons of `iconFolder`; it appears once the
  // first menu is shown.
  [[nodiscard]] static std::shared_ptr<MenuView> create(std::shared_ptr<GtkThread> gtk,
                                                        std::filesystem::path iconFolder,
                                                        Perform perform);
  ~MenuView();
  MenuView(const MenuView&) = delete;
  MenuView& operator=(const MenuView&) = delete;

  // Draws `menu`. Menus shown faster than GTK draws them are coalesced: only the newest is drawn.
  void show(MenuModel::Menu menu);

 private:
  struct Passkey {};

 public:
  MenuView(Passkey, std::shared_ptr<GtkThread> gtk, std::filesystem::path iconFolder,
           Perform perform);

 private:
  struct Tree;
  void drawPending();  // GTK thread

  // Constant after construction.
  const std::shared_ptr<GtkThread> gtk_;
  const std::filesystem::path iconFolder_;
  const Perform perform_;

  // Guarded by lock_: the newest menu not drawn yet.
  std::mutex lock_;
  std::optional<MenuModel::Menu> pending_;

  // GTK thread only.
  std::unique_ptr<Tree> tree_;
  AppIndicator* indicator_ = nullptr;
  bool updating_ = false;  // set while the view itself changes a check item's state
};

}  // namespace vantorel
