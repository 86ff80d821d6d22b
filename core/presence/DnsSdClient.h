// The DNS Service Discovery calls the name publisher makes: connect to the local multicast-DNS
// daemon, attach the connection to a queue, register one unique address record, replace its data,
// release the connection.
//
// An interface so that NamePublisher is tested without a daemon; AvahiDnsSdClient is the real
// one. Results and replies carry DNS-SD error codes: 0 no error, -65548 name conflict, -65570
// refused by the daemon's policy, -65563 daemon not running; an implementation documents the
// other codes it uses (all within -65537..-65599).
//
// Threading: a Connection is used from one queue at a time (the publisher's); it is not safe for
// concurrent use. The DnsSdClient itself is stateless and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/support/Result.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

namespace DnsSdError {
inline constexpr std::int32_t noError = 0;
inline constexpr std::int32_t unknown = -65537;
inline constexpr std::int32_t noMemory = -65539;
inline constexpr std::int32_t badParam = -65540;
inline constexpr std::int32_t badState = -65542;
inline constexpr std::int32_t nameConflict = -65548;
inline constexpr std::int32_t serviceNotRunning = -65563;
inline constexpr std::int32_t timeout = -65568;
inline constexpr std::int32_t policyDenied = -65570;
inline constexpr std::int32_t notPermitted = -65571;
}  // namespace DnsSdError

class DnsSdClient {
 public:
  // The 4 bytes of an A record's data, in network order.
  using Address = std::array<std::uint8_t, 4>;
  // The daemon's verdict on a registered record: 0 once the name is established, else the
  // error code. May come more than once (a conflict or a lost daemon after success).
  using RecordReply = std::function<void(std::int32_t code)>;
  // Identifies a registered record within its connection.
  using RecordID = std::uint64_t;

  // One connection to the daemon. Destroying it releases the connection, which withdraws every
  // record registered on it; no reply runs after the destructor has returned (when it is called
  // on the attached queue).
  class Connection {
   public:
    virtual ~Connection() = default;

    // Every reply of this connection is delivered on `queue` from now on. Returns 0 or a code.
    [[nodiscard]] virtual std::int32_t attach(std::shared_ptr<SerialQueue> queue) = 0;

    // Registers a unique A record (class IN, on all interfaces) named `fullName` (ending in
    // ".local.") with `address`, the daemon's default time to live. Returns the record's id, or
    // the code with which the daemon refused the request. The verdict arrives through `reply`.
    [[nodiscard]] virtual Result<RecordID, std::int32_t> registerRecord(const std::string& fullName,
                                                                        const Address& address,
                                                                        RecordReply reply) = 0;

    // Replaces the data of a registered record in place, without withdrawing it. Returns 0 or
    // a code.
    [[nodiscard]] virtual std::int32_t updateRecord(RecordID record, const Address& address) = 0;
  };

  virtual ~DnsSdClient() = default;

  // Connects to the daemon. Fails with a code (-65563 when the daemon is not running).
  [[nodiscard]] virtual Result<std::unique_ptr<Connection>, std::int32_t> createConnection() = 0;
};

}  // namespace vantorel
