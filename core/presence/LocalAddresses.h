// Where this machine sits on the local network: the stream's URL form.
//
// A namespace of pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::LocalAddresses {

// "http://" + host + (":" + port in decimal, only when the port is not 80) + "/". The host is
// written as given (a dotted IPv4 address, "localhost" or a ".local" name).
[[nodiscard]] std::string url(std::string_view host, std::uint16_t port);

}  // namespace vantorel::LocalAddresses
