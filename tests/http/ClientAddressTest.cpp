/*
 * Checks how a peer address is turned into the text that names it and the text it is counted
 * under, and which peers are taken for this machine. Both work on parsed asio addresses, with
 * IPv4-mapped IPv6 peers treated as plain IPv4.
 */
#include <gtest/gtest.h>

#include "core/http/ClientAddress.h"

namespace vantorel {
namespace {

TEST(ClientAddressTest, AnIPv6PeerCountsAsItsSlash64AndAMappedOneAsIPv4) {
  struct Case {
    const char* peer;
    ClientAddress expected;
  };
  // The second text is the one to count by: 2001:db8:1:2::9 and the longer address above it share
  // 2001:db8:1:2::/64, while 2001:db8:1:3::9 falls outside.
  const Case cases[] = {
      {"192.0.2.7", {"192.0.2.7", "192.0.2.7"}},
      {"::ffff:10.0.0.2", {"10.0.0.2", "10.0.0.2"}},
      {"2001:db8:1:2:aaaa:bbbb:cccc:5", {"2001:db8:1:2:aaaa:bbbb:cccc:5", "2001:db8:1:2::/64"}},
      {"2001:db8:1:2::9", {"2001:db8:1:2::9", "2001:db8:1:2::/64"}},
      {"2001:db8:1:3::9", {"2001:db8:1:3::9", "2001:db8:1:3::/64"}},
      {"fe80::1234", {"fe80::1234", "fe80::/64"}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.peer);
    EXPECT_EQ(ClientAddress::of(asio::ip::make_address(testCase.peer)), testCase.expected);
  }
}

TEST(ClientAddressTest, ThisMachineIsLoopbackTheConnectionsOwnAddressOrAnInterfaces) {
  const auto address = [](const char* text) { return asio::ip::make_address(text); };
  // Stands for the server's own end of the connection; a peer with the same address must be on
  // this machine, mapped or not.
  const asio::ip::address local = address("192.0.2.55");
  EXPECT_TRUE(ClientAddress::isThisMachine(address("127.0.0.5"), local));
  EXPECT_TRUE(ClientAddress::isThisMachine(address("::1"), local));
  EXPECT_TRUE(ClientAddress::isThisMachine(address("::ffff:127.0.0.1"), local));
  EXPECT_TRUE(ClientAddress::isThisMachine(address("192.0.2.55"), local));
  EXPECT_TRUE(ClientAddress::isThisMachine(address("::ffff:192.0.2.55"), local));
  // Documentation addresses no interface of a test machine holds.
  EXPECT_FALSE(ClientAddress::isThisMachine(address("203.0.113.9"), local));
  EXPECT_FALSE(ClientAddress::isThisMachine(address("2001:db8::9"), local));
}

}  // namespace
}  // namespace vantorel
