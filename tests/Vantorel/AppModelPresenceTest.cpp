// The coordinator's network presence: the preferred address, the published name and its texts,
// the tick's upkeep and the link type.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/Vantorel/AppModelFixture.h"

namespace vantorel {
namespace {

using Strings = std::vector<std::string>;
using Type = PathMonitor::InterfaceType;

// Keeps the running model in a member, so that TearDown() can stop its server even when a failed
// ASSERT leaves the test early. Tests fill `addresses` and set up the fakes before they call
// listening(), because the first publication happens during the server's start.
class AppModelPresenceTest : public testing::AppModelFixture {
 protected:
  // A coordinator whose server listens on a free port, with `hostname` configured.
  std::shared_ptr<AppModel> listening(const std::string& hostname = "vantorel") {
    // The file must exist before create(), at the path environment() gives the model. With
    // "studio" the text becomes {"port": 0, "hostname": "studio"}; port 0 has the system pick a
    // free port.
    testing::writeAt(folder, "config/Vantorel/config.json",
                     R"({"port": 0, "hostname": ")" + hostname + R"("})");
    // environment() copies this flag inside create(), so setting it later would start no server.
    startsServer = true;
    auto model = create();
    // The start is asynchronous. EXPECT is used because ASSERT cannot appear in a function that
    // returns a value.
    EXPECT_TRUE(eventually([&] { return model->serverURL().has_value(); }));
    onMain([&] { port = std::to_string(model->boundPort()); });
    return model;
  }
  void TearDown() override {
    // The model is null after a test that reset it, and server() is null after one that called
    // create() without startsServer.
    if (model)
      onMain([&] {
        if (model->server()) model->server()->stop();
      });
  }
  std::vector<std::string> appLog() { return logs.sink().messages("app"); }

  std::shared_ptr<AppModel> model;
  std::string port;
};

// docker0 is listed first, yet eth0's address is taken, so list order alone does not decide. Until
// the daemon answers the registration, the name has neither a URL nor an error.
TEST_F(AppModelPresenceTest, PublishesThePreferredAddressAndShowsTheNameOnceRegistered) {
  addresses = {{"docker0", "172.17.0.1"}, {"eth0", "192.168.1.7"}};
  model = listening();
  onMain([&] { EXPECT_EQ(model->serverURL(), "http://192.168.1.7:" + port + "/"); });
  EXPECT_EQ(dnsSd->calls(), (Strings{"create", "attach", "register vantorel.local. 192.168.1.7"}));
  onMain([&] {
    EXPECT_EQ(model->lastHost(), "192.168.1.7");
    EXPECT_EQ(model->nameURL(), std::nullopt);
    EXPECT_EQ(model->nameError(), std::nullopt);
  });

  ASSERT_TRUE(dnsSd->reply(0));
  ASSERT_TRUE(eventually([&] { return model->nameURL().has_value(); }));
  onMain([&] { EXPECT_EQ(model->nameURL(), "http://vantorel.local:" + port + "/"); });
  EXPECT_TRUE(logs.contains("app", LogLevel::notice, "vantorel.local registered"));
}

TEST_F(AppModelPresenceTest, TheDefaultRouteInterfaceIsPreferred) {
  addresses = {{"eth0", "192.168.1.7"}, {"wlan0", "192.168.5.3"}};
  paths->report({{{"wlan0", Type::wifi}}});
  model = listening();
  onMain([&] { EXPECT_EQ(model->serverURL(), "http://192.168.5.3:" + port + "/"); });
}

// Feeds verdicts into one live registration, one after another. The long default tick interval
// keeps the tick's retry from publishing again between two cases.
TEST_F(AppModelPresenceTest, VerdictsBecomeTheNameTextsAndLogLines) {
  struct Case {
    std::int32_t code;
    std::string text;
    std::string log;
  };
  const Case cases[] = {
      {-65548,
       "studio.local is taken on this network; set \"hostname\" in config.json to use another "
       "name",
       "studio.local name conflict"},
      {-65570, "avahi-daemon refused to publish studio.local (access denied)",
       "studio.local refused by Local Network privacy"},
      {-65571, "avahi-daemon refused to publish studio.local (access denied)",
       "studio.local refused by Local Network privacy"},
      {-65540, "Couldn't publish studio.local (error -65540)",
       "studio.local registration failed: the daemon refused the name or address (error -65540)"},
      {-65563, "Can't publish studio.local: avahi-daemon is not running",
       "studio.local registration failed: avahi-daemon is not running"},
  };
  addresses = {{"eth0", "10.0.0.5"}};
  model = listening("studio");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Bringing the name back first makes the next wait meaningful: -65570 and -65571 give the same
    // text, so without this step the second of them would match the text left by the first.
    ASSERT_TRUE(dnsSd->reply(0));
    ASSERT_TRUE(eventually([&] { return model->nameURL().has_value(); }));
    ASSERT_TRUE(dnsSd->reply(c.code));
    ASSERT_TRUE(eventually([&] { return model->nameError() == c.text; }));
    onMain([&] { EXPECT_EQ(model->nameURL(), std::nullopt); });
    EXPECT_TRUE(logs.contains("app", LogLevel::error, c.log));
  }
}

TEST_F(AppModelPresenceTest, RefusedPublishCallsBecomeTheNameTextsAndLogLines) {
  struct Case {
    std::int32_t code;
    std::string text;
    std::string log;
  };
  const Case cases[] = {
      {-65563, "Can't publish vantorel.local: avahi-daemon is not running",
       "publish vantorel.local failed: avahi-daemon is not running"},
      {-65570, "avahi-daemon refused to publish vantorel.local (access denied)",
       "publish vantorel.local refused by Local Network privacy: -65570"},
      {-65540, "Couldn't publish vantorel.local: daemon(-65540)",
       "publish vantorel.local failed: the daemon refused the name or address (error -65540)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Makes creating the client fail, so the error arises in the publish call itself and not in a
    // later reply. It is set before listening(), which publishes during the start.
    dnsSd->createCode = c.code;
    addresses = {{"eth0", "10.0.0.5"}};
    model = listening();
    onMain([&] {
      EXPECT_EQ(model->nameError(), c.text);
      EXPECT_EQ(model->nameURL(), std::nullopt);
    });
    EXPECT_TRUE(logs.contains("app", LogLevel::error, c.log)) << c.log;
    // TearDown() sees just the model held at the end, so the loop stops and drops each one before
    // the next takes its place.
    onMain([&] { model->server()->stop(); });
    model.reset();
  }
}

TEST_F(AppModelPresenceTest, WithoutAnAddressTheServerIsLocalhostAndTheNameSaysSo) {
  model = listening();
  onMain([&] {
    EXPECT_EQ(model->serverURL(), "http://localhost:" + port + "/");
    EXPECT_EQ(model->nameError(), "No network address to publish vantorel.local for");
    EXPECT_EQ(model->lastHost(), std::nullopt);
  });
  EXPECT_TRUE(dnsSd->calls().empty());
  EXPECT_TRUE(appLog().empty()) << "the missing address is only shown";
}

TEST_F(AppModelPresenceTest, AnEmptyHostNamePublishesNothingButFollowsTheAddress) {
  addresses = {{"eth0", "10.0.0.5"}};
  model = listening("");
  onMain([&] {
    EXPECT_EQ(model->lastHost(), "10.0.0.5");
    EXPECT_EQ(model->nameURL(), std::nullopt);
    // An empty name leaves the error unset, whereas a missing address fills it.
    EXPECT_EQ(model->nameError(), std::nullopt);
  });
  EXPECT_TRUE(dnsSd->calls().empty());
}

TEST_F(AppModelPresenceTest, TheTickUpdatesTheRecordInPlaceAndRetriesAFailureEvery30thTick) {
  std::mutex lock;
  std::vector<std::int64_t> createdAt;  // guarded by lock
  std::atomic<AppModel*> running{nullptr};
  // Runs on the publisher's queue while the main queue waits in the publication.
  dnsSd->onCreate = [&] {
    AppModel* current = running;
    std::lock_guard guard(lock);
    createdAt.push_back(current != nullptr ? current->tickCount() : 0);
  };
  auto creations = [&] {
    std::lock_guard guard(lock);
    return createdAt;
  };
  addresses = {{"eth0", "10.0.0.5"}};
  tickInterval = 0.002;
  model = listening();
  // Still null during the first publication, inside listening(), which is therefore recorded as 0.
  // It must be set before the retry below, because another 0 would also divide by 30 and pass the
  // check without proving anything.
  running = model.get();
  ASSERT_TRUE(dnsSd->reply(0));
  ASSERT_TRUE(eventually([&] { return model->nameURL().has_value(); }));

  dnsSd->clearCalls();
  onMain([&] { addresses = {{"eth0", "10.0.0.6"}}; });
  ASSERT_TRUE(eventually([&] { return model->lastHost() == "10.0.0.6"; }));
  EXPECT_EQ(dnsSd->calls(), Strings{"update 10.0.0.6"});
  onMain([&] {
    EXPECT_EQ(model->serverURL(), "http://10.0.0.6:" + port + "/");
    EXPECT_EQ(model->nameURL(), "http://vantorel.local:" + port + "/") << "no new publication";
  });

  ASSERT_TRUE(dnsSd->reply(-65563));
  // The first creation came from the start and the second is the tick's retry; its recorded count
  // must be a multiple of 30, such as 30 or 60.
  ASSERT_TRUE(eventually([&] { return creations().size() == 2; }));
  EXPECT_EQ(creations()[1] % 30, 0) << creations()[1];
  ASSERT_TRUE(dnsSd->reply(0));
  ASSERT_TRUE(eventually([&] { return model->nameURL().has_value(); }));
  onMain([&] { EXPECT_EQ(model->nameError(), std::nullopt); });

  // A lost address withdraws the name.
  onMain([&] { addresses.clear(); });
  ASSERT_TRUE(eventually([&] { return model->nameError().has_value(); }));
  onMain([&] {
    EXPECT_EQ(model->nameError(), "No network address to publish vantorel.local for");
    EXPECT_EQ(model->serverURL(), "http://localhost:" + port + "/");
  });
  EXPECT_EQ(dnsSd->calls().back(), "release");
}

TEST_F(AppModelPresenceTest, AFailedUpdatePublishesAnew) {
  addresses = {{"eth0", "10.0.0.5"}};
  tickInterval = 0.002;
  model = listening();
  ASSERT_TRUE(dnsSd->reply(0));
  ASSERT_TRUE(eventually([&] { return model->nameURL().has_value(); }));
  dnsSd->updateCode = -65537;
  dnsSd->clearCalls();
  onMain([&] { addresses = {{"eth0", "10.0.0.6"}}; });
  // Five calls make up the whole recovery: the failed update, the release, and the three of a new
  // publication. The exact comparison below fails if a sixth has followed.
  ASSERT_TRUE(eventually([&] { return dnsSd->calls().size() >= 5; }));
  EXPECT_EQ(dnsSd->calls(), (Strings{"update 10.0.0.6", "release", "create", "attach",
                                     "register vantorel.local. 10.0.0.6"}));
  EXPECT_TRUE(
      logs.contains("app", LogLevel::error, "mDNS update to 10.0.0.6 failed: daemon(-65537)"));
}

TEST_F(AppModelPresenceTest, TheLinkMonitorSetsIsWiredAndLogsEachChange) {
  paths->report({{{"eth0", Type::wiredEthernet}}});
  model = create();
  onMain([&] { EXPECT_TRUE(model->isWired()) << "read right after the monitor starts"; });
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("app", LogLevel::notice, "network path is now wired"); }));

  paths->report({{{"wlan0", Type::wifi}}});
  ASSERT_TRUE(eventually([&] { return !model->isWired(); }));
  paths->report({{{"wlp2s0", Type::wifi}}});  // no change: no callback, no line
  // The third report changes the interface but not the link type, so there is no log line to wait
  // for; the count of 3 stands for wired, Wi-Fi and Wi-Fi again.
  ASSERT_TRUE(eventually([&] { return paths->deliveries() == 3; }));
  // An empty turn on the serial main queue lets work queued before it finish, so an unwanted line
  // would be logged by now.
  onMain([] {});
  EXPECT_EQ(logs.sink().messages("app"),
            (Strings{"network path is now wired", "network path is now Wi-Fi"}));
}

}  // namespace
}  // namespace vantorel
