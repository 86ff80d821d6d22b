/*
 * Mirrors the kernel's links and its IPv4 default routes, and reports the usable interfaces behind
 * those routes. start() joins the change groups before it requests a full dump, so a change during
 * the dump is still queued on the socket; dump answers and later changes both go through apply().
 * After start() the work moves to the queue: waitForMessages() reads what has arrived, and
 * deliverChanges() calls the handler only if the resulting path differs from the last one. When
 * messages were lost, the tables are emptied and dumped again.
 */
#include "platform/linux/desktop/NetlinkPathMonitor.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/linux/desktop/SysfsLinkClassifier.h"

namespace vantorel {

namespace {

constexpr int kDumpTimeoutMs = 2000;

// The kernel's text normally ends in a zero byte inside the payload; strnlen drops it and stays in
// bounds if it is absent.
std::string attributeText(const rtattr* attribute) {
  const auto* data = static_cast<const char*>(RTA_DATA(attribute));
  const std::size_t length = RTA_PAYLOAD(attribute);
  return std::string(data, strnlen(data, length));
}

// A payload that is too short gives 0. memcpy avoids reading through a pointer of the wrong type.
std::uint32_t attributeU32(const rtattr* attribute) {
  std::uint32_t value = 0;
  if (RTA_PAYLOAD(attribute) >= sizeof value)
    std::memcpy(&value, RTA_DATA(attribute), sizeof value);
  return value;
}

}  // namespace

NetlinkPathMonitor::NetlinkPathMonitor(Passkey, std::filesystem::path netFolder)
    : netFolder_(std::move(netFolder)) {}

// The object must be owned by a shared_ptr, because start(), cancel() and the socket wait call
// shared_from_this().
std::shared_ptr<NetlinkPathMonitor> NetlinkPathMonitor::make(std::filesystem::path netFolder) {
  return std::make_shared<NetlinkPathMonitor>(Passkey{}, std::move(netFolder));
}

NetlinkPathMonitor::~NetlinkPathMonitor() {
  // Once descriptor_ exists it owns fd_, so the socket is closed through it alone; a second close
  // could hit a reused number.
  if (descriptor_) {
    std::error_code ignored;
    descriptor_->close(ignored);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
}

void NetlinkPathMonitor::start(std::shared_ptr<SerialQueue> queue, Handler handler) {
  queue_ = std::move(queue);
  handler_ = std::move(handler);

  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
  // The steps stop at the first failure, so errno in the log line below belongs to that step.
  bool ready = fd_ >= 0 &&
               ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 && dump();
  if (!ready) {
    logger_.error("link monitor unavailable: %{public}s", std::strerror(errno));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The first path is the first item on the queue; the socket is read there from then on.
  queue_->async([self = shared_from_this(), ready] {
    self->deliverChanges();
    if (!ready || self->cancelled_) return;
    self->descriptor_ =
        std::make_unique<asio::posix::stream_descriptor>(self->queue_->executor(), self->fd_);
    self->waitForMessages();
  });
}

void NetlinkPathMonitor::cancel() {
  // Set at once on the calling thread, so deliveries still queued are dropped. The descriptor is
  // used only on the queue, so ending its wait is posted there; that also lets go of the reference
  // the wait holds on this object.
  cancelled_ = true;
  if (!queue_) return;
  queue_->async([self = shared_from_this()] {
    if (!self->descriptor_) return;
    std::error_code ignored;
    self->descriptor_->cancel(ignored);
  });
}

void NetlinkPathMonitor::waitForMessages() {
  // One wait covers one wake-up, so the callback has to arm the next itself. Its self keeps the
  // monitor alive meanwhile.
  descriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const std::error_code& error) {
                            if (error || self->cancelled_) return;
                            if (!self->receive(std::nullopt)) {
                              // Messages were lost (ENOBUFS): read everything afresh.
                              self->links_.clear();
                              self->routes_.clear();
                              if (!self->dump()) return;
                            }
                            self->deliverChanges();
                            self->waitForMessages();
                          });
}

bool NetlinkPathMonitor::dump() {
  // Each answer is read to its end before the next request, since a netlink socket runs one dump
  // at a time. request() has already advanced nextSeq_: if it sent number 5, nextSeq_ is 6 and
  // receive() waits for 5.
  return request(RTM_GETLINK, AF_UNSPEC) && receive(nextSeq_ - 1) &&
         request(RTM_GETROUTE, AF_INET) && receive(nextSeq_ - 1);
}

bool NetlinkPathMonitor::request(std::uint16_t type, std::uint8_t family) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } message{};
  // The length counts header and body without trailing padding: 16 + 1 = 17 bytes.
  message.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  message.header.nlmsg_type = type;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = nextSeq_++;
  message.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd_, &message, message.header.nlmsg_len, 0,
                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >= 0;
}

// With seq, reads until the message that ends that dump, for at most kDumpTimeoutMs. Without seq,
// takes whatever is queued and returns true once the socket is empty. On false, errno holds the
// reason.
bool NetlinkPathMonitor::receive(std::optional<std::uint32_t> seq) {
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kDumpTimeoutMs);
  for (;;) {
    const ssize_t length = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!seq) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      // Waits only for the time left. The result is not needed, because the loop reads again and
      // then checks the deadline.
      pollfd waiting{fd_, POLLIN, 0};
      ::poll(&waiting, 1, static_cast<int>(left.count()));
      continue;
    }
    auto remaining = static_cast<unsigned>(length);
    bool done = false;
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
         NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
      // apply() stands first, so messages after the end marker in the same buffer are still
      // processed.
      done = apply(header, seq) || done;
    }
    if (done) return true;
  }
}

// Updates links_ or routes_ from one message. Returns true only for the message that ends the dump
// numbered seq.
bool NetlinkPathMonitor::apply(const void* message, std::optional<std::uint32_t> seq) {
  const auto* header = static_cast<const nlmsghdr*>(message);
  if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
    return seq && header->nlmsg_seq == *seq;
  }
  if (header->nlmsg_type == RTM_NEWLINK || header->nlmsg_type == RTM_DELLINK) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    if (header->nlmsg_type == RTM_DELLINK) {
      links_.erase(info->ifi_index);
      std::erase_if(routes_, [&](const auto& route) { return route.second == info->ifi_index; });
      return false;
    }
    // Starts from the stored entry, so name and kind survive a message that leaves them out.
    Link link = links_[info->ifi_index];
    const bool wasUp = (link.flags & IFF_UP) != 0;
    link.flags = info->ifi_flags;
    int length = static_cast<int>(IFLA_PAYLOAD(header));
    for (const auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == IFLA_IFNAME) link.name = attributeText(attribute);
      // The kind, such as "bridge", sits one level deeper, in attributes nested inside this one.
      if (attribute->rta_type != IFLA_LINKINFO) continue;
      int nestedLength = static_cast<int>(RTA_PAYLOAD(attribute));
      for (const auto* nested = static_cast<const rtattr*>(RTA_DATA(attribute));
           RTA_OK(nested, nestedLength); nested = RTA_NEXT(nested, nestedLength)) {
        if (nested->rta_type == IFLA_INFO_KIND) link.kind = attributeText(nested);
      }
    }
    // A link taken down loses its IPv4 routes without a route message of their own.
    if (wasUp && (link.flags & IFF_UP) == 0) {
      std::erase_if(routes_, [&](const auto& route) { return route.second == info->ifi_index; });
    }
    links_[info->ifi_index] = std::move(link);
    return false;
  }
  if (header->nlmsg_type != RTM_NEWROUTE && header->nlmsg_type != RTM_DELROUTE) return false;

  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  // A prefix length of 0 means a default route; requiring unicast leaves out blackhole and
  // unreachable routes.
  if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
    return false;
  }
  // This header field has only 8 bits; an RTA_TABLE attribute carries the full number and
  // overrides it, so the table is checked after the loop.
  std::uint32_t table = route->rtm_table;
  std::uint32_t metric = 0;
  std::vector<int> interfaces;
  int length = static_cast<int>(RTM_PAYLOAD(header));
  for (const auto* attribute = RTM_RTA(route); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    switch (attribute->rta_type) {
      case RTA_TABLE:
        table = attributeU32(attribute);
        break;
      case RTA_PRIORITY:
        metric = attributeU32(attribute);
        break;
      case RTA_OIF:
        interfaces.push_back(static_cast<int>(attributeU32(attribute)));
        break;
      // A route with several next hops lists its interfaces here instead of in RTA_OIF.
      case RTA_MULTIPATH: {
        auto hopsLength = static_cast<int>(RTA_PAYLOAD(attribute));
        // hopsLength is reduced before hop advances, because the reduction reads the current hop's
        // length.
        for (const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
             RTNH_OK(hop, hopsLength);
             hopsLength -= NLMSG_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
          interfaces.push_back(hop->rtnh_ifindex);
        }
        break;
      }
      default:
        break;
    }
  }
  if (table != RT_TABLE_MAIN) return false;
  // A replacement names only the new route. If {100, 2} is replaced by interface 3, the old pair
  // has to go here, or both would stay listed.
  if (header->nlmsg_type == RTM_NEWROUTE && (header->nlmsg_flags & NLM_F_REPLACE) != 0) {
    std::erase_if(routes_, [&](const auto& entry) { return entry.first == metric; });
  }
  for (const int index : interfaces) {
    if (header->nlmsg_type == RTM_NEWROUTE) {
      routes_.insert({metric, index});
    } else {
      routes_.erase({metric, index});
    }
  }
  return false;
}

PathMonitor::Path NetlinkPathMonitor::currentPath() const {
  Path path;
  for (const auto& [metric, index] : routes_) {
    const auto link = links_.find(index);
    if (link == links_.end()) continue;
    // Compared with the whole mask, because a link that is enabled but has no carrier has IFF_UP
    // alone.
    if ((link->second.flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
    const std::string& name = link->second.name;
    const bool listed = std::any_of(path.interfaces.begin(), path.interfaces.end(),
                                    [&](const Interface& i) { return i.name == name; });
    // An interface with two default routes, say metrics 100 and 600, is listed once.
    if (listed) continue;
    path.interfaces.push_back(
        {name, SysfsLinkClassifier::classify(netFolder_, name, link->second.kind)});
  }
  return path;
}

void NetlinkPathMonitor::deliverChanges() {
  if (cancelled_) return;
  Path path = currentPath();
  if (delivered_ == path) return;
  delivered_ = path;
  handler_(path);
}

}  // namespace vantorel
