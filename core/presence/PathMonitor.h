// The system's network path: which interfaces carry this machine's traffic, most preferred first.
//
// An interface to the platform's path notifications (rtnetlink on Linux, NetlinkPathMonitor), so
// that LinkMonitor is tested without the service. Implementations say in their header how they
// read the system; the contract below is what LinkMonitor relies on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/support/SerialQueue.h"

namespace vantorel {

class PathMonitor {
 public:
  enum class InterfaceType { wiredEthernet, wifi, cellular, loopback, other };

  // One interface of the path.
  struct Interface {
    std::string name;
    InterfaceType type = InterfaceType::other;

    friend bool operator==(const Interface&, const Interface&) = default;
  };

  // The interfaces available to the path, in order of preference (empty: no route out).
  struct Path {
    std::vector<Interface> interfaces;

    friend bool operator==(const Path&, const Path&) = default;
  };

  using Handler = std::function<void(const Path&)>;

  virtual ~PathMonitor() = default;

  // Starts the notifications. The current path is read before start returns and its delivery is
  // the first item posted to `queue`; afterwards `handler` runs on `queue` for every path the
  // system reports (a repeat of the previous path may be delivered too). Call once.
  virtual void start(std::shared_ptr<SerialQueue> queue, Handler handler) = 0;

  // Stops the notifications; no handler starts on the queue after a cancel made on that queue.
  // Idempotent, from any thread.
  virtual void cancel() = 0;
};

}  // namespace vantorel
