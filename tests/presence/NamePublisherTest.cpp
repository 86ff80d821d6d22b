/*
 * Follows a local host name from validation to withdrawal. The first tests feed tables to
 * functions that need no publisher: label and address parsing, result codes, error text and the
 * decision taken on a tick. The fixture tests then drive a real publisher over a fake client,
 * which records calls as text and lets a test send the daemon's replies. Publishing runs create,
 * attach and register in that order, and release undoes it, so the recorded list proves both what
 * was done and when.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/presence/NamePublisher.h"
#include "tests/support/FakeDnsSdClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

using PublishErrorKind = NamePublisherError::Kind;
using State = NamePublisher::State;
using TickAction = NamePublisher::TickAction;
using Strings = std::vector<std::string>;

// The length limit is 63, the most a DNS label may hold, so 63 letters pass and 64 fail. Upper
// case is accepted here because fullName() lowers it later. A hyphen may not be first or last, and
// a dot is refused since it would split the name into two labels.
TEST(NamePublisherTest, ValidLabelsAreOneTo63LettersDigitsOrInnerHyphens) {
  struct Case {
    std::string label;
    bool valid;
  };
  const Case cases[] = {
      {"vantorel", true},
      {"room-2", true},
      {std::string(63, 'a'), true},
      {"MyRoom", true},
      {"", false},
      {"-room", false},
      {"room-", false},
      {"room_2", false},
      {"my room", false},
      {"my.room", false},
      {std::string(64, 'a'), false},
      {"r\u00e4um", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NamePublisher::isValidLabel(c.label), c.valid);
  }
}

// Parts are read as decimal even with leading zeros: 020 gives 20, where an octal reading would
// give 16. A sign is accepted as long as the value stays within 0 to 255, so +10 and -0 pass but
// -1 does not. Exactly four parts are needed, and a trailing space is refused.
TEST(NamePublisherTest, RdataReadsFourDecimalParts) {
  using Bytes = std::optional<DnsSdClient::Address>;
  struct Case {
    const char* text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"192.168.1.20", DnsSdClient::Address{192, 168, 1, 20}},
      {"192.168.001.020", DnsSdClient::Address{192, 168, 1, 20}},
      {"+10.-0.0.255", DnsSdClient::Address{10, 0, 0, 255}},
      {"192.168.1", std::nullopt},
      {"192.168..1", std::nullopt},
      {"192.168.1.256", std::nullopt},
      {"192.168.1.20 ", std::nullopt},
      {"192.168.1.-1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"fe80::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NamePublisher::rdata(c.text), c.bytes);
  }
}

// The final dot marks the name as complete in DNS notation, so nothing is appended to it on
// lookup.
TEST(NamePublisherTest, FullNameIsLowercaseWithTheFinalDot) {
  EXPECT_EQ(NamePublisher::fullName("MyRoom"), "myroom.local.");
  EXPECT_EQ(NamePublisher::fullName("vantorel"), "vantorel.local.");
}

// Two codes lead to the same denied state, so the original code cannot be told from it. The failed
// rows keep their code, which makes two failures with different codes unequal.
TEST(NamePublisherTest, StateForDnsSdCodes) {
  struct Case {
    std::int32_t code;
    State state;
  };
  const Case cases[] = {
      {0, {State::Kind::registered}},          {-65548, {State::Kind::conflict}},
      {-65570, {State::Kind::denied}},         {-65571, {State::Kind::denied}},
      {-65537, {State::Kind::failed, -65537}}, {-65563, {State::Kind::failed, -65563}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(NamePublisher::state(c.code), c.state);
  }
}

TEST(NamePublisherTest, ErrorsDescribeThemselvesByCaseName) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The one-value errors below need none.
  EXPECT_EQ((NamePublisherError{PublishErrorKind::daemon, -65540}).description(), "daemon(-65540)");
  EXPECT_EQ(NamePublisherError{PublishErrorKind::invalidName}.description(), "invalidName");
  EXPECT_EQ(NamePublisherError{PublishErrorKind::invalidAddress}.description(), "invalidAddress");
  EXPECT_EQ(NamePublisherError{PublishErrorKind::notPublished}.description(), "notPublished");
}

// An address change is decided first: a registered record is updated in place, an unregistered one
// is published. Losing the address asks for a publish with no address, even while registered. With
// no change, a publish needs a failure, a due retry and no registration, so a pending attempt is
// left alone.
TEST(NamePublisherTest, TickActionEveryRow) {
  using A = TickAction::Kind;
  const std::optional<std::string> none;
  const std::optional<std::string> a = "10.0.0.5";
  const std::optional<std::string> b = "10.0.0.6";
  struct Case {
    const char* name;
    bool enabled;
    // An empty optional means no address at that moment. Two empty ones count as unchanged, so
    // they follow the retry rule and not the address-lost rule.
    std::optional<std::string> last, current;
    bool registered, failed, retryDue;
    TickAction action;
  };
  // Rows often set flags that must not matter. For example, "same, registered" has failed and
  // retryDue both true and still expects none, because the registration outweighs them.
  const Case cases[] = {
      {"off", false, a, b, true, true, true, {A::none}},
      {"off, no hosts", false, none, none, false, true, true, {A::none}},
      {"address lost", true, a, none, true, false, false, {A::publish}},
      {"address lost, failed", true, a, none, false, true, true, {A::publish}},
      {"new address, registered", true, a, b, true, false, false, {A::update, b}},
      {"first address, registered", true, none, a, true, true, true, {A::update, a}},
      {"new address, not registered", true, a, b, false, false, false, {A::publish, b}},
      {"first address, not registered", true, none, a, false, true, false, {A::publish, a}},
      {"same, registered", true, a, a, true, true, true, {A::none}},
      {"same, pending", true, a, a, false, false, true, {A::none}},
      {"same, failed, no retry", true, a, a, false, true, false, {A::none}},
      {"same, failed, retry", true, a, a, false, true, true, {A::publish, a}},
      {"both absent, failed, retry", true, none, none, false, true, true, {A::publish}},
      {"both absent, failed, no retry", true, none, none, false, true, false, {A::none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        NamePublisher::tickAction(c.enabled, c.last, c.current, c.registered, c.failed, c.retryDue),
        c.action);
  }
}

class NamePublisherFixture : public ::testing::Test {
 protected:
  // States delivered to onState, in order.
  std::vector<State> states() {
    // Returns a copy made under the lock, so a test can compare it while the callback may still be
    // appending from another thread.
    std::lock_guard guard(lock);
    return received;
  }

  void SetUp() override {
    // Installed before a test body runs, so the first verdict after a publish is collected too.
    publisher->setOnState([this](const State& state) {
      std::lock_guard guard(lock);
      received.push_back(state);
    });
  }

  std::vector<std::string> mdnsLog() { return logs.sink().messages("mdns"); }

  testing::LogCapture logs;
  // Shared with the publisher, so a test can still read the recorded calls after the publisher is
  // gone.
  std::shared_ptr<testing::FakeDnsSdClient> client = std::make_shared<testing::FakeDnsSdClient>();
  std::unique_ptr<NamePublisher> publisher = std::make_unique<NamePublisher>(client);
  std::mutex lock;
  std::vector<State> received;  // guarded by lock
};

// A successful publish means the request was accepted. The verdict comes separately through
// onState, and a later one may differ: here registered is followed by conflict for the same
// record.
TEST_F(NamePublisherFixture, PublishRegistersTheLowercaseNameAndReportsTheVerdict) {
  ASSERT_TRUE(publisher->publish("MyRoom", "192.168.1.20").has_value());
  EXPECT_EQ(client->calls(), (Strings{"create", "attach", "register myroom.local. 192.168.1.20"}));
  EXPECT_EQ(mdnsLog(), Strings{"registering myroom.local. -> 192.168.1.20"});

  ASSERT_TRUE(client->reply(0));
  ASSERT_TRUE(client->reply(-65548));
  // Waits for both states before comparing, since a reply need not have reached the callback when
  // reply() returns.
  ASSERT_TRUE(testing::eventually([&] { return states().size() == 2; }));
  EXPECT_EQ(states(), (std::vector<State>{{State::Kind::registered}, {State::Kind::conflict}}));

  // The update log names the stored, lowercased label.
  ASSERT_TRUE(publisher->update("192.168.1.21").has_value());
  // This message has the name without the final dot, unlike the registering message, which prints
  // the full name.
  EXPECT_EQ(mdnsLog().back(), "updated myroom.local -> 192.168.1.21");
}

// The old connection is released before the new one is created, so the two records never exist
// side by side. Publishing another name therefore needs no stop() first.
TEST_F(NamePublisherFixture, PublishingAgainWithdrawsTheFirstRecordFirst) {
  ASSERT_TRUE(publisher->publish("room", "10.0.0.5").has_value());
  ASSERT_TRUE(publisher->publish("hall", "10.0.0.6").has_value());
  EXPECT_EQ(client->calls(),
            (Strings{"create", "attach", "register room.local. 10.0.0.5", "release", "create",
                     "attach", "register hall.local. 10.0.0.6"}));
  EXPECT_EQ(mdnsLog(), (Strings{"registering room.local. -> 10.0.0.5", "withdrew room.local",
                                "registering hall.local. -> 10.0.0.6"}));
}

TEST_F(NamePublisherFixture, InvalidInputChangesNothing) {
  EXPECT_EQ(publisher->publish("my room", "10.0.0.5").error(),
            NamePublisherError{PublishErrorKind::invalidName});
  EXPECT_EQ(publisher->publish("room", "10.0.0").error(),
            NamePublisherError{PublishErrorKind::invalidAddress});
  ASSERT_TRUE(publisher->publish("room", "10.0.0.5").has_value());
  // Drops the calls made by the successful publish, so the empty list below speaks for the
  // rejected update alone.
  client->clearCalls();
  EXPECT_EQ(publisher->update("fe80::1").error(),
            NamePublisherError{PublishErrorKind::invalidAddress});
  EXPECT_TRUE(client->calls().empty());
}

// The rows fail one step further each time. A failed create leaves nothing to release, while a
// failure in attach or register must give back the connection already made, hence the trailing
// release in those two rows.
TEST_F(NamePublisherFixture, DaemonRefusalsAreThrownAndLeaveNothingPublished) {
  struct Case {
    const char* name;
    // A pointer to member picks which of the fake's result codes the row sets. The loop puts it
    // back to 0 afterwards, so the next row gets as far as its own step.
    std::int32_t testing::FakeDnsSdClient::*code;
    Strings calls;
  };
  const Case cases[] = {
      {"connection", &testing::FakeDnsSdClient::createCode, {"create"}},
      {"queue", &testing::FakeDnsSdClient::attachCode, {"create", "attach", "release"}},
      {"record",
       &testing::FakeDnsSdClient::registerCode,
       {"create", "attach", "register room.local. 10.0.0.5", "release"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->clearCalls();
    (*client).*c.code = -65563;
    EXPECT_EQ(publisher->publish("room", "10.0.0.5").error(),
              (NamePublisherError{PublishErrorKind::daemon, -65563}));
    (*client).*c.code = 0;
    EXPECT_EQ(client->calls(), c.calls);
    // An update is the probe for leftover state: it would be accepted if the refused publish had
    // kept its record.
    EXPECT_EQ(publisher->update("10.0.0.6").error(),
              NamePublisherError{PublishErrorKind::notPublished});
  }
  // Neither a registering nor a withdrew message appears, so the log reports records that were
  // really handed over.
  EXPECT_TRUE(mdnsLog().empty());
}

TEST_F(NamePublisherFixture, UpdateReplacesTheAddressInPlaceOnlyWhenItChanged) {
  EXPECT_EQ(publisher->update("10.0.0.6").error(),
            NamePublisherError{PublishErrorKind::notPublished});
  ASSERT_TRUE(publisher->publish("room", "10.0.0.5").has_value());
  client->clearCalls();
  logs.sink().clear();

  // Repeating the current address succeeds without reaching the client or the log, so a caller may
  // update repeatedly at no cost.
  ASSERT_TRUE(publisher->update("10.0.0.5").has_value());
  EXPECT_TRUE(client->calls().empty());
  EXPECT_TRUE(mdnsLog().empty());

  client->updateCode = -65537;
  EXPECT_EQ(publisher->update("10.0.0.6").error(),
            (NamePublisherError{PublishErrorKind::daemon, -65537}));
  client->updateCode = 0;
  // The refused update kept the old address, so the next one is tried again.
  ASSERT_TRUE(publisher->update("10.0.0.6").has_value());
  // Two equal calls prove the retry. Had the refused address been stored, the second update would
  // have counted as unchanged and the list would hold one entry.
  EXPECT_EQ(client->calls(), (Strings{"update 10.0.0.6", "update 10.0.0.6"}));
  EXPECT_EQ(mdnsLog(), Strings{"updated room.local -> 10.0.0.6"});
}

// stop() may be called before a publish and more than once. The single withdrew message shows that
// the second call found nothing to withdraw.
TEST_F(NamePublisherFixture, StopWithdrawsOnceAndIsSilentWithNothingPublished) {
  publisher->stop();
  EXPECT_TRUE(mdnsLog().empty());
  ASSERT_TRUE(publisher->publish("room", "10.0.0.5").has_value());
  publisher->stop();
  publisher->stop();
  EXPECT_EQ(mdnsLog(), (Strings{"registering room.local. -> 10.0.0.5", "withdrew room.local"}));
  EXPECT_FALSE(client->reply(0)) << "a released connection delivers nothing";
}

// Destruction does the same work as stop(), so an owner that drops the publisher leaves no record
// behind.
TEST_F(NamePublisherFixture, ReleasingThePublisherWithdrawsTheRecord) {
  ASSERT_TRUE(publisher->publish("room", "10.0.0.5").has_value());
  publisher.reset();
  EXPECT_EQ(client->calls().back(), "release");
  EXPECT_EQ(mdnsLog().back(), "withdrew room.local");
}

}  // namespace
}  // namespace vantorel
