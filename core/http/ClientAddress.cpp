/*
 * Turns a peer's address into the text that logs show and the key that limits count by, and tells
 * whether the peer is this machine. of() and isThisMachine() both unwrap IPv4-mapped addresses
 * first, so a client is treated alike on an IPv4 and a dual-stack socket. Nothing is cached: the
 * interface list is read anew for each lookup that needs it.
 */
#include "core/http/ClientAddress.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vantorel {

namespace {

// The addresses of the machine's interfaces, of both families.
bool isInterfaceAddress(const asio::ip::address& address) {
  ifaddrs* list = nullptr;
  // If the list cannot be read, the peer counts as another machine.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // Interfaces without an address are listed with a null pointer.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET && address.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      found = asio::ip::address_v4(bytes) == address.to_v4();
    } else if (entry->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      const asio::ip::address_v6 v6(bytes);
      // Link-local addresses carry a scope on the peer side only; compare the bytes.
      found = v6.to_bytes() == address.to_v6().to_bytes();
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

asio::ip::address ClientAddress::unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

ClientAddress ClientAddress::of(const asio::ip::address& peer) {
  const asio::ip::address address = unmapped(peer);
  if (address.is_v4()) return {address.to_string(), address.to_string()};
  asio::ip::address_v6::bytes_type prefix = address.to_v6().to_bytes();
  // The first 8 bytes are the /64 prefix. Clearing the rest turns 2001:db8:1:2::5 into
  // 2001:db8:1:2::, and building a new address from the bytes also drops any scope.
  std::fill(prefix.begin() + 8, prefix.end(), 0);
  return {address.to_string(), asio::ip::address_v6(prefix).to_string() + "/64"};
}

bool ClientAddress::isThisMachine(const asio::ip::address& peer, const asio::ip::address& local) {
  const asio::ip::address address = unmapped(peer);
  // The cheap comparisons come first; the system is asked for its interfaces only when they fail.
  if (address.is_loopback() || address == unmapped(local)) return true;
  return isInterfaceAddress(address);
}

}  // namespace vantorel
