/*
 * Checks two functions called without an object: one builds the web address for a host and port,
 * the other picks one address from a list of interface entries. Both tests walk a table, and
 * SCOPED_TRACE puts the row's label into a failure message, so a new case is a new row and the
 * loop stays as it is.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/presence/LocalAddresses.h"

namespace vantorel {
namespace {

TEST(LocalAddressesTest, URLCarriesThePortOnlyWhenItIsNot80) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::string_view url;
  };
  constexpr Case cases[] = {
      {"localhost", 80, "http://localhost/"},
      {"localhost", 8080, "http://localhost:8080/"},
      {"192.168.1.20", 1, "http://192.168.1.20:1/"},
      {"studio.local", 65535, "http://studio.local:65535/"},
  };
  // The ports 1 and 65535 sit at the ends of the usable 16-bit range, so the omission is shown to
  // apply to 80 itself and not to low or short ports.
  for (const auto& [host, port, url] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(LocalAddresses::url(host, port), url);
  }
}

// Many rows list the winner last, so returning the first entry would not pass. A shared prefix is
// not enough to rank a name: br0 goes ahead of ppp0, while br-5f2a falls behind it.
TEST(LocalAddressesTest, PreferredRanksTheDefaultRouteThenPhysicalThenBridgesThenVirtual) {
  using Entries = std::vector<LocalAddresses::Entry>;
  struct Case {
    const char* name;
    Entries entries;
    std::optional<std::string> defaultRoute;
    std::optional<std::string> preferred;
  };
  const Case cases[] = {
      {"en0 before en1", {{"en1", "192.168.1.20"}, {"en0", "10.0.0.5"}}, {}, "10.0.0.5"},
      {"bridge before others",
       {{"bridge100", "192.168.2.1"}, {"utun3", "10.8.0.2"}},
       {},
       "192.168.2.1"},
      {"en1 before en5", {{"en5", "172.16.0.2"}, {"en1", "192.168.1.20"}}, {}, "192.168.1.20"},
      {"empty", {}, {}, std::nullopt},
      {"docker0 after eth0",
       {{"docker0", "172.17.0.1"}, {"eth0", "192.168.1.7"}},
       {},
       "192.168.1.7"},
      {"docker0 after wlp2s0",
       {{"docker0", "172.17.0.1"}, {"wlp2s0", "192.168.1.8"}},
       {},
       "192.168.1.8"},
      {"veth after wlan0",
       {{"veth3a9f", "10.200.0.1"}, {"wlan0", "192.168.1.9"}},
       {},
       "192.168.1.9"},
      {"container bridge after other names",
       {{"br-5f2a", "172.18.0.1"}, {"virbr0", "192.168.122.1"}, {"ppp0", "10.64.0.2"}},
       {},
       "10.64.0.2"},
      {"br0 before other names",
       {{"ppp0", "10.64.0.2"}, {"br0", "192.168.1.4"}},
       {},
       "192.168.1.4"},
      {"the default route wins",
       {{"eth0", "192.168.1.7"}, {"wlan0", "192.168.5.3"}},
       "wlan0",
       "192.168.5.3"},
      {"the default route wins over en0",
       {{"en0", "10.0.0.5"}, {"tun0", "10.8.0.2"}},
       "tun0",
       "10.8.0.2"},
      {"a default route without an address changes nothing",
       {{"eth1", "192.168.1.7"}, {"eth0", "192.168.9.9"}},
       "wlan0",
       "192.168.9.9"},
      {"equal names keep their order",
       {{"eth0", "192.168.1.7"}, {"eth0", "192.168.1.8"}},
       {},
       "192.168.1.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalAddresses::preferred(c.entries, c.defaultRoute), c.preferred);
  }
}

}  // namespace
}  // namespace vantorel
