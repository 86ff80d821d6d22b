// Who is on the other end of a connection: the peer's address as logs show it, the client it is
// counted as by every per-client limit, and whether it is this machine itself.
//
// A device holds one IPv4 address but a whole IPv6 /64 (privacy addresses come and go), so the
// limits count an IPv6 peer by its /64 prefix and an IPv4-mapped peer as its IPv4 address.
//
// A plain value made by the stream server at accept; isThisMachine() reads the machine's
// interface addresses when asked (getifaddrs). Safe from any thread.
#pragma once

#include <asio/ip/address.hpp>
#include <string>

namespace vantorel {

struct ClientAddress {
  // The peer's address ("192.0.2.7", "2001:db8:1:2::5"; an IPv4-mapped peer as IPv4).
  std::string text;
  // What the limits count together: the IPv4 address, or the IPv6 prefix ("2001:db8:1:2::/64").
  std::string client;

  // For `peer`, mapped IPv4 addresses unwrapped first.
  [[nodiscard]] static ClientAddress of(const asio::ip::address& peer);

  // The address with an IPv4-mapped IPv6 address turned into its IPv4 address.
  [[nodiscard]] static asio::ip::address unmapped(const asio::ip::address& address);

  // True when `peer` is this machine: a loopback address, the connection's own local address
  // `local`, or an address of any of the machine's interfaces.
  [[nodiscard]] static bool isThisMachine(const asio::ip::address& peer,
                                          const asio::ip::address& local);

  bool operator==(const ClientAddress&) const = default;
};

}  // namespace vantorel
