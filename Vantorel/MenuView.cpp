#include "Vantorel/MenuView.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <vector>

#include "Vantorel/TrayIcons.h"

namespace vantorel {

namespace {

using Entry = MenuModel::Entry;
using Type = Entry::Type;

constexpr const char* kActionKey = "vantorel-action";

bool isCheck(Type type) { return type == Type::toggle || type == Type::choice; }

// The label as GTK's mnemonic text, every "_" doubled. Labels are set with use-underline on, so
// that the StatusNotifier menu (which reads a single "_" as a mnemonic) shows a source or folder
// name such as "my_notes" as it is.
std::string withMnemonicsEscaped(const std::string& label) {
  std::string escaped;
  escaped.reserve(label.size());
  for (char c : label) {
    escaped += c;
    if (c == '_') escaped += '_';
  }
  return escaped;
}

GtkWidget* makeWidget(Type type) {
  switch (type) {
    case Type::separator:
      return gtk_separator_menu_item_new();
    case Type::toggle:
      return gtk_check_menu_item_new_with_label("");
    case Type::choice: {
      GtkWidget* widget = gtk_check_menu_item_new_with_label("");
      gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(widget), TRUE);
      return widget;
    }
    case Type::text:
    case Type::header:
    case Type::item:
    case Type::submenu:
      return gtk_menu_item_new_with_label("");
  }
  return nullptr;
}

constexpr const char* kViewKey = "vantorel-view";

}  // namespace

// The XEmbed icon for trays without a StatusNotifier host. The library's own fallback renames
// its GtkStatusIcon once made (gtk_status_icon_set_name), and GTK re-creates the docked window
// for a new name while the tray embeds the old one; GDK then sees a window mapped that it never
// saw unmapped (Gdk-CRITICAL gdk_window_thaw_toplevel_updates at start). Ours is made once,
// under its final name and title, and only hidden and released when a host appears.
struct MenuView::Fallback {
  static GType indicatorType() {
    static const GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "VantorelIndicator", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
          auto* indicator = static_cast<AppIndicatorClass*>(klass);
          indicator->fallback = make;
          indicator->unfallback = release;
        },
        sizeof(AppIndicator), nullptr, GTypeFlags(0));
    return type;
  }

  static MenuView& viewOf(AppIndicator* indicator) {
    return *static_cast<MenuView*>(g_object_get_data(G_OBJECT(indicator), kViewKey));
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  static GtkStatusIcon* make(AppIndicator* indicator) {
    MenuView& view = viewOf(indicator);
    GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name(view.iconName_.c_str());
    gtk_status_icon_set_title(icon, "Vantorel");
    gtk_status_icon_set_tooltip_text(icon, view.tooltip_.c_str());
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                       static_cast<MenuView*>(data)->popUp();
                     }),
                     &view);
    g_signal_connect(icon, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                       static_cast<MenuView*>(data)->popUp();
                     }),
                     &view);
    view.statusIcon_ = icon;
    return icon;
  }

  static void release(AppIndicator* indicator, GtkStatusIcon* icon) {
    MenuView& view = viewOf(indicator);
    if (view.statusIcon_ == icon) view.statusIcon_ = nullptr;
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
  }

  static void show(GtkStatusIcon* icon, const std::string& name, const std::string& tooltip) {
    gtk_status_icon_set_from_icon_name(icon, name.c_str());
    gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
};

// One GtkMenu level kept equal to a list of entries.
struct MenuView::Tree {
  struct Node {
    Entry entry;
    GtkWidget* widget = nullptr;
    std::unique_ptr<Tree> submenu;
  };

  Tree(MenuView& view, GtkWidget* menu) : view(view), menu(menu) {}

  // Brings the menu to `entries`: in place while the keys and types match, else anew.
  void sync(const std::vector<Entry>& entries) {
    bool same = entries.size() == nodes.size();
    for (std::size_t i = 0; same && i < entries.size(); ++i) {
      same = entries[i].key == nodes[i].entry.key && entries[i].type == nodes[i].entry.type;
    }
    if (!same) rebuild(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) apply(nodes[i], entries[i]);
  }

  void rebuild(const std::vector<Entry>& entries) {
    for (Node& node : nodes) gtk_widget_destroy(node.widget);
    nodes.clear();
    for (const Entry& entry : entries) {
      Node node;
      node.entry.key = entry.key;
      node.entry.type = entry.type;
      node.entry.shown = false;
      node.widget = makeWidget(entry.type);
      if (entry.type != Type::separator) {
        gtk_menu_item_set_use_underline(GTK_MENU_ITEM(node.widget), TRUE);
      }
      if (entry.type == Type::submenu) {
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(node.widget), submenu);
        node.submenu = std::make_unique<Tree>(view, submenu);
      } else if (entry.type != Type::separator) {
        g_signal_connect(node.widget, "activate", G_CALLBACK(activated), &view);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), node.widget);
      nodes.push_back(std::move(node));
    }
  }

  void apply(Node& node, const Entry& entry) {
    GtkWidget* widget = node.widget;
    if (entry.type != Type::separator) {
      const std::string label = withMnemonicsEscaped(entry.label);
      if (gtk_menu_item_get_label(GTK_MENU_ITEM(widget)) != label) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), label.c_str());
      }
    }
    if (gtk_widget_get_sensitive(widget) != entry.enabled) {
      gtk_widget_set_sensitive(widget, entry.enabled);
    }
    if (isCheck(entry.type)) setChecked(widget, entry.checked);
    if (gtk_widget_get_visible(widget) != entry.shown) gtk_widget_set_visible(widget, entry.shown);
    g_object_set_data_full(G_OBJECT(widget), kActionKey, new MenuModel::Action(entry.action),
                           [](gpointer data) { delete static_cast<MenuModel::Action*>(data); });
    if (node.submenu) node.submenu->sync(entry.children);
    node.entry = entry;
    node.entry.children.clear();
  }

  // Sets a check item's state without taking it for the user's choice.
  void setChecked(GtkWidget* widget, bool checked) {
    GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(widget);
    if (gtk_check_menu_item_get_active(check) == checked) return;
    view.updating_ = true;
    gtk_check_menu_item_set_active(check, checked);
    view.updating_ = false;
  }

  // A node by its widget, in this level or below.
  Node* find(GtkWidget* widget) {
    for (Node& node : nodes) {
      if (node.widget == widget) return &node;
      if (node.submenu) {
        if (Node* found = node.submenu->find(widget)) return found;
      }
    }
    return nullptr;
  }

  static void activated(GtkMenuItem* item, gpointer data) {
    auto& view = *static_cast<MenuView*>(data);
    if (view.updating_) return;
    const auto* action =
        static_cast<const MenuModel::Action*>(g_object_get_data(G_OBJECT(item), kActionKey));
    // GTK has flipped a check item already; it shows the model's state until the model changes.
    if (Node* node = view.tree_->find(GTK_WIDGET(item)); node && isCheck(node->entry.type)) {
      view.tree_->setChecked(node->widget, node->entry.checked);
    }
    if (action) view.perform_(*action);
  }

  MenuView& view;
  GtkWidget* menu;
  std::vector<Node> nodes;
};

MenuView::MenuView(std::filesystem::path iconFolder, bool hostRecolours, Perform perform)
    : iconFolder_(std::move(iconFolder)),
      hostRecolours_(hostRecolours),
      perform_(std::move(perform)) {}

MenuView::~MenuView() = default;

void MenuView::draw(const MenuModel::Menu& menu) {
  const bool first = !tree_;
  const std::string iconName = TrayIcons::forHost(menu.iconName, hostRecolours_);
  if (first) {
    // The library's XEmbed fallback looks for the theme path in the default icon theme's search
    // path and, when it is not there, reads past the end of that list (libayatana-appindicator
    // 0.5.92 loops on `i < n || path[i] == NULL`), which crashes. With the folder already in the
    // list it stops at the match.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconFolder_.c_str());
    GtkWidget* gtkMenu = gtk_menu_new();
    g_object_ref_sink(gtkMenu);
    tree_ = std::make_unique<Tree>(*this, gtkMenu);
    iconName_ = iconName;
    tooltip_ = menu.tooltip;
    indicator_ = APP_INDICATOR(g_object_new(Fallback::indicatorType(), "id", "com.kelvaro.vantorel",
                                            "category", "ApplicationStatus", "icon-name",
                                            iconName.c_str(), nullptr));
    g_object_set_data(G_OBJECT(indicator_), kViewKey, this);
    app_indicator_set_icon_theme_path(indicator_, iconFolder_.c_str());
  }
  tree_->sync(menu.entries);
  iconName_ = iconName;
  tooltip_ = menu.tooltip;
  app_indicator_set_title(indicator_, menu.title.c_str());
  app_indicator_set_icon_full(indicator_, iconName.c_str(), menu.tooltip.c_str());
  if (statusIcon_) Fallback::show(statusIcon_, iconName_, tooltip_);
  if (first) {
    gtk_widget_show(tree_->menu);
    app_indicator_set_menu(indicator_, GTK_MENU(tree_->menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
}

void MenuView::popUp() { gtk_menu_popup_at_pointer(GTK_MENU(tree_->menu), nullptr); }

}  // namespace vantorel
