// The thread GTK runs on: it initialises GTK and runs GTK's main loop for the rest of the
// process. Every GTK call of the program happens on this thread; other threads reach it only
// through post(), which queues the work as an idle callback (g_idle_add) on that loop.
//
// On X11, a BadWindow error on GTK's display (a tray that went away while GTK talked to it) is
// dropped instead of ending the process, as GDK would. When the X server itself goes away, GDK
// still ends the process (exit status 1), after the error line "lost the X server %{public}s
// (%{public}s); quitting" (category "app") with the display's name and the reason.
//
// Thread-safety: post() and isCurrent() may be called from any thread. The thread is never
// stopped: the process ends while it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/support/Result.h"

namespace vantorel {

class GtkThread {
 public:
  // Starts the thread and initialises GTK on it; fails with a short reason when no display can be
  // opened (neither DISPLAY nor WAYLAND_DISPLAY reaches a server). Waits for the answer.
  [[nodiscard]] static Result<std::shared_ptr<GtkThread>, std::string> start();

  ~GtkThread();
  GtkThread(const GtkThread&) = delete;
  GtkThread& operator=(const GtkThread&) = delete;

  // Runs `work` on the GTK thread, after the work posted before it. Never runs it inline, even
  // when called on the GTK thread.
  void post(std::function<void()> work);

  // Runs `work` on the GTK thread and waits until it has run. Not on the GTK thread itself.
  void sync(std::function<void()> work);

  // Whether the caller is on the GTK thread.
  [[nodiscard]] bool isCurrent() const;

 private:
  GtkThread() = default;

  std::thread thread_;
  std::thread::id id_;  // written before start() returns, then constant
};

}  // namespace vantorel
