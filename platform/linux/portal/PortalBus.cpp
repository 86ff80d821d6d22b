/*
 * Runs D-Bus calls to the desktop portal on one GLib loop thread and turns GLib's C callbacks into
 * std::function handlers. Work enters through post(), and connection() opens the bus when a call
 * first needs it. call() sends one method and hands over its reply; request() builds on it and
 * keeps a PendingRequest in a map until the Response signal, a failed call or closeRequest()
 * settles it, whichever comes first. The connection, the token counter and that map carry no lock,
 * so they must stay on the bus thread.
 */
#include "platform/linux/portal/PortalBus.h"

#include <gio/gunixfdlist.h>

#include <map>
#include <utility>

namespace vantorel {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Heap-held callbacks for GLib's C callbacks.
template <typename Fn>
void* hold(Fn fn) {
  // GLib carries the callback as a bare void*, so release() or the cast that takes it back must
  // name the same Fn as this call; another type would be undefined behaviour.
  return new Fn(std::move(fn));
}
template <typename Fn>
void release(void* data) {
  delete static_cast<Fn*>(data);
}

bool isMissingService(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// A portal without the interface: Properties.Get answers InvalidArgs, a call UnknownMethod.
bool isMissingInterface(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS);
}

// Takes ownership of `error` and frees it, so the caller must not touch it afterwards. Null is
// accepted and becomes "no reply".
PortalBus::CallError callErrorOf(GError* error) {
  PortalBus::CallError result;
  if (error) {
    result.serviceMissing = isMissingService(error);
    result.interfaceMissing = isMissingInterface(error);
    // Drops GDBus's prefix from the text: "GDBus.Error:org.freedesktop.DBus.Error.Failed: No
    // backend" becomes "No backend". Domain and code stay as they were.
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    result.message = error->message;
    g_error_free(error);
  } else {
    result.message = "no reply";
  }
  return result;
}

}  // namespace

VariantPtr adoptVariant(GVariant* variant) {
  if (!variant) return nullptr;
  return VariantPtr(g_variant_ref_sink(variant), g_variant_unref);
}

// One portal request between its call and its answer. `finished` is the guard that lets the
// signal, the call's reply and closeRequest() race without `done` running twice; `path` is also
// its key in pendingRequests_ and changes together with it.
struct PortalBus::PendingRequest {
  std::string path;
  unsigned subscription = 0;
  bool finished = false;
  std::function<void(Result<Response, CallError>)> done;
};

PortalBus::PortalBus() {
  // Context and loop exist before the thread starts, so post() can attach work at once; it waits
  // in the context until the loop runs.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vantorel-portal");
    // GDBus delivers replies and signals to the context that was the thread's default when the
    // call or subscription was made. This push is what brings them back to this thread.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    g_main_context_pop_thread_default(context_);
  });
}

std::shared_ptr<PortalBus> PortalBus::make() {
  return std::shared_ptr<PortalBus>(new PortalBus, [](PortalBus* bus) {
    if (std::this_thread::get_id() != bus->thread_.get_id()) {
      delete bus;
      return;
    }
    // Let go inside one of the bus's own handlers: the thread ends once that handler returns.
    std::thread([bus] { delete bus; }).detach();
  });
}

PortalBus::~PortalBus() {
  // Quitting is posted instead of called directly: g_main_loop_run() marks the loop as running
  // when it starts, so a quit that came before it would be lost and the join would wait forever.
  post([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void PortalBus::post(std::function<void()> fn) { postAfter(0, std::move(fn)); }

void PortalBus::postAfter(unsigned ms, std::function<void()> fn) {
  using Fn = std::function<void()>;
  // Zero milliseconds takes an idle source, which runs when no source of higher priority is ready;
  // a timeout source has default priority. Work posted with 0 can therefore run after replies and
  // signals that arrived later.
  GSource* source = ms == 0 ? g_idle_source_new() : g_timeout_source_new(ms);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        // Makes the source run once. GLib then destroys it and calls release(), which also frees a
        // function whose source is dropped without ever running.
        return G_SOURCE_REMOVE;
      },
      hold<Fn>(std::move(fn)), release<Fn>);
  g_source_attach(source, context_);
  // The context holds its own reference after the attach, so ours can go.
  g_source_unref(source);
}

GDBusConnection* PortalBus::connection(CallError& error) {
  // Reuses the open connection. A closed one is dropped below and a new one opened in its place,
  // with a new unique name, which is why request paths are computed from the current connection
  // for each request.
  if (connection_ && !g_dbus_connection_is_closed(connection_)) return connection_;
  if (connection_) {
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  GError* failure = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (address) {
    // This makes a connection of our own instead of GLib's shared one, so the bus thread may close
    // it at the end without cutting off other users in the process. The message-bus flag performs
    // the Hello exchange that gives it the unique name requestPath() needs.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    g_free(address);
  }
  if (!connection_) {
    error = callErrorOf(failure);
    error.serviceMissing = true;  // no session bus, so no portal either
    return nullptr;
  }
  return connection_;
}

// For the unique name ":1.42" and the token "vantorel7" the result is
// "/org/freedesktop/portal/desktop/request/1_42/vantorel7". Colons and dots are not allowed in
// D-Bus object paths.
std::string PortalBus::requestPath(GDBusConnection* connection, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

void PortalBus::call(const std::string& interface, const std::string& method, GVariant* arguments,
                     const GVariantType* replyType, int timeoutMs,
                     std::function<void(Result<VariantPtr, CallError>, GUnixFDList*)> done) {
  using Done = std::function<void(Result<VariantPtr, CallError>, GUnixFDList*)>;
  CallError error;
  GDBusConnection* bus = connection(error);
  if (!bus) {
    // `arguments` usually arrives floating, and no call will consume it here; sinking and
    // unreferencing it frees it.
    if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
    // Posted even though the failure is already known, so `done` does not run inside call() and
    // the caller can finish its own setup first.
    post([done = std::move(done), error] { done(failure(error), nullptr); });
    return;
  }
  // A name without a dot is a portal interface: "ScreenCast" becomes
  // "org.freedesktop.portal.ScreenCast", while "org.freedesktop.DBus.Properties" passes unchanged.
  const std::string fullInterface =
      interface.find('.') == std::string::npos ? "org.freedesktop.portal." + interface : interface;
  g_dbus_connection_call_with_unix_fd_list(
      bus, kPortalName, kPortalPath, fullInterface.c_str(), method.c_str(), arguments, replyType,
      G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the callback back from hold(), so it is freed when this lambda ends.
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* failed = nullptr;
        GUnixFDList* fds = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                          &fds, result, &failed);
        if (!reply) {
          (*done)(failure(callErrorOf(failed)), nullptr);
        } else {
          (*done)(adoptVariant(reply), fds);
        }
        // `done` only borrows the descriptor list. A handler that needs it later must take its own
        // reference or duplicate the descriptors before it returns.
        if (fds) g_object_unref(fds);
      },
      hold<Done>(std::move(done)));
}

void PortalBus::screenCastProperty(const std::string& name,
                                   std::function<void(Result<std::uint32_t, CallError>)> done) {
  call("org.freedesktop.DBus.Properties", "Get",
       g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", name.c_str()),
       G_VARIANT_TYPE("(v)"), 10000,
       [done = std::move(done)](Result<VariantPtr, CallError> reply, GUnixFDList*) {
         if (!reply) {
           done(failure(reply.error()));
           return;
         }
         GVariant* value = nullptr;
         g_variant_get(reply->get(), "(v)", &value);
         // Get wraps the property in a variant, so the reply signature cannot vouch for the type
         // inside; it is checked before reading.
         const std::uint32_t number =
             g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
         g_variant_unref(value);
         done(number);
       });
}

std::string PortalBus::request(const std::string& method,
                               const std::function<GVariant*(Options options)>& arguments,
                               std::function<void(Result<Response, CallError>)> done) {
  CallError error;
  GDBusConnection* bus = connection(error);
  if (!bus) {
    post([done = std::move(done), error] { done(failure(error)); });
    return {};
  }
  // The counter gives each request its own token ("vantorel1", "vantorel2"), and so its own path
  // and map key.
  const std::string token = "vantorel" + std::to_string(++tokens_);
  auto pending = std::make_shared<PendingRequest>();
  pending->path = requestPath(bus, token);
  pending->done = std::move(done);

  // Subscribed before the call, so that no answer can come first.
  auto subscribe = [this](const std::shared_ptr<PendingRequest>& request) {
    using Handler = std::function<void(GVariant*)>;
    // The subscription holds the request weakly; the map entry and the reply callback below keep
    // it alive. A signal that arrives after both are gone finds nothing and is ignored.
    std::weak_ptr<PendingRequest> weak = request;
    Handler handler = [this, weak](GVariant* parameters) {
      auto request = weak.lock();
      if (!request || request->finished) return;
      Response response;
      GVariant* results = nullptr;
      g_variant_get(parameters, "(u@a{sv})", &response.code, &results);
      response.results = adoptVariant(results);
      finishRequest(request, std::move(response));
    };
    request->subscription = g_dbus_connection_signal_subscribe(
        connection_, kPortalName, "org.freedesktop.portal.Request", "Response",
        request->path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          // g_variant_get() needs a matching format, so a Response with another signature is
          // dropped here before it is unpacked.
          if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
            (*static_cast<Handler*>(data))(parameters);
          }
        },
        hold<Handler>(std::move(handler)), release<Handler>);
  };
  subscribe(pending);
  pendingRequests_[pending->path] = pending;

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The builder lives on this stack frame, so `arguments` must consume it before returning and
  // must not keep the pointer.
  GVariant* args = arguments(&options);
  // The 30 seconds cover only the method's reply, which carries the Request's handle. The user's
  // answer comes by signal and has no time limit here.
  call("ScreenCast", method, args, G_VARIANT_TYPE("(o)"), 30000,
       [this, pending, subscribe](Result<VariantPtr, CallError> reply, GUnixFDList*) {
         // The Response may overtake this reply, or closeRequest() may have run meanwhile; the
         // request is then settled and must not be subscribed again.
         if (pending->finished) return;
         if (!reply) {
           finishRequest(pending, failure(reply.error()));
           return;
         }
         const gchar* handle = nullptr;
         g_variant_get(reply->get(), "(&o)", &handle);
         if (handle && pending->path != handle && connection_) {
           // An old portal chose its own path: follow the Request there.
           g_dbus_connection_signal_unsubscribe(connection_, pending->subscription);
           pendingRequests_.erase(pending->path);
           pending->path = handle;
           subscribe(pending);
           pendingRequests_[pending->path] = pending;
         }
       });
  return pending->path;
}

void PortalBus::finishRequest(const std::shared_ptr<PendingRequest>& pending,
                              Result<Response, CallError> result) {
  // Marked finished and taken out of the map before `done` runs, so the handler may start or close
  // other requests. Moving `done` out also releases what it captured once this returns.
  pending->finished = true;
  if (connection_ && pending->subscription) {
    g_dbus_connection_signal_unsubscribe(connection_, pending->subscription);
  }
  pending->subscription = 0;
  pendingRequests_.erase(pending->path);
  auto done = std::move(pending->done);
  if (done) done(std::move(result));
}

void PortalBus::callAndThen(const std::string& path, const char* interface, const char* method,
                            std::function<void()> done) {
  using Done = std::function<void()>;
  if (!connection_ || path.empty()) {
    if (done) post(std::move(done));
    return;
  }
  g_dbus_connection_call(
      connection_, kPortalName, path.c_str(), interface, method, nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) g_variant_unref(reply);
        // Runs whether the call succeeded, failed or timed out after 5 seconds, so a caller
        // waiting for a close is not left hanging by a portal that does not answer.
        if (*done) (*done)();
      },
      hold<Done>(std::move(done)));
}

void PortalBus::closeRequest(const std::string& path, std::function<void()> closed) {
  const auto found = pendingRequests_.find(path);
  if (found == pendingRequests_.end()) {
    if (closed) post(std::move(closed));
    return;
  }
  // Keeps the request alive past the erase, which may drop the last other reference while its
  // subscription is still to be removed.
  std::shared_ptr<PendingRequest> pending = found->second;
  pending->finished = true;
  pendingRequests_.erase(found);
  if (connection_ && pending->subscription) {
    g_dbus_connection_signal_unsubscribe(connection_, pending->subscription);
  }
  callAndThen(path, "org.freedesktop.portal.Request", "Close", std::move(closed));
}

// The handler stays allocated until the subscription ends, so whatever it captures lives until
// unsubscribe() or the end of the connection.
unsigned PortalBus::subscribeClosed(const std::string& sessionPath, std::function<void()> handler) {
  if (!connection_) return 0;
  using Handler = std::function<void()>;
  return g_dbus_connection_signal_subscribe(
      connection_, kPortalName, "org.freedesktop.portal.Session", "Closed", sessionPath.c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer data) { (*static_cast<Handler*>(data))(); },
      hold<Handler>(std::move(handler)), release<Handler>);
}

void PortalBus::unsubscribe(unsigned id) {
  if (connection_ && id) g_dbus_connection_signal_unsubscribe(connection_, id);
}

void PortalBus::closeSession(const std::string& sessionPath, std::function<void()> closed) {
  callAndThen(sessionPath, "org.freedesktop.portal.Session", "Close", std::move(closed));
}

}  // namespace vantorel
