// Whether any tray can show the program's tray item: a StatusNotifier host (an owner of
// org.kde.StatusNotifierWatcher on the session bus whose IsStatusNotifierHostRegistered is true)
// or, on X11, an XEmbed system tray (an owner of the _NET_SYSTEM_TRAY_S<screen> selection).
// Watches both and tells when the answer changes: the watcher's name owner
// (NameOwnerChanged), its host signals, and the selection's owner (XFixes selection events).
//
// Threading: GTK thread only, GTK initialised. `changed` runs on the GTK thread, once with the
// first complete answer and then whenever it changes.
#pragma once

#include <functional>
#include <memory>

typedef struct _GDBusConnection GDBusConnection;

namespace vantorel {

class TrayPresence {
 public:
  explicit TrayPresence(std::function<void(bool available)> changed);
  ~TrayPresence();
  TrayPresence(const TrayPresence&) = delete;
  TrayPresence& operator=(const TrayPresence&) = delete;

  // The last answer; false until the first one.
  [[nodiscard]] bool available() const { return known_ && (hasHost_ || hasXEmbedTray_); }

 private:
  struct X11Watch;

  void watcherAppeared(GDBusConnection* bus, const char* owner);
  void watcherVanished();
  void askHost();
  void hostAnswered(bool registered);
  void trayOwnerChanged();
  void report();

  const std::function<void(bool)> changed_;
  unsigned watchID_ = 0;
  unsigned hostSignals_ = 0;
  GDBusConnection* bus_ = nullptr;  // the session bus, once the watch has answered
  bool watcherPresent_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for answers that come late
  std::unique_ptr<X11Watch> x11_;
  bool known_ = false;  // the bus has answered once
  bool hasHost_ = false;
  bool hasXEmbedTray_ = false;
  bool reported_ = false;
  bool lastReported_ = false;
};

}  // namespace vantorel
