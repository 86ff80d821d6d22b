// What keeps one device from taking the room: the per-address connection cap and the rules for
// stream viewers that stop reading. The defaults are the running program's; tests shorten them.
//
// A plain value, copied into the server and each of its connections.
#pragma once

#include <cstdint>

namespace vantorel {

struct ConnectionLimits {
  // Live connections one client (an IPv4 address or an IPv6 /64: ClientAddress::client) may hold,
  // of the server's cap (256): a phone or laptop
  // needs a handful (page, stream, status checks, a few uploads); 32 leave room for devices
  // behind one address (NAT) while no single device can hold every slot.
  std::int64_t maxConnectionsPerAddress = 32;
  // A stream viewer whose frame in flight has not moved for this long is closed: it is not
  // watching, and it holds a slot.
  double viewerStallTimeout = 30.0;
  // After this long it no longer counts for the motion rate (FrameBroadcaster::setStalled); a
  // viewer with nothing in flight, as on a still screen, always counts.
  double viewerIgnoredAfter = 5.0;
  // How often each streaming viewer is checked.
  double viewerCheckInterval = 1.0;
};

}  // namespace vantorel
