// A private network for the multicast-DNS tests: two network namespaces A and B joined by a veth
// pair, a private system bus (a dbus-daemon on a socket in a temporary folder, so no machine bus
// or avahi-daemon is touched) and avahi-daemon in A on that bus, plus the pieces the tests drive:
// a second, independent responder in B, programs run inside A, and an mDNS querier in B.
//
// Names, links and the subnet are unique per process and instance, so tests run in parallel.
// Needs root (CI runs as root); create() reports what is missing. The destructor stops every
// process it started and deletes both namespaces. One test thread drives one network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/Result.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TempDir.h"

namespace vantorel::testing {

// One A record seen in an mDNS answer.
struct MdnsAnswer {
  std::string name;     // lowercased, without the final dot
  std::string address;  // dotted decimal
  std::uint32_t ttl = 0;
  double at = 0;  // steady-clock seconds when it arrived
};

// Runs `fn` on a thread that has entered network namespace `name`; sockets it opens stay there.
void inNamespace(const std::string& name, const std::function<void()>& fn);

// Steady-clock seconds.
double steadySeconds();

class MdnsNetwork {
 public:
  // Makes the namespaces, the link (A: <prefix>.1/24, B: <prefix>.2/24), the bus and avahi-daemon
  // in A, and waits until that daemon runs.
  static Result<std::unique_ptr<MdnsNetwork>, std::string> create();
  ~MdnsNetwork();
  MdnsNetwork(const MdnsNetwork&) = delete;
  MdnsNetwork& operator=(const MdnsNetwork&) = delete;

  const std::string& namespaceA() const { return nsA_; }
  const std::string& namespaceB() const { return nsB_; }
  std::string addressA(int host = 1) const { return prefix_ + "." + std::to_string(host); }
  // avahi-daemon's own host name in A (without ".local").
  const std::string& hostNameA() const { return hostA_; }
  // The link's name inside A.
  std::string linkA() const { return "va"; }
  // The environment entry that leads programs to the private bus.
  std::string busEnvironment() const;

  // Runs `ip` with `arguments` and waits for it; false (with its output in `why`) on failure.
  bool ip(const std::vector<std::string>& arguments, std::string* why = nullptr) const;

  // Starts (again) avahi-daemon in A and waits until its start-up is complete. `publishSettings`
  // are added to its [publish] section ("disable-publishing=yes\n").
  bool startAvahi(std::string* why = nullptr, const std::string& publishSettings = "");
  // Stops avahi-daemon in A (SIGTERM) and waits for it to end.
  void stopAvahi();

  // A second avahi-daemon in B, without D-Bus, that holds `label`.local as a static host entry
  // (for an address that is not B's own); returns once that entry is established.
  bool startResponderInB(const std::string& label, std::string* why = nullptr);
  // Stops that responder (nothing without one).
  void stopResponderInB() { responder_.reset(); }

  // Starts `argv` inside A (through "ip netns exec") with the bus environment and `extraEnv`.
  std::unique_ptr<SpawnedProcess> runInA(std::vector<std::string> argv,
                                         std::vector<std::string> extraEnv = {}) const;

  // Listens for mDNS answers in B and asks for `label`.local every 250 ms until `accept` holds
  // for an answer or `timeout` seconds pass; returns that answer. Every answer seen is kept in
  // answersSeen().
  std::optional<MdnsAnswer> ask(const std::string& label,
                                const std::function<bool(const MdnsAnswer&)>& accept,
                                double timeout = 15.0);
  const std::vector<MdnsAnswer>& answersSeen() const { return seen_; }

 private:
  MdnsNetwork();
  bool openQuerier();

  std::string nsA_;
  std::string nsB_;
  std::string prefix_;  // "10.77.N"
  std::string hostA_;
  TempDir folder_;
  std::unique_ptr<SpawnedProcess> bus_;
  std::unique_ptr<SpawnedProcess> avahi_;
  std::unique_ptr<SpawnedProcess> responder_;
  bool namespacesMade_ = false;
  int querier_ = -1;  // a UDP socket bound to 5353 in B
  std::vector<MdnsAnswer> seen_;
};

}  // namespace vantorel::testing
