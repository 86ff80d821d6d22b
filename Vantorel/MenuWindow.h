// The menu as a small window titled "Vantorel", for desktops where no tray shows the tray item
// (stock GNOME, a crashed panel, a bare window manager). It is drawn from the same MenuModel as
// the tray menu, entry by entry and in the same order: text entries as labels, items as buttons
// (Start / Stop Sharing as the main button), switches as switches, a submenu as a titled group
// of its entries, and a submenu's choices with their section titles as one drop-down. Chosen
// entries go through the same actions as the menu's.
//
// The window has a fixed size (its content's) and the dialog type, so tiling window managers and
// compositors (i3, sway) float it instead of giving it the whole screen. The status lines keep
// their place while empty, so the controls never move under the pointer when sharing starts.
// Closing the window only hides it; the program keeps running.
//
// Threading: GTK thread only. Chosen entries reach `perform` on the GTK thread, which must only
// post them on. A widget the user changed shows the model's state again until the model moves.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Vantorel/MenuModel.h"

typedef struct _GtkWidget GtkWidget;

namespace vantorel {

class MenuWindow {
 public:
  using Perform = std::function<void(const MenuModel::Action&)>;

  // The window, hidden until present().
  explicit MenuWindow(Perform perform);
  ~MenuWindow();
  MenuWindow(const MenuWindow&) = delete;
  MenuWindow& operator=(const MenuWindow&) = delete;

  // Brings the window's widgets to `menu`; rebuilds them where the entries' keys changed.
  void draw(const MenuModel::Menu& menu);

  // Shows the window and brings it to the front.
  void present();
  void hide();

 private:
  struct Row;

  void rebuild(std::vector<Row> rows);
  void apply(Row& row, const Row& fresh);
  void choose(GtkWidget* widget);

  const Perform perform_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  std::vector<Row> rows_;
  bool updating_ = false;       // set while the window itself changes a widget's state
  unsigned restoreSource_ = 0;  // the idle callback that shows the model's state again
};

}  // namespace vantorel
