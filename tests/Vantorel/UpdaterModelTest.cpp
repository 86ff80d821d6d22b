// The update scheduler with the real updater, checking a feed served on 127.0.0.1 by the test.
#include <gtest/gtest.h>

#include <atomic>

#include "Vantorel/UpdaterModel.h"
#include "tests/support/FakePreferences.h"
#include "tests/support/FeedServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PortBlocker.h"
#include "tests/support/RecordingUpdatePresenter.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

using testing::eventually;
using testing::FakePreferences;
using testing::FeedServer;
using testing::LogCapture;
using testing::RecordingUpdatePresenter;

// The version is pasted into the JSON without escaping, so it must not contain quotes or
// backslashes. The other fields are fixed, and the first test compares them too.
std::string feedOffering(const std::string& version) {
  return R"({"version": ")" + version +
         R"(", "build": "9", "url": "https://example.org/vantorel", "notes": "Sharper text."})";
}

class UpdaterModelTest : public ::testing::Test {
 protected:
  // Creates the scheduler for version 0.1.0, the first scheduled check far away.
  std::shared_ptr<UpdaterModel> create(std::string builtInFeed = {}, double timeout = 10.0) {
    std::shared_ptr<UpdaterModel> model;
    // The model is created on the main queue, where the tests also read it. The callback captures
    // the fixture, so a model must not outlive the test that made it.
    main->sync([&] {
      model = UpdaterModel::create([this] { return sharing.load(); },
                                   {.main = main,
                                    .preferences = preferences,
                                    .presenter = presenter,
                                    .settings = {.currentVersion = "0.1.0",
                                                 .feedURL = std::move(builtInFeed),
                                                 .firstCheckDelay = 3600,
                                                 .limits = {.timeout = timeout}}});
    });
    return model;
  }

  // Has to come before create(): the tests expect the log line about the feed in effect as soon as
  // the model exists.
  void useFeed(const std::string& url) { preferences->setString("VantorelFeedURL", url); }

  bool canCheck(const std::shared_ptr<UpdaterModel>& model) {
    bool value = false;
    main->sync([&] { value = model->canCheckForUpdates(); });
    return value;
  }
  // Starts a check and waits until it has ended (canCheckForUpdates true again).
  void checkAndWait(const std::shared_ptr<UpdaterModel>& model, bool scheduled = false) {
    // A failed ASSERT returns from this helper only; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(eventually([&] { return canCheck(model); }));
    main->sync([&] {
      if (scheduled) {
        model->controller()->checkForUpdatesInBackground();
      } else {
        model->controller()->checkForUpdates();
      }
    });
    ASSERT_TRUE(eventually([&] {
      return logs.sink().messages("updater").back().starts_with("update check failed") ||
             logs.sink().messages("updater").back().starts_with("update feed offers") ||
             logs.sink().messages("updater").back().starts_with("update check not performed");
    }));
    ASSERT_TRUE(eventually([&] { return canCheck(model); }));
  }

  // Declared first, so it is set up before the other members and destroyed after them.
  LogCapture logs;
  std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("com.kelvaro.vantorel.main");
  std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
  std::shared_ptr<RecordingUpdatePresenter> presenter =
      std::make_shared<RecordingUpdatePresenter>();
  // Atomic because the test's thread sets it while the callback given to create() reads it on
  // another one.
  std::atomic<bool> sharing{false};
  FeedServer feed;
};

TEST_F(UpdaterModelTest, ANewerVersionIsShownFromTheOverriddenFeed) {
  ASSERT_NE(feed.port(), 0);
  feed.answer(feedOffering("0.2.0"));
  useFeed(feed.url());
  // Names under .invalid never resolve, so an update can only be shown if the address in the
  // preferences wins over the built-in one.
  auto model = create("https://updates.invalid/feed.json");
  EXPECT_TRUE(logs.contains("updater", LogLevel::notice, "feed override in effect: " + feed.url()));
  main->sync([&] { EXPECT_EQ(model->feedURLString(*model->controller()), feed.url()); });

  checkAndWait(model);
  EXPECT_EQ(feed.requests(), 1);
  ASSERT_EQ(presenter->updates().size(), 1u);
  EXPECT_EQ(presenter->updates()[0],
            (UpdateFeed{"0.2.0", "9", "https://example.org/vantorel", "Sharper text."}));
  // One check gives one kind of answer: an update was shown, so neither of the other two may
  // appear.
  EXPECT_TRUE(presenter->newest().empty());
  EXPECT_TRUE(presenter->failures().empty());
}

// "0.1" counts as equal to "0.1.0", so a missing part is worth zero. Each round fetches the feed
// once and adds one "newest version" answer, which is why both counts follow checks.
TEST_F(UpdaterModelTest, AnEqualOrOlderVersionIsTheNewestVersion) {
  useFeed(feed.url());
  auto model = create();
  int checks = 0;
  for (const char* offered : {"0.1.0", "0.1", "0.0.9"}) {
    SCOPED_TRACE(offered);
    feed.answer(feedOffering(offered));
    checkAndWait(model);
    ++checks;
    EXPECT_EQ(feed.requests(), checks);
    EXPECT_TRUE(presenter->updates().empty());
    EXPECT_EQ(presenter->newest().size(), static_cast<std::size_t>(checks));
  }
  // The last feed offered 0.0.9, but the user is told the running version, not the offered one.
  EXPECT_EQ(presenter->newest().back(), "0.1.0");
}

TEST_F(UpdaterModelTest, AScheduledCheckWaitsUntilSharingStops) {
  feed.answer(feedOffering("0.2.0"));
  useFeed(feed.url());
  auto model = create();
  sharing = true;
  main->sync([&] {
    const auto refused = model->mayPerform(*model->controller(), Updater::kScheduledCheck);
    // The error may only be read when the result holds one, so this has to stop the block if the
    // check was allowed.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (UpdaterError{"com.kelvaro.vantorel.updater", 1,
                                             "Update check deferred while sharing"}));
  });
  checkAndWait(model, /*scheduled=*/true);
  EXPECT_TRUE(
      logs.contains("updater", LogLevel::info, "scheduled update check deferred: sharing is on"));
  EXPECT_TRUE(logs.contains("updater", LogLevel::info,
                            "update check not performed: Update check deferred while sharing "
                            "(com.kelvaro.vantorel.updater, code 1)"));
  // The deferral comes before any fetch: the feed sees no request and the user sees nothing.
  EXPECT_EQ(feed.requests(), 0);
  EXPECT_EQ(presenter->shown(), 0u);

  // The same model is used again, so a deferred check must not block later ones: once sharing is
  // off, the next scheduled check goes through.
  sharing = false;
  checkAndWait(model, /*scheduled=*/true);
  EXPECT_EQ(feed.requests(), 1);
  EXPECT_EQ(presenter->updates().size(), 1u);
}

TEST_F(UpdaterModelTest, ChecksTheUserStartsRunWhileSharing) {
  feed.answer(feedOffering("0.1.0"));
  useFeed(feed.url());
  auto model = create();
  sharing = true;
  main->sync([&] {
    // Permission is refused for the scheduled kind alone. Other values, even -1, are let through
    // while sharing.
    for (std::int64_t kind : {0, 2, 3, -1}) {
      SCOPED_TRACE(kind);
      EXPECT_TRUE(model->mayPerform(*model->controller(), kind));
    }
  });
  checkAndWait(model);
  EXPECT_EQ(presenter->newest().size(), 1u);
}

// With neither a preference nor a built-in address, the feed is nullopt rather than an empty
// string, and checking stays disabled.
TEST_F(UpdaterModelTest, WithoutAnyFeedNothingCanBeChecked) {
  auto model = create();
  EXPECT_TRUE(logs.contains("updater", LogLevel::info, "feed: none"));
  main->sync([&] {
    EXPECT_EQ(model->feedURLString(*model->controller()), std::nullopt);
    EXPECT_FALSE(model->canCheckForUpdates());
  });
}

// Without an override the built-in address is used. It is logged at info level, whereas an
// override is logged as a notice.
TEST_F(UpdaterModelTest, TheBuiltInFeedIsLoggedAndChecked) {
  feed.answer(feedOffering("1.0"));
  auto model = create(feed.url());
  EXPECT_TRUE(logs.contains("updater", LogLevel::info, "feed: " + feed.url()));
  checkAndWait(model);
  EXPECT_EQ(presenter->updates().size(), 1u);
}

TEST_F(UpdaterModelTest, CanCheckIsFalseWhileACheckRuns) {
  // The feed never answers, so the check lasts until the 0.5 s timeout, which leaves it running
  // long enough to be seen and still ends it.
  feed.silence();
  useFeed(feed.url());
  auto model = create({}, /*timeout=*/0.5);
  std::vector<bool> seen;
  main->sync([&] {
    model->changes().addObserver([&](std::string_view field) {
      if (field == "canCheckForUpdates") seen.push_back(model->canCheckForUpdates());
    });
  });
  checkAndWait(model);
  // The exact list also rules out repeated notices: one change to false at the start and one back
  // to true at the end.
  main->sync([&] { EXPECT_EQ(seen, (std::vector<bool>{false, true})); });
}

TEST_F(UpdaterModelTest, FailedChecksAreLoggedAndTheUpdaterCarriesOn) {
  // The blocker supplies a port number and then gives the port up, so the address is well formed
  // but nothing should be listening there.
  testing::PortBlocker closed;
  const std::string unreachable = "http://127.0.0.1:" + closed.portText() + "/feed.json";
  closed.release();
  struct Case {
    const char* name;
    std::function<void(FeedServer&)> serve;
    std::string url;  // empty: the test's feed
    std::string description;
  };
  // The 1 MiB body is 1,048,576 spaces followed by a good feed. Leading spaces are valid JSON, so
  // only the limit of 65536 bytes can make it fail. The redirect to example.org shows that the
  // https rule holds for the target of a redirect too, not just for the first address; the test's
  // own http feed passes because it is on this machine.
  const Case kCases[] = {
      {"unreachable", [](FeedServer&) {}, unreachable, "update feed could not be fetched: "},
      {"1 MiB",
       [](FeedServer& f) { f.answer(std::string(1 << 20, ' ') + feedOffering("9")); },
       {},
       "update feed is larger than 65536 bytes"},
      {"not JSON",
       [](FeedServer& f) { f.answer("<html>no feed here</html>"); },
       {},
       "update feed is not valid JSON: not a JSON document"},
      {"HTTP 404", [](FeedServer& f) { f.answer("{}", 404); }, {}, "update feed answered HTTP 404"},
      {"never answers",
       [](FeedServer& f) { f.silence(); },
       {},
       "update feed did not answer within 0.5 s"},
      {"redirected in a loop",
       [](FeedServer& f) { f.redirect(f.url()); },
       {},
       "update feed could not be fetched: too many redirects"},
      {"redirected to plain http elsewhere",
       [](FeedServer& f) { f.redirect("http://example.org/feed.json"); },
       {},
       "update feed address must be https (http only on this machine): "
       "http://example.org/feed.json"},
      {"plain http elsewhere", [](FeedServer&) {}, "http://example.org/feed.json",
       "update feed address must be https (http only on this machine): "
       "http://example.org/feed.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, so an answer, silence or redirect set by one case cannot
    // affect the next.
    FeedServer server;
    c.serve(server);
    useFeed(c.url.empty() ? server.url() : c.url);
    for (bool scheduled : {false, true}) {
      SCOPED_TRACE(scheduled ? "scheduled" : "user-initiated");
      // Replaced before create(), which hands the current presenter to the model. The scheduled
      // round would otherwise still see the failure shown in the user's round.
      presenter = std::make_shared<RecordingUpdatePresenter>();
      // Without this, the failure line of the previous round could be taken for the result of this
      // one.
      logs.sink().clear();
      auto model = create({}, /*timeout=*/0.5);
      checkAndWait(model, scheduled);
      const std::vector<std::string> lines = logs.sink().messages("updater");
      ASSERT_FALSE(lines.empty());
      // Only the beginning is compared, because a description such as "could not be fetched: " is
      // followed by a reason that depends on the system.
      EXPECT_TRUE(lines.back().starts_with("update check failed: " + c.description))
          << lines.back();
      // Both kinds of check log the failure, but only one the user started shows it.
      if (scheduled) {
        EXPECT_EQ(presenter->shown(), 0u);
      } else {
        ASSERT_EQ(presenter->failures().size(), 1u);
        EXPECT_TRUE(presenter->failures()[0].starts_with(c.description))
            << presenter->failures()[0];
      }
      // A failure must not leave the updater busy, so another check is possible straight away.
      EXPECT_TRUE(canCheck(model));
    }
  }
}

}  // namespace
}  // namespace vantorel
