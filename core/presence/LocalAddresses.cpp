#include "core/presence/LocalAddresses.h"

namespace vantorel::LocalAddresses {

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
