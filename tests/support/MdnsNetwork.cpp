/*
 * Builds a small network of two namespaces, A and B, joined by a virtual cable, to test mDNS
 * against a real avahi-daemon. create() sets it up in order: namespaces, link, a private D-Bus
 * system bus, the daemon in A, and last a multicast socket in B. ask() then sends queries from B
 * and parses what comes back, and startResponderInB() adds a second daemon that holds a name
 * there. The destructor takes everything down, processes before namespaces.
 */
#include "tests/support/MdnsNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/TestFiles.h"

namespace vantorel::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIp = "/usr/sbin/ip";

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

// Reads a possibly compressed name at `at`; advances `at` past it. Empty on a malformed name.
std::string readName(const std::uint8_t* packet, std::size_t size, std::size_t& at) {
  std::string name;
  std::size_t position = at;
  bool jumped = false;
  // The step limit ends a name whose compression pointers form a loop.
  for (int steps = 0; steps < 64 && position < size; ++steps) {
    const std::uint8_t length = packet[position];
    if (length == 0) {
      // Only the first jump or the end of an unjumped name moves `at`: the record goes on after
      // the pointer, not after the place it points to.
      if (!jumped) at = position + 1;
      return name;
    }
    if ((length & 0xC0) == 0xC0) {
      if (position + 1 >= size) return "";
      if (!jumped) at = position + 2;
      jumped = true;
      // The low 14 bits are an offset from the start of the packet: the bytes C0 0C lead to offset
      // 12, right behind the header.
      position = static_cast<std::size_t>((length & 0x3F) << 8 | packet[position + 1]);
      continue;
    }
    if (position + 1 + length > size) return "";
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      // DNS names compare without regard to case, so they are lowered here and callers can use
      // plain equality.
      name += static_cast<char>(std::tolower(packet[position + 1 + i]));
    }
    position += 1 + length;
  }
  return "";
}

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The A records of one mDNS response, in any section.
std::vector<MdnsAnswer> parseAnswers(const std::uint8_t* packet, std::size_t size) {
  std::vector<MdnsAnswer> answers;
  if (size < 12 || (packet[2] & 0x80) == 0) return answers;  // not a response
  const int questions = read16(packet + 4);
  // Answer, authority and additional records share one layout, so the three counts are added and
  // read in one loop.
  const int records = read16(packet + 6) + read16(packet + 8) + read16(packet + 10);
  std::size_t at = 12;
  for (int i = 0; i < questions; ++i) {
    // Each question has four bytes of type and class after its name. A malformed packet ends the
    // parsing, and the answers found up to then are kept.
    if (readName(packet, size, at).empty() || at + 4 > size) return answers;
    at += 4;
  }
  for (int i = 0; i < records; ++i) {
    const std::string name = readName(packet, size, at);
    if (name.empty() || at + 10 > size) return answers;
    const std::uint16_t type = read16(packet + at);
    // The TTL is 32 bits, high half first: 00 00 00 78 gives 120 seconds. In mDNS a TTL of 0
    // announces that the record is going away, so such answers are passed on too.
    const std::uint32_t ttl =
        static_cast<std::uint32_t>(read16(packet + at + 4)) << 16 | read16(packet + at + 6);
    const std::uint16_t length = read16(packet + at + 8);
    at += 10;
    if (at + length > size) return answers;
    if (type == 1 && length == 4) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, packet + at, text, sizeof text);
      answers.push_back({name, text, ttl, steadySeconds()});
    }
    // Other record types are stepped over by their stated length, which was checked against the
    // packet above.
    at += length;
  }
  return answers;
}

std::vector<std::uint8_t> question(const std::string& label) {
  // The twelve header bytes are zero except for the question count of 1. For the label "box" the
  // name adds 4 + 6 bytes and the tail 5, which makes 27 in all. A label may have at most 63
  // bytes, as larger length bytes mean something else in DNS.
  std::vector<std::uint8_t> packet = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const std::string& part : {label, std::string("local")}) {
    packet.push_back(static_cast<std::uint8_t>(part.size()));
    packet.insert(packet.end(), part.begin(), part.end());
  }
  packet.insert(packet.end(), {0, 0, 1, 0, 1});  // end of name, type A, class IN
  return packet;
}

// The avahi-daemon command line for a private runtime folder in its own mount namespace;
// `extraMounts` runs first (shell text).
std::vector<std::string> avahiCommand(const std::string& ns, const fs::path& config,
                                      const std::string& extraMounts) {
  // The tmpfs gives each daemon its own runtime folder, so several can run side by side.
  // `extraMounts` is pasted in as it is and must end in "&& " when not empty. The final exec
  // replaces the shell, so a signal to the spawned process reaches the daemon itself.
  const std::string script =
      "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && " + extraMounts +
      "exec /usr/sbin/avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " + config.string();
  return {kIp, "netns", "exec", ns, "/usr/bin/unshare", "-m", "/bin/sh", "-c", script};
}

}  // namespace

double steadySeconds() {
  // The clock's starting point is arbitrary, so only differences between two values mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void inNamespace(const std::string& name, const std::function<void()>& fn) {
  // setns moves only the calling thread, so a short-lived thread enters the namespace and the
  // caller stays where it was. The join lets `fn` capture locals by reference; an exception
  // leaving `fn` would end the process.
  std::thread thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter network namespace " << name << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  thread.join();
}

MdnsNetwork::MdnsNetwork() {
  static std::atomic<int> instances{0};
  const int n = instances++;
  // The process id keeps parallel test processes apart and the counter the networks within one
  // process: process 1234 names its first pair vtmdns1234n0a and vtmdns1234n0b.
  const std::string id = std::to_string(::getpid()) + "n" + std::to_string(n);
  nsA_ = "vtmdns" + id + "a";
  nsB_ = "vtmdns" + id + "b";
  // The third octet falls between 20 and 219; for process 1234 and n = 0 it is 8638 % 200 + 20 =
  // 58.
  prefix_ = "10.77." + std::to_string((::getpid() * 7 + n) % 200 + 20);
  hostA_ = "vtbox" + id;
}

Result<std::unique_ptr<MdnsNetwork>, std::string> MdnsNetwork::create() {
  if (::geteuid() != 0) {
    return failure(std::string("the mDNS tests need root (network namespaces, avahi-daemon)"));
  }
  for (const char* tool :
       {kIp, "/usr/bin/unshare", "/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon"}) {
    if (::access(tool, X_OK) != 0) {
      return failure(std::string(tool) +
                     " is required for the mDNS tests (packages iproute2 dbus avahi-daemon)");
    }
  }
  std::unique_ptr<MdnsNetwork> network(new MdnsNetwork());
  MdnsNetwork& net = *network;
  std::string why;
  if (!net.ip({"netns", "add", net.nsA_}, &why) || !net.ip({"netns", "add", net.nsB_}, &why)) {
    return failure("cannot make network namespaces: " + why);
  }
  // Set before the next steps, so that a failure in any of them still lets the destructor delete
  // both namespaces.
  net.namespacesMade_ = true;
  // The chain stops at the first command that fails, so `why` describes that one. The link is
  // created with its far end already in B.
  const bool linked =
      net.ip({"-n", net.nsA_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns",
              net.nsB_},
             &why) &&
      net.ip({"-n", net.nsA_, "addr", "add", net.addressA(1) + "/24", "dev", "va"}, &why) &&
      net.ip({"-n", net.nsB_, "addr", "add", net.prefix_ + ".2/24", "dev", "vb"}, &why) &&
      net.ip({"-n", net.nsA_, "link", "set", "va", "up"}, &why) &&
      net.ip({"-n", net.nsB_, "link", "set", "vb", "up"}, &why) &&
      net.ip({"-n", net.nsA_, "link", "set", "lo", "up"}, &why) &&
      net.ip({"-n", net.nsB_, "link", "set", "lo", "up"}, &why);
  if (!linked) return failure("cannot link the namespaces: " + why);

  const fs::path socket = net.folder_.path() / "system_bus";
  writeAt(
      net.folder_, "bus.conf",
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>system</type><listen>unix:path=" +
          socket.string() +
          "</listen><auth>EXTERNAL</auth>"
          "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
          "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
  // With --nofork the daemon stays the spawned process itself, so isRunning() and output() refer
  // to it.
  net.bus_ = std::make_unique<SpawnedProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork",
                               "--config-file=" + (net.folder_.path() / "bus.conf").string()});
  const auto deadline = steadySeconds() + 10;
  // The socket file shows that the bus is up. The loop also ends when the daemon dies, so a bad
  // start does not cost the full ten seconds.
  while (!fs::exists(socket) && steadySeconds() < deadline && net.bus_->isRunning()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!fs::exists(socket))
    return failure("the private system bus did not start: " + net.bus_->output());

  // The bus has to be up by now, as avahi-daemon connects to it while starting.
  if (!net.startAvahi(&why)) return failure(why);
  if (!net.openQuerier()) return failure(std::string("cannot listen for mDNS answers in B"));
  return network;
}

MdnsNetwork::~MdnsNetwork() {
  if (querier_ >= 0) ::close(querier_);
  // Daemons go before the bus they use, and all of them before the namespaces: deleting a
  // namespace removes only its name while a process or socket still lives in it.
  responder_.reset();
  avahi_.reset();
  bus_.reset();
  if (namespacesMade_) {
    ip({"netns", "del", nsA_});
    ip({"netns", "del", nsB_});
  }
}

std::string MdnsNetwork::busEnvironment() const {
  return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (folder_.path() / "system_bus").string();
}

bool MdnsNetwork::ip(const std::vector<std::string>& arguments, std::string* why) const {
  std::vector<std::string> argv = {kIp};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  SpawnedProcess process(argv);
  const int status = process.waitForExit();
  // A process ended by a signal counts as a failure too, not just a non-zero exit code.
  const bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok && why != nullptr) *why = "ip " + join(arguments) + ": " + process.output();
  return ok;
}

bool MdnsNetwork::startAvahi(std::string* why, const std::string& publishSettings) {
  writeAt(folder_, "avahi-a.conf",
          "[server]\nhost-name=" + hostA_ +
              "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=va\n"
              "[publish]\npublish-hinfo=no\npublish-workstation=no\n" +
              publishSettings);
  avahi_ = std::make_unique<SpawnedProcess>(avahiCommand(nsA_, folder_.path() / "avahi-a.conf", ""),
                                            std::vector<std::string>{busEnvironment()});
  // avahi-daemon logs this line once its host name is established, so on success the name can
  // already be queried.
  if (!avahi_->waitForLine("Server startup complete", 20).empty()) return true;
  if (why != nullptr) *why = "avahi-daemon did not start in " + nsA_ + ": " + avahi_->output();
  return false;
}

void MdnsNetwork::stopAvahi() {
  // Does nothing when no daemon runs. startAvahi() may be called again afterwards, for instance
  // with other publish settings.
  if (avahi_) avahi_->terminate();
  avahi_.reset();
}

bool MdnsNetwork::startResponderInB(const std::string& label, std::string* why) {
  // This daemon runs without D-Bus and under a host name different from A's, so the label is the
  // only name the two can contend for.
  const fs::path config = writeAt(folder_, "avahi-b.conf",
                                  "[server]\nhost-name=other" + hostA_ +
                                      "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=vb\n"
                                      "enable-dbus=no\n[publish]\npublish-hinfo=no\n"
                                      "publish-workstation=no\n");
  const fs::path hosts = writeAt(folder_, "hosts", prefix_ + ".99 " + label + ".local\n");
  // The hosts file is mounted over the system's one inside the daemon's own mount namespace, so
  // the real file stays untouched.
  responder_ = std::make_unique<SpawnedProcess>(
      avahiCommand(nsB_, config, "mount --bind " + hosts.string() + " /etc/avahi/hosts && "));
  // Logged once the probing for the static name has succeeded, so on success B already holds it.
  if (!responder_->waitForLine("successfully established", 20).empty()) return true;
  if (why != nullptr) *why = "the responder in B did not hold the name: " + responder_->output();
  return false;
}

std::unique_ptr<SpawnedProcess> MdnsNetwork::runInA(std::vector<std::string> argv,
                                                    std::vector<std::string> extraEnv) const {
  argv.insert(argv.begin(), {kIp, "netns", "exec", nsA_});
  // Points the program at the private bus, so it talks to the avahi-daemon in A and not to the
  // machine's own.
  extraEnv.push_back(busEnvironment());
  return std::make_unique<SpawnedProcess>(std::move(argv), std::move(extraEnv));
}

bool MdnsNetwork::openQuerier() {
  const std::string local = prefix_ + ".2";
  // A socket belongs to the namespace it was created in, so ask() can use it later from a thread
  // outside B.
  inNamespace(nsB_, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    // Queries must leave from the mDNS port itself: responders treat another source port as a
    // simple resolver and answer it directly instead of by multicast.
    bound.sin_port = htons(5353);
    ip_mreq membership{};
    ::inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
    ::inet_pton(AF_INET, local.c_str(), &membership.imr_interface);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface,
                     sizeof membership.imr_interface) != 0) {
      ::close(fd);
      return;
    }
    // Stored only when every step worked, so a negative value means there is no usable socket.
    querier_ = fd;
  });
  return querier_ >= 0;
}

std::optional<MdnsAnswer> MdnsNetwork::ask(const std::string& label,
                                           const std::function<bool(const MdnsAnswer&)>& accept,
                                           double timeout) {
  const std::vector<std::uint8_t> query = question(label);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  const double deadline = steadySeconds() + timeout;
  double nextQuery = 0;
  // Parsed names are in lower case, so `label` must be too or nothing will match.
  const std::string wanted = label + ".local";
  while (steadySeconds() < deadline) {
    // The first query goes out at once, and repeats follow every quarter of a second because
    // multicast packets can get lost.
    if (steadySeconds() >= nextQuery) {
      ::sendto(querier_, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group),
               sizeof group);
      nextQuery = steadySeconds() + 0.25;
    }
    pollfd waiting{querier_, POLLIN, 0};
    // The short wait brings the loop back to check the deadline and the next query even when
    // nothing arrives.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    std::uint8_t packet[9000];
    const ssize_t got = ::recv(querier_, packet, sizeof packet, 0);
    if (got <= 0) continue;
    // Queries looped back from this socket are not responses, so they yield no answers here.
    for (const MdnsAnswer& answer : parseAnswers(packet, static_cast<std::size_t>(got))) {
      if (answer.name != wanted) continue;
      // Answers for the name are recorded before `accept` decides, so rejected ones are kept in
      // seen_ as well.
      seen_.push_back(answer);
      if (accept(answer)) return answer;
    }
  }
  return std::nullopt;
}

}  // namespace vantorel::testing
