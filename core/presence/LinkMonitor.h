// Whether the machine reaches the network over wired Ethernet, and through which interface.
//
// The answer decides between one and two air crossings per frame in the motion-rate policy and
// the word "Ethernet" or "Wi-Fi" in the menu's stream line. A LinkMonitor runs from its creation
// until it is released: it follows a PathMonitor on its own serial queue
// "com.kelvaro.vantorel.link" and calls the change callback there, only when the answer changes.
//
// Thread-safety: isWired() and preferredInterface() may be called from any thread; they read
// under a lock that is held only for the swap or the read, never across the callback.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/presence/PathMonitor.h"
#include "core/support/Mutex.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

class LinkMonitor : public std::enable_shared_from_this<LinkMonitor> {
 public:
  using OnChange = std::function<void(bool wired)>;

  // Starts `pathMonitor` and returns once the first path has been applied, so isWired() already
  // gives the current answer. `onChange` (optional) runs on the monitor's queue with the new
  // answer whenever it differs from the previous one (the first answer counts as a change only
  // when it is true); it must not block.
  [[nodiscard]] static std::shared_ptr<LinkMonitor> create(std::shared_ptr<PathMonitor> pathMonitor,
                                                           OnChange onChange);
  // Cancels the path monitor.
  ~LinkMonitor();
  LinkMonitor(const LinkMonitor&) = delete;
  LinkMonitor& operator=(const LinkMonitor&) = delete;

  // The last answer; false until a path says otherwise.
  [[nodiscard]] bool isWired() const;
  // The name of the path's most preferred interface (the default route with the lowest metric),
  // or none without a route out.
  [[nodiscard]] std::optional<std::string> preferredInterface() const;

  // True exactly when the list is not empty and its first element is wired Ethernet.
  [[nodiscard]] static bool isWired(const std::vector<PathMonitor::InterfaceType>& types);

 private:
  struct Passkey {};

 public:
  LinkMonitor(Passkey, std::shared_ptr<PathMonitor> pathMonitor);

 private:
  void apply(const PathMonitor::Path& path, const OnChange& onChange);

  // Constant after construction.
  const std::shared_ptr<PathMonitor> monitor_;
  const std::shared_ptr<SerialQueue> queue_ =
      std::make_shared<SerialQueue>("com.kelvaro.vantorel.link");

  mutable Mutex lock_;
  bool isWired_ VANTOREL_GUARDED_BY(lock_) = false;
  std::optional<std::string> preferredInterface_ VANTOREL_GUARDED_BY(lock_);
};

}  // namespace vantorel
