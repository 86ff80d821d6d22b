/*
 * Shows the menu model as a plain GTK window. draw() flattens the entries into a plan of Rows,
 * compares it with the rows on show, rebuilds the widgets only if the shape differs, then writes
 * the current values into them through apply(). A click, switch or drop-down change ends in
 * choose(), which finds its entry by the indexes stored on the widget and hands that entry's
 * action to `perform_`. The `updating_` flag keeps changes made by apply() from being taken for
 * the user's, and an idle callback puts the widgets back to the model's state after each choice.
 */
#include "Vantorel/MenuWindow.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace vantorel {

namespace {

using Entry = MenuModel::Entry;
using Type = Entry::Type;

constexpr const char* kRowKey = "vantorel-row";
// The status lines keep their place while they are empty, so that the controls below do not
// move when sharing starts (a second click lands where the first one did).
constexpr std::string_view kReservedLines[] = {"status", "stream"};

bool isReserved(const std::string& key) {
  return std::ranges::find(kReservedLines, key) != std::end(kReservedLines);
}
constexpr const char* kEntryKey = "vantorel-entry";

// A title row needs only the submenu's own entry; plan() turns the children into rows of their
// own.
Entry withoutChildren(const Entry& entry) {
  Entry copy = entry;
  copy.children.clear();
  return copy;
}

bool isChoiceOrHeader(Type type) { return type == Type::choice || type == Type::header; }

// Stores the indexes themselves as pointer values, with nothing to free. They hold only while
// `rows_` keeps its order, which is until rebuild() destroys the tagged widgets along with the
// rows.
void tag(GtkWidget* widget, std::size_t row, std::size_t entry) {
  g_object_set_data(G_OBJECT(widget), kRowKey, GSIZE_TO_POINTER(row));
  g_object_set_data(G_OBJECT(widget), kEntryKey, GSIZE_TO_POINTER(entry));
}

}  // namespace

// One line of the window, drawn from one entry or from a run of entries of one submenu.
struct MenuWindow::Row {
  enum class Kind {
    label,      // a text entry
    title,      // a submenu's label, above its entries
    button,     // an item
    buttons,    // the consecutive items of a submenu, side by side
    toggle,     // a switch with its label
    choices,    // a submenu's section titles and choices, as one drop-down
    separator,  // a top-level separator
  };

  Kind kind = Kind::label;
  // In a fresh plan, the values to show; in `rows_`, the values last applied, from which choose()
  // takes its actions.
  std::vector<Entry> entries;
  // The widget packed into the window's box; destroying it takes the row's other widgets with it.
  // Null in a plan until rebuild() fills it.
  GtkWidget* outer = nullptr;
  std::vector<GtkWidget*> controls;  // one per entry; the drop-down once for choices
  // The row holds its own reference beside the drop-down's, and rebuild() drops it when the row
  // goes.
  GtkListStore* store = nullptr;     // choices: text, sensitive

  // Compares what decides which widgets exist, not what they display: a changed label, state or
  // action leaves the shape the same, so the widgets and an open drop-down survive it.
  bool sameShape(const Row& other) const {
    if (kind != other.kind || entries.size() != other.entries.size()) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].key != other.entries[i].key || entries[i].type != other.entries[i].type) {
        return false;
      }
    }
    return true;
  }

  // The rows of `entries`, in order. Inside a submenu separators are left out (the title and
  // the grouping already separate), items stand side by side, and choices form one drop-down.
  static void plan(const std::vector<Entry>& entries, bool nested, std::vector<Row>& rows) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      switch (entry.type) {
        case Type::submenu:
          rows.push_back({Kind::title, {withoutChildren(entry)}});
          // The children's rows go into the same list, right after their title, so nesting ends up
          // flat.
          plan(entry.children, true, rows);
          break;
        case Type::header:
        case Type::choice: {
          Row row{Kind::choices, {}};
          for (; i < entries.size(); ++i) {
            const Type type = entries[i].type;
            // A separator between two sections of choices is skipped and the run goes on; one
            // followed by anything else, or by nothing, ends it. Since it is not stored, an
            // entry's index in the row equals its line in the drop-down.
            const bool innerSeparator = type == Type::separator && i + 1 < entries.size() &&
                                        isChoiceOrHeader(entries[i + 1].type);
            if (isChoiceOrHeader(type)) {
              row.entries.push_back(entries[i]);
            } else if (!innerSeparator) {
              break;
            }
          }
          // The inner loop stops one past the run and the outer loop advances again, so step back.
          // For header, choice, choice, separator, item it stops at 3, steps back to 2, and the
          // outer loop goes on with the separator at 3.
          --i;
          rows.push_back(std::move(row));
          break;
        }
        case Type::item:
          // A nested separator leaves no row behind, so the last row alone cannot tell whether the
          // items are consecutive. Checking the previous entry makes item, item, separator, item
          // two lines, of two buttons and one.
          if (nested && !rows.empty() && rows.back().kind == Kind::buttons && i > 0 &&
              entries[i - 1].type == Type::item) {
            rows.back().entries.push_back(entry);
          } else {
            rows.push_back({nested ? Kind::buttons : Kind::button, {entry}});
          }
          break;
        case Type::toggle:
          rows.push_back({Kind::toggle, {entry}});
          break;
        case Type::text:
          rows.push_back({Kind::label, {entry}});
          break;
        case Type::separator:
          if (!nested) rows.push_back({Kind::separator, {entry}});
          break;
      }
    }
  }
};

MenuWindow::MenuWindow(Perform perform) : perform_(std::move(perform)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Vantorel");
  gtk_window_set_icon_name(GTK_WINDOW(window_), "com.kelvaro.vantorel");
  // A small floating window, not a tile: its size follows its content only (tiling window
  // managers and compositors float a window whose size is fixed), and the dialog type, which
  // tiling window managers float too while task lists still show it.
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_container_set_border_width(GTK_CONTAINER(window_), 12);
  // Closing the window only hides it. The default would destroy it and leave `window_` dangling,
  // while present() must be able to show it again.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_size_request(box_, 380, -1);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_widget_show(box_);
}

MenuWindow::~MenuWindow() {
  // The pending idle callback holds a bare pointer to this object, so it must not outlive it.
  if (restoreSource_ != 0) g_source_remove(restoreSource_);
  gtk_widget_destroy(window_);
}

void MenuWindow::present() { gtk_window_present(GTK_WINDOW(window_)); }

void MenuWindow::hide() { gtk_widget_hide(window_); }

void MenuWindow::draw(const MenuModel::Menu& menu) {
  std::vector<Row> fresh;
  Row::plan(menu.entries, false, fresh);
  bool same = fresh.size() == rows_.size();
  for (std::size_t i = 0; same && i < fresh.size(); ++i) same = rows_[i].sameShape(fresh[i]);
  // Passes a copy, as `fresh` is still read below. From here on `rows_` and `fresh` match index by
  // index, which apply() relies on.
  if (!same) rebuild(fresh);
  for (std::size_t i = 0; i < fresh.size(); ++i) apply(rows_[i], fresh[i]);
}

void MenuWindow::rebuild(std::vector<Row> rows) {
  for (Row& row : rows_) {
    gtk_widget_destroy(row.outer);
    if (row.store) g_object_unref(row.store);
  }
  rows_ = std::move(rows);
  const auto clicked = G_CALLBACK(
      +[](GtkWidget* widget, gpointer self) { static_cast<MenuWindow*>(self)->choose(widget); });
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    Row& row = rows_[r];
    switch (row.kind) {
      case Row::Kind::label:
      case Row::Kind::title: {
        GtkWidget* label = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 52);
        if (row.kind == Row::Kind::title) gtk_widget_set_margin_top(label, 6);
        row.outer = label;
        row.controls = {label};
        break;
      }
      case Row::Kind::button: {
        GtkWidget* button = gtk_button_new_with_label("");
        // Read only when the button is made; apply() does not touch the style.
        if (row.entries[0].prominent) {
          gtk_style_context_add_class(gtk_widget_get_style_context(button), "suggested-action");
        }
        tag(button, r, 0);
        g_signal_connect(button, "clicked", clicked, this);
        row.outer = button;
        row.controls = {button};
        break;
      }
      case Row::Kind::buttons: {
        row.outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        for (std::size_t e = 0; e < row.entries.size(); ++e) {
          GtkWidget* button = gtk_button_new_with_label("");
          tag(button, r, e);
          g_signal_connect(button, "clicked", clicked, this);
          gtk_box_pack_start(GTK_BOX(row.outer), button, FALSE, FALSE, 0);
          row.controls.push_back(button);
        }
        break;
      }
      case Row::Kind::toggle: {
        row.outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        GtkWidget* label = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_box_pack_start(GTK_BOX(row.outer), label, TRUE, TRUE, 0);
        GtkWidget* toggle = gtk_switch_new();
        gtk_widget_set_valign(toggle, GTK_ALIGN_CENTER);
        tag(toggle, r, 0);
        // A notify signal passes an extra GParamSpec, so the two-argument `clicked` handler does
        // not fit here. It also fires when code sets the switch, which `updating_` filters out.
        g_signal_connect(toggle, "notify::active",
                         G_CALLBACK(+[](GtkWidget* widget, GParamSpec*, gpointer self) {
                           static_cast<MenuWindow*>(self)->choose(widget);
                         }),
                         this);
        gtk_box_pack_end(GTK_BOX(row.outer), toggle, FALSE, FALSE, 0);
        gtk_label_set_mnemonic_widget(GTK_LABEL(label), toggle);
        // apply() expects the label at 0 and the switch at 1.
        row.controls = {label, toggle};
        break;
      }
      case Row::Kind::choices: {
        row.store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_BOOLEAN);
        // One blank line per entry, headers included; apply() only overwrites these lines and
        // never adds or removes any.
        for (std::size_t e = 0; e < row.entries.size(); ++e) {
          gtk_list_store_insert_with_values(row.store, nullptr, -1, 0, "", 1, FALSE, -1);
        }
        GtkWidget* combo = gtk_combo_box_new_with_model(GTK_TREE_MODEL(row.store));
        GtkCellRenderer* cell = gtk_cell_renderer_text_new();
        gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(combo), cell, TRUE);
        gtk_cell_layout_set_attributes(GTK_CELL_LAYOUT(combo), cell, "text", 0, "sensitive", 1,
                                       nullptr);
        // The entry index is a placeholder: choose() replaces it with the drop-down's active line.
        tag(combo, r, 0);
        g_signal_connect(combo, "changed", clicked, this);
        row.outer = combo;
        row.controls = {combo};
        break;
      }
      case Row::Kind::separator:
        row.outer = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        row.controls = {row.outer};
        break;
    }
    // New GTK widgets start hidden; apply() shows the row and the widgets inside it.
    gtk_box_pack_start(GTK_BOX(box_), row.outer, FALSE, FALSE, 0);
  }
}

void MenuWindow::apply(Row& row, const Row& fresh) {
  // Setting a switch or the drop-down's active line emits its signal at once, before the setter
  // returns, so the flag has to cover the whole update.
  updating_ = true;
  bool anyShown = false;
  switch (row.kind) {
    case Row::Kind::label:
    case Row::Kind::title: {
      const Entry& entry = fresh.entries[0];
      GtkLabel* label = GTK_LABEL(row.controls[0]);
      if (row.kind == Row::Kind::title) {
        // Escaped, so that a label containing "&" or "<" is shown as written instead of being
        // parsed.
        gchar* markup = g_markup_printf_escaped("<b>%s</b>", entry.label.c_str());
        gtk_label_set_markup(label, markup);
        // A hidden entry's text is blanked, since a reserved line stays visible: "stream" with
        // `shown` false still takes up an empty line. The text is set only when it differs.
        g_free(markup);
      } else if (const std::string text = entry.shown ? entry.label : "";
                 gtk_label_get_text(label) != text) {
        gtk_label_set_text(label, text.c_str());
      }
      anyShown = entry.shown || isReserved(entry.key);
      break;
    }
    case Row::Kind::button:
    case Row::Kind::buttons:
      for (std::size_t e = 0; e < fresh.entries.size(); ++e) {
        const Entry& entry = fresh.entries[e];
        GtkWidget* button = row.controls[e];
        gtk_button_set_label(GTK_BUTTON(button), entry.label.c_str());
        gtk_widget_set_sensitive(button, entry.enabled);
        gtk_widget_set_visible(button, entry.shown);
        // A line of buttons goes away only when none of its buttons is shown.
        anyShown = anyShown || entry.shown;
      }
      break;
    case Row::Kind::toggle: {
      const Entry& entry = fresh.entries[0];
      gtk_label_set_text(GTK_LABEL(row.controls[0]), entry.label.c_str());
      gtk_widget_set_visible(row.controls[0], TRUE);
      // A switch has no text of its own: screen readers name it after its label.
      atk_object_set_name(gtk_widget_get_accessible(row.controls[1]), entry.label.c_str());
      gtk_switch_set_active(GTK_SWITCH(row.controls[1]), entry.checked);
      gtk_widget_set_sensitive(row.outer, entry.enabled);
      gtk_widget_set_visible(row.controls[1], TRUE);
      anyShown = entry.shown;
      break;
    }
    case Row::Kind::choices: {
      GtkTreeIter iter;
      // Stays -1 when no choice is checked, which leaves the drop-down with nothing selected.
      gint active = -1;
      bool anyChoice = false;
      gboolean valid = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(row.store), &iter);
      for (std::size_t e = 0; valid && e < fresh.entries.size(); ++e) {
        const Entry& entry = fresh.entries[e];
        // Section headers are listed but cannot be picked.
        const bool choosable = entry.type == Type::choice && entry.enabled;
        gtk_list_store_set(row.store, &iter, 0, entry.label.c_str(), 1, choosable, -1);
        // Headers count as lines: with a header, a choice and a checked choice, the active line is
        // 2, the same index choose() reads back. If several are checked, the last one wins.
        if (entry.type == Type::choice && entry.checked) active = static_cast<gint>(e);
        anyChoice = anyChoice || choosable;
        valid = gtk_tree_model_iter_next(GTK_TREE_MODEL(row.store), &iter);
      }
      gtk_combo_box_set_active(GTK_COMBO_BOX(row.outer), active);
      gtk_widget_set_sensitive(row.outer, anyChoice);
      anyShown = true;
      break;
    }
    case Row::Kind::separator:
      anyShown = fresh.entries[0].shown;
      break;
  }
  gtk_widget_set_visible(row.outer, anyShown);
  // Kept for choose(), and for the idle callback, which applies these same entries again.
  row.entries = fresh.entries;
  updating_ = false;
}

void MenuWindow::choose(GtkWidget* widget) {
  if (updating_) return;
  const auto r = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kRowKey));
  auto e = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kEntryKey));
  if (r >= rows_.size()) return;
  Row& row = rows_[r];
  if (row.kind == Row::Kind::choices) {
    const gint active = gtk_combo_box_get_active(GTK_COMBO_BOX(widget));
    // Nothing is selected, so there is no entry to act on.
    if (active < 0) return;
    e = static_cast<std::size_t>(active);
  }
  if (e >= row.entries.size()) return;
  // A copy, so that the action stays valid even if `rows_` is replaced while it is being
  // performed.
  const MenuModel::Action action = row.entries[e].action;
  // The widget shows the model's state again until the model itself moves it, once GTK has
  // finished this change (a switch notifies its new state after the handler has returned).
  if (restoreSource_ == 0) {
    restoreSource_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto& self = *static_cast<MenuWindow*>(data);
          // Returning G_SOURCE_REMOVE ends the source, so its id is cleared; otherwise the
          // destructor would remove a source that is gone and later choices would schedule no
          // restore.
          self.restoreSource_ = 0;
          for (Row& row : self.rows_) {
            // apply() overwrites the row's entries, so it reads from a copy. The copy's widget
            // pointers are the same ones and own nothing.
            const Row current = row;
            self.apply(row, current);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }
  perform_(action);
}

}  // namespace vantorel
