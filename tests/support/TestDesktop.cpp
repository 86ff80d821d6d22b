/*
 * Starts openbox and, when asked, picom as child processes on one display, and lets neither count
 * as started until a check over a separate X connection shows it at work. The window manager comes
 * first and the compositor second; the destructor stops them in reverse. Each process id is stored
 * in the object as soon as its program is ready, so a later failure that drops the half-built
 * desktop also stops what already runs. Both share one temporary home, which also holds their
 * logs.
 */
#include "tests/support/TestDesktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/XvfbServer.h"

namespace vantorel::testing {
namespace {

// True once openbox manages new windows: it has set _NET_SUPPORTING_WM_CHECK, and a probe
// window mapped now is framed (reparented) within a second. The check property alone is set
// before openbox has finished starting up, and a window mapped then may never be mapped.
bool windowManagerReady(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found =
      XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1;
  // Xlib can return an allocated buffer even for an empty property, so it is freed whether or not
  // the check succeeded.
  if (data != nullptr) XFree(data);
  if (!found) return false;
  const Window probe =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  // Selected before the window is mapped; otherwise the ReparentNotify could be sent before anyone
  // listens for it.
  XSelectInput(display, probe, StructureNotifyMask);
  XMapWindow(display, probe);
  XFlush(display);
  bool framed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!framed && std::chrono::steady_clock::now() < deadline) {
    XEvent event;
    // This call does not block, which lets the loop keep its one-second limit. Other structure
    // events, such as MapNotify, are taken off the queue and the loop looks again at once.
    if (XCheckWindowEvent(display, probe, StructureNotifyMask, &event)) {
      framed = event.type == ReparentNotify;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The probe goes in either case, so a retry starts with a new window, and XSync makes the server
  // handle the removal before the caller continues.
  XDestroyWindow(display, probe);
  XSync(display, False);
  return framed;
}

// A compositing manager owns a selection named after its screen, so for screen 0 this asks who
// owns _NET_WM_CM_S0.
bool compositorReady(Display* display) {
  const Atom selection = XInternAtom(
      display, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(display))).c_str(), False);
  return XGetSelectionOwner(display, selection) != None;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts `argv` with its output in `log` and waits (up to 20 s) until `ready` holds on a
// connection of our own; fails when the program exits first.
Result<pid_t, TestDesktop::Failure> startAndWait(const std::vector<std::string>& argv,
                                                 const std::string& displayName,
                                                 const std::string& home, const std::string& log,
                                                 const std::function<bool(Display*)>& ready) {
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto pid = spawnProcess(
      argv, {{"DISPLAY", displayName}, {"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}}, -1,
      out, out);
  // The child writes through its own copy of the descriptor, so this one is closed whether or not
  // the start worked.
  if (out >= 0) close(out);
  if (!pid) {
    return failure(TestDesktop::Failure{
        false, argv[0] + " is required for the desktop tests (see scripts/packages.d/x11.txt): " +
                   pid.error()});
  }
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) {
    terminateProcess(*pid);
    return failure(TestDesktop::Failure{false, "cannot open " + displayName});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool isReady = false;
  bool exited = false;
  while (!isReady && !exited && std::chrono::steady_clock::now() < deadline) {
    // A check may itself take time, about a second for the window manager's probe, so the 20 s
    // limit is tested only between checks and can be overrun by one.
    isReady = ready(display);
    if (!isReady) {
      // With WNOHANG this returns 0 while the program runs. When it returns the process id, the
      // child has been reaped and the id may be reused.
      exited = waitpid(*pid, nullptr, WNOHANG) == *pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  XCloseDisplay(display);
  if (isReady) return *pid;
  // Skipped for a child that was already reaped above, since its id no longer belongs to it.
  if (!exited) terminateProcess(*pid);
  return failure(TestDesktop::Failure{
      true, argv[0] + (exited ? " exited before it was ready: " : " was not ready in 20 s: ") +
                readFile(log)});
}

}  // namespace

const char* TestDesktop::name(Compositor compositor) {
  switch (compositor) {
    case Compositor::none:
      return "openbox";
    case Compositor::xrender:
      return "openbox_picom_xrender";
    case Compositor::glx:
      return "openbox_picom_glx";
  }
  // Reached only with a value outside the enumeration.
  return "?";
}

Result<std::unique_ptr<TestDesktop>, TestDesktop::Failure> TestDesktop::start(
    const std::string& displayName, Compositor compositor) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TestDesktop> desktop(new TestDesktop());
  const std::string home = desktop->home_.path().string();
  auto windowManager = startAndWait({"openbox", "--sm-disable"}, displayName, home,
                                    home + "/openbox.log", windowManagerReady);
  if (!windowManager) return failure(windowManager.error());
  desktop->windowManager_ = *windowManager;
  if (compositor == Compositor::none) return desktop;
  // No configuration file: no shadows, no fading, nothing between a window and the screen.
  auto picom = startAndWait({"picom", "--config", "/dev/null", "--backend",
                             compositor == Compositor::glx ? "glx" : "xrender"},
                            displayName, home, home + "/picom.log", compositorReady);
  // Returning here destroys `desktop`, whose destructor stops the openbox started above.
  if (!picom) return failure(picom.error());
  desktop->compositor_ = *picom;
  return desktop;
}

TestDesktop::~TestDesktop() {
  // An id of -1 means that program never became ready. home_ is destroyed after this body, so the
  // folder outlasts both calls.
  if (compositor_ > 0) terminateProcess(compositor_);
  if (windowManager_ > 0) terminateProcess(windowManager_);
}

}  // namespace vantorel::testing
