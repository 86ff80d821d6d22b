/*
 * Collects the machine's IPv4 addresses from the system's interface list and picks the one to hand
 * out. A caller passes the entries from interfaces() to preferred(), which orders a copy by rank()
 * and then by name. The name prefix tests behind rank() overlap, so their order decides the
 * result. Nothing is kept between calls.
 */
#include "core/presence/LocalAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace vantorel::LocalAddresses {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return startsWith(text, prefix); });
}

// The dash in "br-" matters: br-1a2b counts as virtual, while br0 does not and can reach rank 2.
bool isVirtual(std::string_view name) {
  return startsWithAny(
      name, {"docker", "br-", "veth", "virbr", "vnet", "tun", "tap", "wg", "tailscale", "zt", "lxc",
             "lxd", "podman", "cni", "flannel", "vboxnet", "vmnet"});
}

// Within equal ranks: "en0" first, then by name.
bool comesBefore(std::string_view a, std::string_view b) {
  // Names that are both or neither "en0" fall through to byte order, so eth10 comes before eth2.
  if ((a == "en0") != (b == "en0")) return a == "en0";
  return a < b;
}

}  // namespace

std::vector<Entry> interfaces() {
  std::vector<Entry> entries;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return entries;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address. The family test also justifies the
    // sockaddr_in size passed to getnameinfo below.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    // One comparison tests both flags: IFF_UP must be set and IFF_LOOPBACK clear.
    if ((entry->ifa_flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP) continue;
    std::array<char, NI_MAXHOST> host{};
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host.data(), host.size(), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    const std::string address(host.data());
    if (startsWith(address, "127.") || startsWith(address, "169.254.")) continue;
    entries.push_back({entry->ifa_name, address});
  }
  ::freeifaddrs(list);
  return entries;
}

int rank(std::string_view name, const std::optional<std::string>& defaultRouteInterface) {
  // Tested first, so a tun0 that carries the default route gets 0 rather than 4.
  if (defaultRouteInterface && name == *defaultRouteInterface) return 0;
  // Must precede the bridge test, whose "br" prefix would also match br-1a2b and give it 2.
  if (isVirtual(name)) return 4;
  if (startsWithAny(name, {"en", "eth", "wl"})) return 1;
  if (startsWithAny(name, {"bridge", "br"})) return 2;
  return 3;
}

std::optional<std::string> preferred(const std::vector<Entry>& entries,
                                     const std::optional<std::string>& defaultRouteInterface) {
  std::vector<Entry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Entry& a, const Entry& b) {
    const int rankA = rank(a.name, defaultRouteInterface);
    const int rankB = rank(b.name, defaultRouteInterface);
    if (rankA != rankB) return rankA < rankB;
    return comesBefore(a.name, b.name);
  });
  if (sorted.empty()) return std::nullopt;
  return sorted.front().address;
}

std::string url(std::string_view host, std::uint16_t port) {
  std::string out = "http://";
  out += host;
  if (port != 80) {
    out += ':';
    out += std::to_string(port);
  }
  out += '/';
  return out;
}

}  // namespace vantorel::LocalAddresses
