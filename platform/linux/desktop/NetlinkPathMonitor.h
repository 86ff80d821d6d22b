// The network path from rtnetlink: a NETLINK_ROUTE socket subscribed to link and IPv4 route
// changes, read on the queue given to start().
//
// The path's interfaces, most preferred first, are the interfaces of the main table's IPv4
// default routes ordered by metric, counting only links that are up and running; each is
// classified by SysfsLinkClassifier. A path is delivered only when it differs from the last one.
// When the socket cannot be opened the monitor delivers one empty path, logs why, and stays
// silent.
//
// Threading: start() once, from any thread; its handler and all socket work run on the queue.
// cancel() is safe from any thread.
#pragma once

#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/presence/PathMonitor.h"
#include "core/support/Logger.h"

namespace vantorel {

class NetlinkPathMonitor : public PathMonitor,
                           public std::enable_shared_from_this<NetlinkPathMonitor> {
 public:
  // `netFolder` is where the interfaces' sysfs folders are (/sys/class/net).
  [[nodiscard]] static std::shared_ptr<NetlinkPathMonitor> make(
      std::filesystem::path netFolder = "/sys/class/net");
  ~NetlinkPathMonitor() override;

  void start(std::shared_ptr<SerialQueue> queue, Handler handler) override;
  void cancel() override;

 private:
  struct Passkey {};

 public:
  NetlinkPathMonitor(Passkey, std::filesystem::path netFolder);

 private:
  struct Link {
    std::string name;
    unsigned flags = 0;
    std::string kind;
  };

  // Asks the kernel for every link and every IPv4 route and reads the answers (blocking, up to
  // two seconds each). False when the socket failed.
  bool dump();
  bool request(std::uint16_t type, std::uint8_t family);
  // Reads what the socket holds; with `seq`, waits until that dump's NLMSG_DONE.
  bool receive(std::optional<std::uint32_t> seq);
  // Applies one message; returns true when it was the end of dump `seq`.
  bool apply(const void* message, std::optional<std::uint32_t> seq);
  [[nodiscard]] Path currentPath() const;
  // Delivers the current path when it changed. On the queue.
  void deliverChanges();
  void waitForMessages();

  // Constant after construction.
  const std::filesystem::path netFolder_;
  const Logger logger_{"mdns"};

  // Set in start(), then constant.
  std::shared_ptr<SerialQueue> queue_;
  Handler handler_;

  // Used on the queue only (and in start() before the first item is posted).
  int fd_ = -1;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
  std::uint32_t nextSeq_ = 1;
  std::map<int, Link> links_;                       // by interface index
  std::set<std::pair<std::uint32_t, int>> routes_;  // default routes: (metric, interface index)
  std::optional<Path> delivered_;

  // Set by cancel() from any thread; checked on the queue before every delivery.
  std::atomic<bool> cancelled_{false};
};

}  // namespace vantorel
