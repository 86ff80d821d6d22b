/*
 * Opens an X display, works out which extensions can be used, and then serves atoms, properties,
 * error traps and events to the capture code. The constructor enters the connection in a
 * process-wide registry, where the X error handlers look up the connection that an error's display
 * belongs to. Property reads are bracketed by beginTrap() and endTrap(), and recordError() fills
 * in the result between the two. Events go from the socket through watch() and awaitReadable() to
 * pumpEvents(), which hands them to the listeners. Losing the server clears alive_, after which
 * pumpEvents() and watch() return at once.
 */
#include "platform/linux/x11/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/support/Logger.h"
#include "core/support/Mutex.h"
#include "core/support/SerialQueue.h"
#include "platform/linux/x11/X11Refusal.h"

// Last: Xlib's internal header (for the display's I/O error flag) defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace vantorel {
namespace {

const Logger& logger() {
  static const Logger log("capture");
  return log;
}

// The process-wide handlers and the connections they serve.
Mutex gRegistryLock;
// Holds raw pointers: the constructor adds an entry and the destructor removes it, so the list
// never keeps a connection alive.
std::vector<std::pair<Display*, X11Connection*>> gConnections VANTOREL_GUARDED_BY(gRegistryLock);
XErrorHandler gPreviousErrorHandler VANTOREL_GUARDED_BY(gRegistryLock) = nullptr;
XIOErrorHandler gPreviousIOErrorHandler VANTOREL_GUARDED_BY(gRegistryLock) = nullptr;
// Never goes back to false. Installing twice would make onXError its own predecessor, and an error
// on a display that is not ours would then recurse without end.
bool gHandlersInstalled VANTOREL_GUARDED_BY(gRegistryLock) = false;

// The lock covers the search, not the caller's use of the returned pointer. Null means the display
// belongs to someone else.
X11Connection* findConnection(Display* display) {
  MutexLock lock(gRegistryLock);
  for (const auto& [d, connection] : gConnections) {
    if (d == display) return connection;
  }
  return nullptr;
}

int onXError(Display* display, XErrorEvent* event) {
  if (X11Connection* connection = findConnection(display)) {
    connection->recordError(*event);
    return 0;
  }
  XErrorHandler previous;
  {
    // The pointer is copied out so that the earlier handler runs without the registry lock held.
    MutexLock lock(gRegistryLock);
    previous = gPreviousErrorHandler;
  }
  return previous ? previous(display, event) : 0;
}

// Returning from this handler does not end the matter: Xlib goes on to the display's exit handler,
// which is onXIOErrorExit for our connections.
int onXIOError(Display* display) {
  if (X11Connection* connection = findConnection(display)) {
    connection->markDead();
    return 0;
  }
  XIOErrorHandler previous;
  {
    MutexLock lock(gRegistryLock);
    previous = gPreviousIOErrorHandler;
  }
  return previous ? previous(display) : 0;
}

// Replaces Xlib's exit(1) for our connections: the connection is marked dead and Xlib returns.
// Before calling this, Xlib takes the display's user lock (meant to be held until exit); it is
// given back here, or the next call from another thread of the pool would wait for it forever.
void onXIOErrorExit(Display* display, void* data) {
  static_cast<X11Connection*>(data)->markDead();
  XUnlockDisplay(display);
}

void registerConnection(Display* display, X11Connection* connection) {
  MutexLock lock(gRegistryLock);
  if (!gHandlersInstalled) {
    gHandlersInstalled = true;
    // The lock is held across both installs, so an error arriving on another thread waits in
    // findConnection() until the previous handlers are stored.
    gPreviousErrorHandler = XSetErrorHandler(onXError);
    gPreviousIOErrorHandler = XSetIOErrorHandler(onXIOError);
  }
  gConnections.emplace_back(display, connection);
}

void unregisterConnection(Display* display) {
  MutexLock lock(gRegistryLock);
  std::erase_if(gConnections, [display](const auto& entry) { return entry.first == display; });
}

// Logs a missing extension the first time any connection finds it missing.
void logMissingOnce(std::atomic<bool>& logged, const char* extension, const char* consequence) {
  // exchange() returns the old value, so when two connections race here only one of them logs.
  if (!logged.exchange(true)) {
    logger().notice("X server has no %{public}s: %{public}s", extension, consequence);
  }
}

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes exactly
// two bytes. For example 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1ToUTF8(const unsigned char* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

int X11Connection::uiScaleFor(const char* gdkScale, const char* resourceManager) {
  if (gdkScale != nullptr && *gdkScale != '\0') {
    int value = 0;
    const char* end = gdkScale + std::strlen(gdkScale);
    const auto [ptr, ec] = std::from_chars(gdkScale, end, value);
    // The whole string must be one integer: "2" is taken, while "1.5", "2x", "0" and a number too
    // large for int fall through to the resource string.
    if (ec == std::errc() && ptr == end && value >= 1) return value;
  }
  if (resourceManager == nullptr) return 1;
  // Lines of "name:\tvalue"; the last Xft.dpi wins, as in Xrm.
  std::string_view rest(resourceManager);
  std::optional<double> dpi;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    // When the last line has no newline, find() gives npos and substr() takes everything that is
    // left.
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    constexpr std::string_view kKey = "Xft.dpi:";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // Unlike GDK_SCALE, text after the number is tolerated. A line that does not parse leaves the
    // value of an earlier line in force.
    if (ec == std::errc() && ptr != line.data()) dpi = value;
  }
  // The result is 1 or 2, never more: 96 and 191 give 1, while 192 and 288 give 2.
  return dpi && *dpi >= 192 ? 2 : 1;
}

Result<std::shared_ptr<X11Connection>, CaptureServiceError> X11Connection::open(
    const std::string& displayName) {
  const char* name = displayName.empty() ? std::getenv("DISPLAY") : displayName.c_str();
  if (name == nullptr || *name == '\0') {
    return failure(CaptureServiceError{
        CaptureServiceError::Code::noDisplay,
        "Vantorel can't see a screen: DISPLAY is not set. Start it from your desktop session."});
  }
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    return failure(CaptureServiceError{CaptureServiceError::Code::noDisplay,
                                       std::string("Vantorel can't open the display ") + name +
                                           ": " + X11Refusal::reason(name) + "."});
  }
  // From here the shared pointer owns the display, so the failure return below also closes it and
  // takes it out of the registry.
  std::shared_ptr<X11Connection> connection(new X11Connection(display));
  const int screen = DefaultScreen(display);
  Visual* visual = connection->visual_;
  // Depth alone is not enough: a 30-bit visual passes the depth test but fails the masks. Pixels
  // must have red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
  if (connection->depth_ < 24 || visual == nullptr || visual->c_class != TrueColor ||
      visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    return failure(CaptureServiceError{CaptureServiceError::Code::captureFailed,
                                       "The X display's depth " +
                                           std::to_string(DefaultDepth(display, screen)) +
                                           " is not supported; only 24-bit true colour is."});
  }
  return connection;
}

X11Connection::X11Connection(Display* display) : display_(display) {
  // Comes before the extension queries so that an X error during them finds this connection. No
  // trap is open then, so such an error is logged.
  registerConnection(display, this);
  XSetIOErrorExitHandler(display, onXIOErrorExit, this);
  const int screen = DefaultScreen(display);
  root_ = RootWindow(display, screen);
  visual_ = DefaultVisual(display, screen);
  depth_ = DefaultDepth(display, screen);
  // The resource string is the one Xlib read when it opened the display, so the scale does not
  // follow later changes on the desktop.
  uiScale_ = uiScaleFor(std::getenv("GDK_SCALE"), XResourceManagerString(display));

  // Static, so the connections of the process share these flags.
  static std::atomic<bool> loggedShm{false}, loggedDamage{false}, loggedComposite{false},
      loggedFixes{false}, loggedRandr{false}, loggedXRes{false};
  int major = 0, minor = 0, eventBase = 0, errorBase = 0;
  Bool pixmaps = False;
  extensions_.shm =
      XShmQueryExtension(display) && XShmQueryVersion(display, &major, &minor, &pixmaps);
  if (!extensions_.shm) logMissingOnce(loggedShm, "MIT-SHM", "grabbing with XGetImage");
  if (XDamageQueryExtension(display, &eventBase, &errorBase)) {
    extensions_.damage = true;
    extensions_.damageEventBase = eventBase;
  } else {
    logMissingOnce(loggedDamage, "DAMAGE", "comparing whole frames to find changes");
  }
  major = 0;
  minor = 2;
  // Version 0.1 fails this test; 0.2 and any version with a major number above zero pass.
  if (XCompositeQueryExtension(display, &eventBase, &errorBase) &&
      XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2)) {
    extensions_.composite = true;
  } else {
    logMissingOnce(loggedComposite, "Composite",
                   "windows are read from the screen, so windows in front of them show");
  }
  if (XFixesQueryExtension(display, &eventBase, &errorBase)) {
    major = 4;
    minor = 0;
    XFixesQueryVersion(display, &major, &minor);
    // The event base is stored even when the version is too old, so readers have to look at the
    // flag before they use the base.
    extensions_.fixes = major >= 2;
    extensions_.fixesEventBase = eventBase;
  }
  if (!extensions_.fixes) logMissingOnce(loggedFixes, "XFIXES", "frames have no cursor");
  // Damage rectangles are fetched through XFixes regions.
  if (extensions_.damage && !extensions_.fixes) {
    extensions_.damage = false;
    logMissingOnce(loggedDamage, "DAMAGE", "comparing whole frames to find changes");
  }
  // libXrandr leaks its extension record when asked on a server without RandR: ask the core first.
  int opcode = 0;
  if (XQueryExtension(display, "RANDR", &opcode, &eventBase, &errorBase) &&
      XRRQueryExtension(display, &eventBase, &errorBase)) {
    // Zeros make a version query that writes nothing count as too old.
    major = 0;
    minor = 0;
    XRRQueryVersion(display, &major, &minor);
    // Accepts 1.5, 1.6 and 2.0, but not 1.4.
    extensions_.randr = major > 1 || (major == 1 && minor >= 5);
    extensions_.randrEventBase = eventBase;
  }
  if (!extensions_.randr)
    logMissingOnce(loggedRandr, "RandR 1.5", "the whole screen is one display");
  if (XQueryExtension(display, "X-Resource", &opcode, &eventBase, &errorBase) &&
      XResQueryExtension(display, &eventBase, &errorBase)) {
    major = 0;
    minor = 0;
    XResQueryVersion(display, &major, &minor);
    extensions_.xres = major > 1 || (major == 1 && minor >= 2);
  }
  if (!extensions_.xres) {
    logMissingOnce(loggedXRes, "X-Resource 1.2",
                   "windows without _NET_WM_PID belong to no application");
  }
}

X11Connection::~X11Connection() {
  if (socket_) {
    // Xlib owns the descriptor: asio lets go of it (its wait ends aborted) without closing it.
    socket_->release();
    socket_.reset();
  }
  // Closing talks to the server, which may be gone by now: our handlers must still answer.
  XCloseDisplay(display_);
  // The display is already freed here; its address serves only as the key to find the entry.
  unregisterConnection(display_);
}

void X11Connection::markDead() {
  // The I/O error handler, the exit handler and pumpEvents() can all report the same loss;
  // exchange() lets just the first one log it.
  if (alive_.exchange(false, std::memory_order_acq_rel)) {
    logger().error("X server connection lost");
  }
}

void X11Connection::recordError(const XErrorEvent& event) {
  // The first error of a trap is kept and later ones are dropped without a log line. Outside a
  // trap, an error is only logged.
  if (trapping_ && !trappedError_) {
    trappedError_ =
        ErrorInfo{event.error_code, event.request_code, event.minor_code, event.resourceid};
  } else if (!trapping_) {
    logger().debug("X error %d (request %d.%d) on 0x%lx", static_cast<int>(event.error_code),
                   static_cast<int>(event.request_code), static_cast<int>(event.minor_code),
                   event.resourceid);
  }
}

// A cached name costs no round trip and no string copy, because the map's std::less<> compares a
// string_view directly.
Atom X11Connection::atom(std::string_view name) {
  const auto found = atoms_.find(name);
  if (found != atoms_.end()) return found->second;
  const std::string key(name);
  // False asks the server to create the atom if it does not exist yet.
  const Atom value = XInternAtom(display_, key.c_str(), False);
  atoms_.emplace(key, value);
  return value;
}

// A nested trap would discard the outer one's error here, and its endTrap() would stop the outer
// one from collecting.
void X11Connection::beginTrap() {
  trapping_ = true;
  trappedError_.reset();
}

std::optional<X11Connection::ErrorInfo> X11Connection::endTrap(bool sync) {
  // Needed after requests that have no reply: without it their error would arrive once trapping_
  // is false and would merely be logged. Calls that wait for a reply have already read their
  // error, so their callers pass false and save the round trip.
  if (sync) XSync(display_, False);
  trapping_ = false;
  // A lost connection may deliver no X error at all, so one is made up. Callers then see a failure
  // instead of taking untouched output variables for an answer.
  if (!isAlive() && !trappedError_) return ErrorInfo{BadImplementation, 0, 0, 0};
  return std::exchange(trappedError_, std::nullopt);
}

std::optional<std::vector<unsigned long>> X11Connection::longProperty(Window window, Atom property,
                                                                      Atom type) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  beginTrap();
  // The length counts 32-bit units, so at most 65536 of them (262144 bytes) are read.
  const int status = XGetWindowProperty(display_, window, property, 0, 1 << 16, False, type,
                                        &actualType, &actualFormat, &count, &after, &data);
  const bool failed = endTrap(false).has_value();
  std::optional<std::vector<unsigned long>> result;
  // Xlib also returns Success when the property is missing or has another type, hence the type and
  // format checks. A property that exists but has no items gives an empty vector, not an absent
  // one, so callers test for both.
  if (status == Success && !failed && data != nullptr && actualType == type && actualFormat == 32) {
    // Xlib hands 32-bit items back as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    result.emplace(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return result;
}

std::optional<std::string> X11Connection::textProperty(Window window, Atom property) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  beginTrap();
  // Any type is accepted because the type that comes back names the encoding, which picks the
  // branch below. A type that is none of the three gives an absent result.
  const int status =
      XGetWindowProperty(display_, window, property, 0, 1 << 16, False, AnyPropertyType,
                         &actualType, &actualFormat, &count, &after, &data);
  const bool failed = endTrap(false).has_value();
  std::optional<std::string> result;
  if (status == Success && !failed && data != nullptr && actualFormat == 8) {
    if (actualType == atom("UTF8_STRING")) {
      // The count is passed on, so the text is not cut at an embedded zero byte.
      result.emplace(reinterpret_cast<const char*>(data), count);
    } else if (actualType == XA_STRING) {
      result = latin1ToUTF8(data, count);
    } else if (actualType == atom("COMPOUND_TEXT")) {
      XTextProperty text{data, actualType, actualFormat, count};
      char** list = nullptr;
      int listCount = 0;
      // Negative results are failures. A positive one counts characters that could not be
      // converted, and the partly converted text is still used.
      if (Xutf8TextPropertyToTextList(display_, &text, &list, &listCount) >= Success &&
          listCount > 0 && list != nullptr) {
        // A property can hold several strings; the first one is taken.
        result.emplace(list[0]);
      }
      if (list != nullptr) XFreeStringList(list);
    }
  }
  // Freed last, because the XTextProperty above points into this buffer.
  if (data != nullptr) XFree(data);
  return result;
}

int X11Connection::addListener(Listener listener) {
  // Ids only go up and are not reused, so the id list in pumpEvents() cannot lead to a listener
  // added later under a removed one's number. The map's order is therefore the order of
  // registration.
  const int id = nextListenerID_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void X11Connection::removeListener(int id) { listeners_.erase(id); }

bool X11Connection::serverHungUp() {
  // Xlib's own I/O error path is not clean (it unlocks a mutex twice), so a server that closed
  // the connection is noticed here first, without Xlib.
  const int fd = ConnectionNumber(display_);
  pollfd p{fd, POLLIN, 0};
  // A timeout of zero never waits. Nothing to read, or a poll() that fails, counts as still
  // connected.
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return true;
  char byte = 0;
  // MSG_PEEK leaves the byte in the socket for Xlib to read. Zero bytes from a readable socket
  // mean the other side closed it; unread data still counts as connected, so the last events are
  // not lost.
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void X11Connection::pumpEvents() {
  if (!isAlive()) return;
  if (serverHungUp()) {
    // What Xlib's own I/O error path does first: from now on Xlib does no I/O on this display,
    // and closing it later frees it without talking to the server.
    display_->flags = display_->flags | XlibDisplayIOError;
    markDead();
    return;
  }
  // XPending() sends buffered requests and reads what has arrived without blocking. The connection
  // is tested again on each pass because that I/O, or a listener, may have found it dead.
  while (isAlive() && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // Lets libXrandr refresh the screen size that Xlib caches, before listeners act on the change.
    if (extensions_.randr) XRRUpdateConfiguration(&event);
    // A listener may remove itself (or another) while being told.
    std::vector<int> ids;
    ids.reserve(listeners_.size());
    for (const auto& entry : listeners_) ids.push_back(entry.first);
    for (const int id : ids) {
      // A listener removed by an earlier one is skipped. One added during this event is not in the
      // id list and hears the next event first.
      const auto found = listeners_.find(id);
      if (found == listeners_.end()) continue;
      // The copy keeps the function and its captures alive if the listener removes itself while it
      // runs.
      Listener listener = found->second;
      listener(event);
    }
  }
}

void X11Connection::watch(const SerialQueue& queue) {
  if (socket_ || !isAlive()) return;
  socket_ = std::make_unique<asio::posix::stream_descriptor>(queue.executor(),
                                                             ConnectionNumber(display_));
  awaitReadable();
}

// Each wait fires once and is renewed after pumping. The handler holds a weak pointer, so a
// pending wait does not keep the connection alive; while it pumps, the locked pointer does.
void X11Connection::awaitReadable() {
  socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                      [weak = weak_from_this()](const std::error_code& error) {
                        auto self = weak.lock();
                        if (!self || error || !self->socket_) return;
                        self->pumpEvents();
                        if (self->isAlive()) self->awaitReadable();
                      });
}

}  // namespace vantorel
