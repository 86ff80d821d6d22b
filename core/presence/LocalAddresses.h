// Where this machine sits on the local network: its usable IPv4 addresses, the one to hand out,
// and the stream's URL form.
//
// A namespace of functions without state; safe from any thread. interfaces() makes one system
// enumeration per call; the others are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::LocalAddresses {

// One IPv4 address of one interface.
struct Entry {
  std::string name;     // the interface name, such as eth0
  std::string address;  // the address in dotted decimal

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The machine's IPv4 addresses of interfaces that are up and not loopback, in the order
// getifaddrs lists them, without 127.* and link-local 169.254.* addresses. An interface with
// several addresses gives several entries. Empty when the enumeration fails.
[[nodiscard]] std::vector<Entry> interfaces();

// The rank of an interface name, lower first:
//   0 the interface of the default route with the lowest metric (`defaultRouteInterface`),
//   1 physical wired and wireless interfaces: en*, eth*, wl* (with "en0" first among them),
//   2 bridges that are not container bridges: bridge*, br* except br-*,
//   3 everything else,
//   4 virtual interfaces: docker*, br-*, veth*, virbr*, vnet*, tun*, tap*, wg*, tailscale*, zt*,
//     lxc*, lxd*, podman*, cni*, flannel*, vboxnet*, vmnet*.
// (Ranking by these names alone would pick docker0 over eth0 or wlp2s0: viewers would be handed
// an address they cannot reach.)
[[nodiscard]] int rank(std::string_view name,
                       const std::optional<std::string>& defaultRouteInterface);

// The address to hand out: the first entry after a stable sort by rank, then by name (byte
// order; "en0" before the other rank-1 names); entries with equal names keep their order. None
// for an empty list.
[[nodiscard]] std::optional<std::string> preferred(
    const std::vector<Entry>& entries, const std::optional<std::string>& defaultRouteInterface);

// "http://" + host + (":" + port in decimal, only when the port is not 80) + "/". The host is
// written as given (a dotted IPv4 address, "localhost" or a ".local" name).
[[nodiscard]] std::string url(std::string_view host, std::uint16_t port);

}  // namespace vantorel::LocalAddresses
