#include <gtest/gtest.h>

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
  for (const auto& [host, port, url] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(LocalAddresses::url(host, port), url);
  }
}

}  // namespace
}  // namespace vantorel
