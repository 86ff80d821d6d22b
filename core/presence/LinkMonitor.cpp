/*
 * Keeps a wired flag and the name of the first interface from the latest path delivered, and calls
 * back when the flag flips. Paths are applied on the object's queue while getters may run on other
 * threads, so one lock guards both fields.
 */
#include "core/presence/LinkMonitor.h"

namespace vantorel {

LinkMonitor::LinkMonitor(Passkey, std::shared_ptr<PathMonitor> pathMonitor)
    : monitor_(std::move(pathMonitor)) {}

std::shared_ptr<LinkMonitor> LinkMonitor::create(std::shared_ptr<PathMonitor> pathMonitor,
                                                 OnChange onChange) {
  auto monitor = std::make_shared<LinkMonitor>(Passkey{}, std::move(pathMonitor));
  // A strong capture would let the handler keep its own monitor alive, so the destructor's cancel
  // might never run.
  std::weak_ptr<LinkMonitor> weak = monitor;
  monitor->monitor_->start(monitor->queue_,
                           [weak, onChange = std::move(onChange)](const PathMonitor::Path& path) {
                             if (auto self = weak.lock()) self->apply(path, onChange);
                           });
  // The first path was posted before start returned; wait until it has been applied.
  monitor->queue_->sync([] {});
  return monitor;
}

LinkMonitor::~LinkMonitor() { monitor_->cancel(); }

bool LinkMonitor::isWired(const std::vector<PathMonitor::InterfaceType>& types) {
  // Only the first entry counts: wired Ethernet in second place gives false, as does an empty
  // list.
  return !types.empty() && types.front() == PathMonitor::InterfaceType::wiredEthernet;
}

bool LinkMonitor::isWired() const {
  MutexLock guard(lock_);
  return isWired_;
}

std::optional<std::string> LinkMonitor::preferredInterface() const {
  MutexLock guard(lock_);
  return preferredInterface_;
}

void LinkMonitor::apply(const PathMonitor::Path& path, const OnChange& onChange) {
  std::vector<PathMonitor::InterfaceType> types;
  for (const PathMonitor::Interface& interface : path.interfaces) types.push_back(interface.type);
  const bool wired = isWired(types);
  bool previous = false;
  {
    MutexLock guard(lock_);
    previous = isWired_;
    isWired_ = wired;
    if (path.interfaces.empty()) {
      preferredInterface_.reset();
    } else {
      preferredInterface_ = path.interfaces.front().name;
    }
  }
  // Runs after the lock is released, so the callback can call the getters without deadlock. A new
  // interface name alone does not trigger it.
  if (wired != previous && onChange) onChange(wired);
}

}  // namespace vantorel
