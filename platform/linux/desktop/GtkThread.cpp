#include "platform/linux/desktop/GtkThread.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Last: Xlib's internal header (XESetWireToError) defines macros the others need not see.
#include <X11/Xlibint.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <string>

#include "core/support/Logger.h"

namespace vantorel {

namespace {

// GDK ends the process on an X error outside its error traps, and GTK's tray icon talks to the
// tray's windows, and to its own window docked inside them, without a trap: a tray that exits
// at that moment (a panel restarting) takes those windows with it and would take the program
// down with BadWindow (seen for ChangeWindowAttributes, ConfigureWindow and ChangeProperty, on
// the tray's windows and on our docked one). On GTK's display a BadWindow is therefore dropped
// before any handler sees it. A per-display hook, so it does not depend on which process-wide
// handler GDK or the capture has installed; a request that waits for a reply still fails.
Bool dropBadWindow(Display*, XErrorEvent* error, xError*) {
  return error->error_code == BadWindow ? False : True;
}

// GDK ends the process when its X connection breaks (the X server exited or was killed); before
// that, the log says why. Written once on the GTK thread before the loop runs.
Display* gGtkDisplay = nullptr;
XIOErrorHandler gGdkIOErrorHandler = nullptr;

int onDisplayLost(Display* display) {
  if (display == gGtkDisplay) {
    const int error = errno;
    const std::string reason = error == 0 || error == EPIPE
                                   ? std::string("the server closed the connection")
                                   : std::string(std::strerror(error));
    Logger("app").error("lost the X server %{public}s (%{public}s); quitting",
                        std::string(DisplayString(display)), reason);
  }
  return gGdkIOErrorHandler ? gGdkIOErrorHandler(display) : 0;
}

void watchDisplay(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return;
  gGtkDisplay = gdk_x11_display_get_xdisplay(display);
  XESetWireToError(gGtkDisplay, BadWindow, dropBadWindow);
  gGdkIOErrorHandler = XSetIOErrorHandler(onDisplayLost);
}

}  // namespace

Result<std::shared_ptr<GtkThread>, std::string> GtkThread::start() {
  std::shared_ptr<GtkThread> gtk(new GtkThread());
  std::promise<std::optional<std::string>> initialised;
  std::future<std::optional<std::string>> answer = initialised.get_future();
  gtk->thread_ = std::thread([&initialised] {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* name = gdk_get_display_arg_name();
      initialised.set_value(std::string("cannot open display ") + (name ? name : ""));
      return;
    }
    watchDisplay(gdk_display_get_default());
    initialised.set_value(std::nullopt);
    gtk_main();
  });
  gtk->id_ = gtk->thread_.get_id();
  std::optional<std::string> failed = answer.get();
  if (failed) {
    gtk->thread_.join();
    return failure(std::move(*failed));
  }
  return gtk;
}

GtkThread::~GtkThread() {
  if (thread_.joinable()) thread_.detach();
}

void GtkThread::post(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkThread::sync(std::function<void()> work) {
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  post([&] {
    work();
    ran.set_value();
  });
  done.wait();
}

bool GtkThread::isCurrent() const { return std::this_thread::get_id() == id_; }

}  // namespace vantorel
