// One running instance per user: a GApplication with the id "com.kelvaro.vantorel" on the
// session bus. The first process to register is the primary; a later one finds it, asks it to
// activate (over D-Bus, org.gtk.Application.Activate) and should then end.
//
// Threading: GTK thread only (GApplication dispatches on the GTK thread's main context). The
// object lives until the process ends.
#pragma once

#include <functional>
#include <string>

typedef struct _GApplication GApplication;

namespace vantorel {

class SingleInstance {
 public:
  enum class Role {
    primary,    // this process holds the name; activations reach onActivate
    secondary,  // another process holds it and has been asked to activate
    alone,      // no session bus (or it refused): this process runs without the check
  };

  // Registers the application id. `failure` receives the reason when the role is alone.
  explicit SingleInstance(std::string* failure = nullptr);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

  // What an activation by a later start does (primary only). An activation that came before
  // this is set runs it at once.
  void setOnActivate(std::function<void()> onActivate);

 private:
  void activated();

  GApplication* application_ = nullptr;
  Role role_ = Role::alone;
  std::function<void()> onActivate_;
  bool activationPending_ = false;
};

}  // namespace vantorel
