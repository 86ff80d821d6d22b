// The real `vantorel --headless` publishing its name through a real avahi-daemon in a network
// namespace, seen by an mDNS querier in a second namespace: the answer, the address change, a
// name held by another responder, and the daemon going away and coming back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "core/presence/LocalAddresses.h"
#include "tests/support/MdnsNetwork.h"
#include "tests/support/RawSocket.h"
#include "tests/support/TestFiles.h"

namespace vantorel {
namespace {

using testing::MdnsAnswer;
using testing::MdnsNetwork;
using testing::SpawnedProcess;

// Each test gets its own network, configuration folder and process from these members. They are
// destroyed in reverse order of declaration, so the handle of the application goes before the
// folder it was configured from and the network it runs in. Keep that order when adding members.
class NamePublicationTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use net
  // without checking it.
  void SetUp() override {
    auto created = MdnsNetwork::create();
    ASSERT_TRUE(created.has_value()) << created.error();
    net = std::move(*created);
  }

  // Starts the binary in A with `hostname` and a 50 ms tick (the 30th-tick retry comes after
  // 1.5 s); returns once it listens.
  void launch(const std::string& hostname = "studio") {
    // Port 0 asks the system for a free port, so the number has to be read back from the running
    // process below. The host name is pasted into the JSON as it is and must therefore hold no
    // quote or backslash.
    testing::writeAt(home, "Vantorel/config.json",
                     R"({"port": 0, "hostname": ")" + hostname + R"("})");
    // Taken before the process is spawned, so a duration measured from here includes the start of
    // the program.
    started = testing::steadySeconds();
    app = net->runInA({VANTOREL_BIN, "--headless"},
                      {"XDG_CONFIG_HOME=" + home.path().string(), "VANTOREL_LOG=stderr",
                       "VANTOREL_TICK_INTERVAL=0.05"});
    const std::uint16_t bound = app->waitForServerPort(30);
    // The assertion returns from launch() alone, and port is assigned after it, so port holds a
    // number only once a server has been bound.
    ASSERT_NE(bound, 0) << app->output();
    port = std::to_string(bound);
  }

  // The line the menu shows for the name once it is registered.
  std::string nameLine(const std::string& hostname = "studio") const {
    // Needs a completed launch(), because std::stoi throws on the empty string that port holds
    // until then.
    return LocalAddresses::url(hostname + ".local", static_cast<std::uint16_t>(std::stoi(port)));
  }

  // Accepts an answer only if it carries the given address and a TTL above zero: in mDNS a TTL of
  // zero is a goodbye, which withdraws a record. The address filter lets a test wait for a new
  // address while answers with the old one may still arrive. The name asked for is fixed, so this
  // serves tests that launch with the default host name.
  std::optional<MdnsAnswer> resolve(const std::string& address) {
    return net->ask("studio",
                    [&](const MdnsAnswer& a) { return a.address == address && a.ttl > 0; });
  }

  std::unique_ptr<MdnsNetwork> net;
  testing::TempDir home;
  std::unique_ptr<SpawnedProcess> app;
  std::string port;
  double started = 0;
};

TEST_F(NamePublicationTest, ThePublishedNameResolvesFromTheOtherNamespace) {
  launch();
  EXPECT_EQ(app->linesContaining("http://" + net->addressA() + ":" + port + "/"), 1u)
      << "the server line carries the namespace's address: " << app->output();
  const auto answer = resolve(net->addressA());
  ASSERT_TRUE(answer.has_value()) << app->output();
  // The subtraction needs both times to come from the same clock, the steady one that launch()
  // reads.
  std::printf("[figure] start to resolvable name: %.2f s\n", answer->at - started);
  RecordProperty("secondsToResolvableName", std::to_string(answer->at - started));
  // 120 seconds is the lifetime the mDNS standard recommends for records that hold a host's
  // address.
  EXPECT_EQ(answer->ttl, 120u);
  EXPECT_FALSE(app->waitForLine(nameLine()).empty()) << app->output();
  EXPECT_EQ(app->linesContaining("registering studio.local. -> " + net->addressA()), 1u);
}

TEST_F(NamePublicationTest, AnAddressChangeReachesTheRecordInPlace) {
  launch();
  ASSERT_FALSE(app->waitForLine(nameLine()).empty()) << app->output();
  ASSERT_TRUE(resolve(net->addressA()).has_value());

  // A second address on the link, then the first one goes: the second is promoted.
  testing::inNamespace(net->namespaceA(), [] {
    // By default Linux deletes the secondary addresses of a subnet together with their primary
    // one, which would leave va without any address. The setting belongs to the network namespace,
    // so it has to be written from inside it.
    testing::writeFile("/proc/sys/net/ipv4/conf/va/promote_secondaries", "1");
  });
  // The new address is added before the old one is removed, and in the same /24, which makes it a
  // secondary address that can be promoted.
  ASSERT_TRUE(
      net->ip({"-n", net->namespaceA(), "addr", "add", net->addressA(3) + "/24", "dev", "va"}));
  ASSERT_TRUE(
      net->ip({"-n", net->namespaceA(), "addr", "del", net->addressA(1) + "/24", "dev", "va"}));
  // Read after both ip commands have returned, so the figure leaves out the time they took.
  const double changed = testing::steadySeconds();
  const auto answer = resolve(net->addressA(3));
  ASSERT_TRUE(answer.has_value()) << app->output();
  std::printf("[figure] address change to updated record: %.2f s (ticks of 50 ms)\n",
              answer->at - changed);
  RecordProperty("secondsToUpdatedRecord", std::to_string(answer->at - changed));

  EXPECT_FALSE(app->waitForLine("updated studio.local -> " + net->addressA(3)).empty())
      << app->output();
  EXPECT_EQ(app->linesContaining("http://" + net->addressA(3) + ":" + port + "/"), 1u)
      << app->output();
  // The one registration is that of the launch. A second one would mean that the name had been
  // registered afresh instead of its record being updated.
  EXPECT_EQ(app->linesContaining("registering studio.local."), 1u) << app->output();
  EXPECT_EQ(app->linesContaining("withdrew"), 0u) << app->output();
  // A quick withdrawal and new registration would end with the same correct answer, so the goodbye
  // is looked for among the answers collected on the way.
  const auto& seen = net->answersSeen();
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const MdnsAnswer& a) {
    return a.ttl == 0;
  })) << "the record was never withdrawn (no goodbye)";
}

TEST_F(NamePublicationTest, ANameHeldElsewhereShowsTheConflictText) {
  // Held by another machine's responder (in B), or by another program on the same daemon.
  for (const bool onTheNetwork : {true, false}) {
    SCOPED_TRACE(onTheNetwork ? "another responder" : "another program on this daemon");
    std::string why;
    std::unique_ptr<SpawnedProcess> holder;
    // In both branches the name must be held before launch(), otherwise the application could
    // claim it first and no conflict would arise.
    if (onTheNetwork) {
      ASSERT_TRUE(net->startResponderInB("studio", &why)) << why;
    } else {
      // The option -a publishes an address record and -R leaves out the reverse entry, so the name
      // is what the two programs compete for.
      holder =
          net->runInA({"/usr/bin/avahi-publish", "-a", "-R", "studio.local", net->addressA(50)});
      ASSERT_FALSE(holder->waitForLine("Established under name").empty()) << holder->output();
    }
    launch();
    EXPECT_FALSE(app->waitForLine("studio.local is taken on this network; set \"hostname\" in "
                                  "config.json to use another name",
                                  30)
                     .empty())
        << app->output();
    EXPECT_FALSE(app->waitForLine("studio.local name conflict").empty()) << app->output();
    // The next pass calls launch() again with the same members, so this process ends first. The
    // responder is stopped in both passes, including the one that did not start it, while holder
    // ends with its scope.
    app.reset();
    net->stopResponderInB();
  }
}

TEST_F(NamePublicationTest, TheDaemonGoingAwayIsShownAndTheRetryRegistersOnceItIsBack) {
  launch();
  ASSERT_FALSE(app->waitForLine(nameLine()).empty()) << app->output();

  net->stopAvahi();
  EXPECT_FALSE(app->waitForLine("Can't publish studio.local: avahi-daemon is not running").empty())
      << app->output();
  std::string status;
  // A socket belongs to the namespace in which it is opened, so the request has to be made from
  // inside A to reach the server there.
  testing::inNamespace(net->namespaceA(), [&] {
    status = testing::exchange(static_cast<std::uint16_t>(std::stoi(port)),
                               "GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
  });
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK")) << status;
  EXPECT_TRUE(app->isRunning());

  std::string why;
  ASSERT_TRUE(net->startAvahi(&why)) << why;
  // The application was not restarted, so the name comes back through its own retry. The query
  // that follows confirms it on the network as well as in the log.
  EXPECT_FALSE(app->waitForLine(nameLine(), 30).empty()) << app->output();
  EXPECT_TRUE(resolve(net->addressA()).has_value());
}

TEST_F(NamePublicationTest, ADaemonThatRefusesPublishingShowsTheRefusal) {
  net->stopAvahi();
  std::string why;
  // The daemon is restarted with the extra setting before launch(), so the first attempt to
  // register already meets the refusal.
  ASSERT_TRUE(net->startAvahi(&why, "disable-publishing=yes\n")) << why;
  launch();
  EXPECT_FALSE(
      app->waitForLine("avahi-daemon refused to publish studio.local (access denied)").empty())
      << app->output();
  EXPECT_TRUE(app->isRunning());
}

TEST_F(NamePublicationTest, TheMachinesOwnHostNameIsShownAsRegistered) {
  // avahi-daemon publishes the machine's own host name itself, so the name is already present when
  // the application asks for it. That must count as registered and not as a conflict with somebody
  // else.
  launch(net->hostNameA());
  EXPECT_FALSE(app->waitForLine(nameLine(net->hostNameA())).empty()) << app->output();
  EXPECT_EQ(app->linesContaining("taken on this network"), 0u) << app->output();
}

TEST_F(NamePublicationTest, InterfacesListOnlyUpNonLoopbackRoutableAddresses) {
  const std::string A = net->namespaceA();
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"-n", A, "addr", "add", "10.9.9.9/32", "dev", "lo"},
           {"-n", A, "link", "add", "vx", "type", "veth", "peer", "name", "vy"},
           {"-n", A, "addr", "add", "169.254.3.4/16", "dev", "vx"},
           {"-n", A, "addr", "add", "10.2.2.2/24", "dev", "vx"},
           {"-n", A, "addr", "add", "10.2.2.3/24", "dev", "vx"},
           {"-n", A, "addr", "add", "10.1.1.1/24", "dev", "vy"},
           {"-n", A, "link", "set", "vx", "up"},
       }) {
    std::string why;
    ASSERT_TRUE(net->ip(command, &why)) << why;
  }
  std::vector<LocalAddresses::Entry> entries;
  // Called in the test process but inside A, since elsewhere it would list the interfaces of
  // another namespace. The comparison below covers the order of the entries too.
  testing::inNamespace(A, [&] { entries = LocalAddresses::interfaces(); });
  EXPECT_EQ(entries, (std::vector<LocalAddresses::Entry>{
                         {"va", net->addressA()}, {"vx", "10.2.2.2"}, {"vx", "10.2.2.3"}}));
}

}  // namespace
}  // namespace vantorel
