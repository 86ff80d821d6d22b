// The real DNS-SD client: avahi-daemon over the system D-Bus, through avahi-client.
//
// A connection is one AvahiClient with its own AvahiThreadedPoll (avahi's event thread). A record
// is one entry group holding one A record published with AVAHI_PUBLISH_UNIQUE (probed, defended),
// on all interfaces, with avahi's host-name TTL (120 s); an update re-adds the record with
// AVAHI_PUBLISH_UPDATE, which replaces its data in place and re-announces it without a goodbye.
// Releasing the connection frees the group, which withdraws the record.
//
// Every verdict is handed from avahi's thread to the attached queue, and only reaches its reply
// while the connection is alive there. Avahi's outcomes become DNS-SD codes:
//   entry group established                              0
//   name collision (on the network or with a local entry) -65548
//   AVAHI_ERR_ACCESS_DENIED, AVAHI_ERR_NOT_PERMITTED     -65570
//   daemon not running, gone, or the bus unreachable     -65563 (also after registration)
//   AVAHI_ERR_NO_MEMORY                                  -65539
//   AVAHI_ERR_INVALID_* (name, record, flags, ...)       -65540
//   AVAHI_ERR_BAD_STATE                                  -65542
//   AVAHI_ERR_TIMEOUT                                    -65568
//   anything else                                        -65537
// A name equal to the daemon's own host name (which avahi already publishes for this machine) is
// no conflict: no record is added and the verdict is 0 at once.
//
// Threading: as DnsSdClient says; a connection's members run on its attached queue (attach and
// the constructor on the caller's) and take avahi's poll lock around every avahi call.
#pragma once

#include <cstdint>

#include "core/presence/DnsSdClient.h"

namespace vantorel {

class AvahiDnsSdClient : public DnsSdClient {
 public:
  Result<std::unique_ptr<Connection>, std::int32_t> createConnection() override;

  // The DNS-SD code for an avahi error number (table above).
  [[nodiscard]] static std::int32_t code(int avahiError);
};

}  // namespace vantorel
