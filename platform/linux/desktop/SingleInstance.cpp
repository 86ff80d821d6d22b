/*
 * Registers the application on the bus, settles this process's role from the outcome, and passes
 * activations to a callback, holding one back until the callback is set.
 */
#include "platform/linux/desktop/SingleInstance.h"

#include <gio/gio.h>

namespace vantorel {

SingleInstance::SingleInstance(std::string* failure) {
  application_ = g_application_new("com.kelvaro.vantorel", G_APPLICATION_DEFAULT_FLAGS);
  // Connected before registering, so that the handler is in place for the first activation that
  // can arrive.
  g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     static_cast<SingleInstance*>(data)->activated();
                   }),
                   this);
  GError* error = nullptr;
  if (!g_application_register(application_, nullptr, &error)) {
    if (failure) *failure = error ? error->message : "cannot register on the session bus";
    g_clear_error(&error);
    role_ = Role::alone;
    return;
  }
  // The primary returns here, before the activate call below, so its own start does not count as
  // an activation.
  if (!g_application_get_is_remote(application_)) {
    role_ = Role::primary;
    return;
  }
  role_ = Role::secondary;
  g_application_activate(application_);
  // The activation is a message on the bus: make sure it left before this process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application_)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
}

SingleInstance::~SingleInstance() { g_object_unref(application_); }

void SingleInstance::setOnActivate(std::function<void()> onActivate) {
  onActivate_ = std::move(onActivate);
  if (activationPending_ && onActivate_) {
    // Cleared before the call, so the pending activation is used once. Several early activations
    // collapse into this single flag and run the callback once.
    activationPending_ = false;
    onActivate_();
  }
}

void SingleInstance::activated() {
  if (onActivate_) {
    onActivate_();
  } else {
    activationPending_ = true;
  }
}

}  // namespace vantorel
