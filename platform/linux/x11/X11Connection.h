// One connection to an X server, owned by one serial queue, for the X11 capture service.
//
// Everything here talks to the server, so every member must be called on the owning queue (the
// service's "com.kelvaro.vantorel.x11" queue); the connection is never used from two threads at
// once. The exceptions are isAlive() and the constant members, which any thread may read.
//
// X errors never kill the process: a process-wide error handler records errors of our
// connections (and hands errors of other connections, GTK's for example, to the handler that was
// installed before), and an I/O error (the server went away) marks the connection dead instead
// of exiting. A dead connection stays dead; the service opens a new one.
//
// Events reach the listeners through pumpEvents(); watch() also calls it as soon as the server
// sends something, so a change is seen the moment its event arrives, not at the next poll. Work
// on the owning queue that talks to the server (and so may read events into Xlib's queue
// without the socket staying readable) ends with pumpEvents().
#pragma once

#include <X11/Xlib.h>

#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/CaptureService.h"
#include "core/support/Result.h"

namespace vantorel {

class SerialQueue;

class X11Connection : public std::enable_shared_from_this<X11Connection> {
 public:
  // The X extensions the capture uses, found at open. A missing one is logged once per process
  // and replaced by a slower path (see X11CaptureStream).
  struct Extensions {
    bool shm = false;
    bool damage = false;
    int damageEventBase = 0;
    bool composite = false;
    bool fixes = false;
    int fixesEventBase = 0;
    bool randr = false;  // RandR 1.5 or later (monitors)
    int randrEventBase = 0;
    bool xres = false;  // X-Resource 1.2 or later (the process behind a window)
  };

  // One X protocol error.
  struct ErrorInfo {
    int errorCode = 0;
    int requestCode = 0;
    int minorCode = 0;
    unsigned long resourceID = 0;
  };

  // Opens `displayName` (empty: $DISPLAY). Fails with noDisplay when DISPLAY is unset or the
  // server refuses, and with captureFailed when the root visual is not 24-bit true colour.
  static Result<std::shared_ptr<X11Connection>, CaptureServiceError> open(
      const std::string& displayName = {});

  // Closes the connection (a dead one too). Call on the owning queue.
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return root_; }
  Visual* visual() const { return visual_; }
  int depth() const { return depth_; }
  const Extensions& extensions() const { return extensions_; }
  // Native pixels per point: see uiScaleFor.
  int uiScale() const { return uiScale_; }

  // The desktop's integer UI scale from GDK_SCALE (when it is a positive integer) and the
  // server's resource string (Xft.dpi at least 192 gives 2); 1 otherwise. Pure.
  static int uiScaleFor(const char* gdkScale, const char* resourceManager);

  // False once the server went away. Any thread.
  bool isAlive() const { return alive_.load(std::memory_order_acquire); }

  // The interned atom for `name` (cached).
  Atom atom(std::string_view name);

  // Error traps: errors of requests made between beginTrap() and endTrap() are collected;
  // endTrap() waits for the server to have processed them when `sync` is true (a round trip)
  // and returns the first one. Traps do not nest.
  void beginTrap();
  std::optional<ErrorInfo> endTrap(bool sync = true);

  // 32-bit items of a property (CARDINAL, WINDOW, ATOM ...), absent when the window has no such
  // property of that type or the window is gone.
  std::optional<std::vector<unsigned long>> longProperty(Window window, Atom property, Atom type);
  // A text property as UTF-8: UTF8_STRING, STRING (Latin-1) or COMPOUND_TEXT.
  std::optional<std::string> textProperty(Window window, Atom property);

  // Event listeners, told about every event read from the server while they are registered.
  using Listener = std::function<void(const XEvent&)>;
  int addListener(Listener listener);
  void removeListener(int id);
  // Reads every event the server has sent so far (without waiting) and tells the listeners.
  // Marks the connection dead when the server has closed it.
  void pumpEvents();
  // From now on, pumps the events on `queue` (the owning queue) whenever the socket becomes
  // readable, until the connection dies or closes. Call once.
  void watch(const SerialQueue& queue);

  // Called by the process-wide handlers only.
  void recordError(const XErrorEvent& event);
  void markDead();

 private:
  explicit X11Connection(Display* display);
  bool serverHungUp();
  void awaitReadable();

  // Constant after construction.
  Display* const display_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Extensions extensions_;
  int uiScale_ = 1;

  // Set from the I/O error handler, read from any thread.
  std::atomic<bool> alive_{true};

  // Owning queue only.
  std::map<std::string, Atom, std::less<>> atoms_;
  bool trapping_ = false;
  std::optional<ErrorInfo> trappedError_;
  std::map<int, Listener> listeners_;
  int nextListenerID_ = 1;
  // The socket as asio sees it, once watched; released (never closed) before Xlib closes it.
  std::unique_ptr<asio::posix::stream_descriptor> socket_;
};

}  // namespace vantorel
