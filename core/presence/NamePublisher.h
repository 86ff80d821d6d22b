// Makes this machine reachable as <hostname>.local: one multicast-DNS A record that maps the name
// to the machine's preferred IPv4 address, kept current in place and withdrawn on request.
//
// The coordinator owns one publisher for the life of the process and decides when to publish,
// update or stop with the pure tickAction(). The daemon answers a registration later; the
// publisher turns the answer into a State and hands it to onState.
//
// Threading: every member runs synchronously on the publisher's serial queue
// "com.kelvaro.vantorel.mdns" (the caller blocks until it has run), and the daemon's replies
// arrive on that queue. None of the members may therefore be called from that queue, which
// includes calling them from inside onState: the callback must only hand its work elsewhere. The
// static functions are pure and safe from anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/presence/DnsSdClient.h"
#include "core/support/Logger.h"
#include "core/support/Result.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

// What publish and update fail with. Its description is the case name, followed for `daemon` by
// the code in parentheses: "daemon(-65540)", "invalidName", "invalidAddress", "notPublished".
struct NamePublisherError {
  enum class Kind { daemon, invalidName, invalidAddress, notPublished };

  Kind kind = Kind::daemon;
  std::int32_t code = 0;  // only for daemon

  std::string description() const;
  friend bool operator==(const NamePublisherError&, const NamePublisherError&) = default;
};

class NamePublisher {
 public:
  // The outcome of a registration.
  struct State {
    enum class Kind { registered, conflict, denied, failed };

    Kind kind = Kind::registered;
    std::int32_t code = 0;  // only for failed

    friend bool operator==(const State&, const State&) = default;
  };

  // The coordinator's next step about the name.
  struct TickAction {
    enum class Kind {
      update,   // put `address` into the existing record
      publish,  // a new publication with `address` (none: there is no address)
      none,
    };

    Kind kind = Kind::none;
    std::optional<std::string> address;

    friend bool operator==(const TickAction&, const TickAction&) = default;
  };

  using OnState = std::function<void(const State&)>;

  // Nothing registered yet. `client` reaches the daemon.
  explicit NamePublisher(std::shared_ptr<DnsSdClient> client);
  // Tears down the registration synchronously on the queue. Not from the queue itself.
  ~NamePublisher();
  NamePublisher(const NamePublisher&) = delete;
  NamePublisher& operator=(const NamePublisher&) = delete;

  // The state callback, called on the publisher's queue. Replaced, not added to.
  [[nodiscard]] OnState onState() const;
  void setOnState(OnState onState);

  // Registers `name`.local. -> `address`, after withdrawing any current registration. Fails
  // with invalidName or invalidAddress (nothing changes) or with daemon(code) when the daemon
  // refuses the connection, the queue or the record (nothing is published then). Returns once
  // the request is made; the verdict comes through onState.
  [[nodiscard]] Result<void, NamePublisherError> publish(const std::string& name,
                                                         const std::string& address);
  // Replaces the registered record's address in place. Does nothing when the record already
  // carries `address`. Fails with invalidAddress, notPublished without a registration, or
  // daemon(code) (the record keeps its old address).
  [[nodiscard]] Result<void, NamePublisherError> update(const std::string& address);
  // Withdraws the record and forgets the registration; does nothing (and logs nothing) without
  // one.
  void stop();

  // The label lowercased + ".local." ("MyRoom" -> "myroom.local.").
  [[nodiscard]] static std::string fullName(std::string_view label);
  // 1 to 63 bytes, each an ASCII letter, digit or "-", neither first nor last byte "-".
  [[nodiscard]] static bool isValidLabel(std::string_view label);
  // The 4 bytes of a dotted-decimal IPv4 address: exactly 4 parts, each 0 to 255 in decimal
  // (leading zeros and a sign accepted, "-" only for zero); none otherwise.
  [[nodiscard]] static std::optional<DnsSdClient::Address> rdata(std::string_view text);
  // 0 -> registered, -65548 -> conflict, -65570 and -65571 -> denied, others -> failed(code).
  [[nodiscard]] static State state(std::int32_t code);
  // What the tick does about the name; the hosts are the previous and the current preferred
  // address (both absent counts as the same host).
  [[nodiscard]] static TickAction tickAction(bool hostnameEnabled,
                                             const std::optional<std::string>& lastHost,
                                             const std::optional<std::string>& currentHost,
                                             bool registered, bool failed, bool retryDue);

 private:
  // Holds the state callback; the daemon's replies reach it through a weak reference.
  struct Callbacks {
    OnState onState;  // read and written on queue_
  };

  void tearDown();  // on queue_

  // Constant after construction.
  const std::shared_ptr<DnsSdClient> client_;
  const std::shared_ptr<SerialQueue> queue_ =
      std::make_shared<SerialQueue>("com.kelvaro.vantorel.mdns");
  const Logger logger_{"mdns"};
  const std::shared_ptr<Callbacks> callbacks_ = std::make_shared<Callbacks>();

  // Used on queue_ only.
  std::unique_ptr<DnsSdClient::Connection> connection_;
  std::optional<DnsSdClient::RecordID> record_;
  std::optional<std::string> name_;     // the registered label, lowercased
  std::optional<std::string> address_;  // the address the record carries
};

}  // namespace vantorel
