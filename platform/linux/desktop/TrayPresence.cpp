/*
 * Combines two independent sources, the StatusNotifier watcher on D-Bus and the XEmbed selection
 * on X11, into one yes or no. Each event updates its own flag and ends in report(), which calls
 * back only when the combined answer differs from the last one told. Nothing is reported until the
 * bus side has answered, so a tray found on X11 at construction waits for that. The bus answer
 * takes two steps: the watcher's name appears, then askHost() queries it asynchronously, and the
 * shared `alive_` flag guards against a reply that outlives the object.
 */
#include "platform/linux/desktop/TrayPresence.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace vantorel {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

}  // namespace

// The XEmbed tray's selection on the default screen, and its owner changes through XFixes.
struct TrayPresence::X11Watch {
  TrayPresence& presence;
  Display* display = nullptr;
  Atom selection = None;
  int fixesEvent = 0;

  // Asks for owner changes before the constructor of TrayPresence reads the current owner, so a
  // change between the two steps is not lost. Without XFixes no filter is installed, and the owner
  // read at construction stands.
  X11Watch(TrayPresence& presence, GdkDisplay* gdk) : presence(presence) {
    display = gdk_x11_display_get_xdisplay(gdk);
    const int screen = DefaultScreen(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    selection = XInternAtom(display, name.c_str(), False);
    int fixesError = 0;
    if (XFixesQueryExtension(display, &fixesEvent, &fixesError)) {
      XFixesSelectSelectionInput(display, RootWindow(display, screen), selection,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      // A null window makes the filter see the events of all windows; the selection's events are
      // addressed to the root window, which is not one of the program's own.
      gdk_window_add_filter(nullptr, filter, this);
    }
  }

  ~X11Watch() {
    // GDK matches a filter by function and data together, so both must equal those given when it
    // was added.
    if (display) gdk_window_remove_filter(nullptr, filter, this);
  }

  bool hasOwner() const { return XGetSelectionOwner(display, selection) != None; }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Watch*>(data);
    const auto* event = static_cast<XEvent*>(xevent);
    // The server assigns extension event numbers at run time, hence the base from
    // XFixesQueryExtension plus the offset.
    if (event->type == self->fixesEvent + XFixesSelectionNotify &&
        reinterpret_cast<const XFixesSelectionNotifyEvent*>(event)->selection == self->selection) {
      self->presence.trayOwnerChanged();
    }
    // The event is only observed and still reaches GTK's normal handling.
    return GDK_FILTER_CONTINUE;
  }
};

TrayPresence::TrayPresence(std::function<void(bool)> changed) : changed_(std::move(changed)) {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    x11_ = std::make_unique<X11Watch>(*this, display);
    hasXEmbedTray_ = x11_->hasOwner();
  }
  // GIO also calls the vanished handler when the name has no owner at the start or the bus cannot
  // be reached, so one of the two handlers runs in those cases too and a first answer comes.
  watchID_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
        static_cast<TrayPresence*>(data)->watcherAppeared(bus, owner);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<TrayPresence*>(data)->watcherVanished();
      },
      this, nullptr);
}

TrayPresence::~TrayPresence() {
  *alive_ = false;
  // Unsubscribing needs the connection, so it comes before the reference is released.
  if (hostSignals_ != 0) g_dbus_connection_signal_unsubscribe(bus_, hostSignals_);
  if (bus_) g_object_unref(bus_);
  g_bus_unwatch_name(watchID_);
}

// Keeps its own reference to the connection, which later calls and the unsubscribing use after
// this callback has ended. Subscribing comes before asking, so a host that registers in between
// triggers another query.
void TrayPresence::watcherAppeared(GDBusConnection* bus, const char* owner) {
  if (bus_ != bus) {
    if (bus_) g_object_unref(bus_);
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  }
  watcherPresent_ = true;
  if (hostSignals_ != 0) g_dbus_connection_signal_unsubscribe(bus_, hostSignals_);
  // StatusNotifierHostRegistered and ...Unregistered: ask again after either.
  hostSignals_ = g_dbus_connection_signal_subscribe(
      bus_, owner, kWatcher, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
         gpointer data) {
        const std::string_view name(signal);
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
          static_cast<TrayPresence*>(data)->askHost();
        }
      },
      this, nullptr);
  askHost();
}

void TrayPresence::watcherVanished() {
  watcherPresent_ = false;
  if (hostSignals_ != 0) g_dbus_connection_signal_unsubscribe(bus_, hostSignals_);
  hostSignals_ = 0;
  hasHost_ = false;
  // No watcher is a complete answer too: there is no host, and report() may now speak.
  known_ = true;
  report();
}

// Starts a query and returns; the reply arrives later through hostAnswered(). The request owns an
// Ask holding a share of `alive_`, so the flag can still be read after this object is gone.
void TrayPresence::askHost() {
  if (!watcherPresent_) return;
  struct Ask {
    std::shared_ptr<bool> alive;
    TrayPresence* presence;
  };
  g_dbus_connection_call(
      bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership at once, so the Ask is freed whether the call succeeded, failed or came
        // too late.
        std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // A watcher that cannot say is taken at its word that it serves a host.
        bool registered = true;
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          // A property of another type leaves `registered` true, as does a failed call or one that
          // got no reply within 5000 milliseconds.
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
            registered = g_variant_get_boolean(value);
          }
          g_variant_unref(value);
          g_variant_unref(reply);
        } else {
          g_error_free(error);
        }
        if (*ask->alive) ask->presence->hostAnswered(registered);
      },
      new Ask{alive_, this});
}

void TrayPresence::hostAnswered(bool registered) {
  // Accepting a late reply would set `hasHost_` again after watcherVanished() had cleared it, and
  // show a tray that is gone.
  if (!watcherPresent_) return;  // the watcher went away meanwhile
  hasHost_ = registered;
  known_ = true;
  report();
}

// Reads the owner afresh instead of relying on the event's contents. Before the bus has answered,
// the flag is kept and report() stays silent.
void TrayPresence::trayOwnerChanged() {
  hasXEmbedTray_ = x11_->hasOwner();
  report();
}

void TrayPresence::report() {
  if (!known_) return;
  const bool now = available();
  // `reported_` lets a first answer of false through, although `lastReported_` starts as false. If
  // an XEmbed tray appears while a host is present, the answer stays true and nothing is called.
  if (reported_ && now == lastReported_) return;
  reported_ = true;
  // Stored before the callback, so a report() reached from inside it compares with the new answer.
  lastReported_ = now;
  changed_(now);
}

}  // namespace vantorel
