// The session bus as the desktop portal's client: one private GDBus connection whose calls,
// replies and signals all run on one thread of our own with its own GLib main context
// ("com.kelvaro.vantorel.portal"), plus the portal's Request/Response pattern.
//
// A portal method that asks the user (or the desktop) answers later, through the Response signal
// of a Request object. request() subscribes to that signal on the predicted request path
// (/org/freedesktop/portal/desktop/request/<our unique name without ':', '.' as '_'>/<token>)
// BEFORE it calls the method, so a quick answer is never missed; an old portal that returns
// another path is followed there.
//
// Thread-safety: post() and the destructor may be called from any thread but the bus thread;
// every other member only on the bus thread, where all handlers run. Handlers routinely hold the
// bus, so the last owner may let go on the bus thread itself, where the destructor cannot join
// that thread: a bus made by make() is then destroyed on a short-lived thread of its own. GLib
// types appear only in platform code.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/support/Result.h"

namespace vantorel {

// A GVariant reference that unreferences itself (floating references are sunk on adoption).
using VariantPtr = std::shared_ptr<GVariant>;
VariantPtr adoptVariant(GVariant* variant);

// The text of a failed portal call (the D-Bus error's message), whether the portal is missing,
// and whether it runs without the interface asked for (no backend for it on this desktop).
struct PortalCallError {
  std::string message;
  bool serviceMissing = false;
  bool interfaceMissing = false;
};

class PortalBus {
 public:
  // The answer of a Request: 0 success, 1 cancelled by the user, 2 ended some other way.
  struct Response {
    std::uint32_t code = 2;
    VariantPtr results;  // a{sv}, never null
  };
  using CallError = PortalCallError;
  using Options = GVariantBuilder*;

  // Starts the bus thread; the connection is opened on first use. Shared owners should hold a
  // bus from make().
  PortalBus();
  static std::shared_ptr<PortalBus> make();
  // Ends the thread (what is still posted is dropped) and closes the connection.
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // Runs `fn` on the bus thread, later (never inside this call); postAfter after `ms`
  // milliseconds.
  void post(std::function<void()> fn);
  void postAfter(unsigned ms, std::function<void()> fn);

  // The connection to $DBUS_SESSION_BUS_ADDRESS, opened when there is none or the old one
  // closed; null with the reason in `error`.
  GDBusConnection* connection(CallError& error);

  // Calls `method` of org.freedesktop.portal.<interface> on the portal's desktop object and
  // hands its reply (or the error) to `done`, within `timeoutMs`. `fds` may carry the reply's
  // file descriptors back (null when not wanted).
  void call(const std::string& interface, const std::string& method, GVariant* arguments,
            const GVariantType* replyType, int timeoutMs,
            std::function<void(Result<VariantPtr, CallError>, GUnixFDList* fds)> done);

  // Reads an unsigned property of org.freedesktop.portal.ScreenCast ("AvailableSourceTypes",
  // "AvailableCursorModes"); a value of another type reads as 0.
  void screenCastProperty(const std::string& name,
                          std::function<void(Result<std::uint32_t, CallError>)> done);

  // Calls a Request-answering ScreenCast method. `arguments` builds the call's arguments from an
  // options builder that already holds "handle_token". `done` receives the Response, or the
  // call's error. Returns the Request's object path (for closeRequest) or empty when the bus is
  // not there (then `done` has been posted with the error).
  std::string request(const std::string& method,
                      const std::function<GVariant*(Options options)>& arguments,
                      std::function<void(Result<Response, CallError>)> done);
  // Closes a Request still waiting for its answer (its `done` is never called then); `closed`
  // runs once the portal has answered the Close (or at once when nothing was waiting).
  void closeRequest(const std::string& path, std::function<void()> closed);

  // Subscribes `handler` to org.freedesktop.portal.Session.Closed on `sessionPath`; returns the
  // id for unsubscribe(), 0 when there is no connection.
  unsigned subscribeClosed(const std::string& sessionPath, std::function<void()> handler);
  void unsubscribe(unsigned id);
  // Calls org.freedesktop.portal.Session.Close on `sessionPath`; `closed` runs once the portal
  // has answered (or at once when there is no session or no bus).
  void closeSession(const std::string& sessionPath, std::function<void()> closed);

  // The Request path predicted for `token` on `connection`.
  static std::string requestPath(GDBusConnection* connection, const std::string& token);

 private:
  struct PendingRequest;
  void finishRequest(const std::shared_ptr<PendingRequest>& pending,
                     Result<Response, CallError> result);
  // Calls `method` (no arguments, reply ignored) on `interface` at `path`; then `done`.
  void callAndThen(const std::string& path, const char* interface, const char* method,
                   std::function<void()> done);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Only on the bus thread.
  GDBusConnection* connection_ = nullptr;
  std::uint64_t tokens_ = 0;
  std::map<std::string, std::shared_ptr<PendingRequest>> pendingRequests_;  // waiting, by path
};

}  // namespace vantorel
