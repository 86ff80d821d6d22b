/*
 * Checks how the model starts from configuration files and preferences, how changes to its fields
 * reach observers, and how the headless printer turns those changes into lines. Files and
 * preferences are written before create(), because the model reads them at its start, and its
 * state is then looked at inside onMain(). The registry test stands alone and shows the rule the
 * printer depends on: a field set to the value it already has tells nobody.
 */
#include <gtest/gtest.h>

#include "Vantorel/AppModel.h"
#include "Vantorel/HeadlessPrinter.h"
#include "tests/Vantorel/AppModelFixture.h"

namespace vantorel {
namespace {

using testing::FakePreferences;
using testing::writeAt;
namespace fs = std::filesystem;

using AppModelTest = testing::AppModelFixture;

TEST_F(AppModelTest, StartsFromDefaultsWithoutAnyFile) {
  auto model = create();
  onMain([&] {
    EXPECT_EQ(model->config(), VantorelConfig{});
    EXPECT_TRUE(model->sources().empty());
    EXPECT_FALSE(model->selectedID().has_value());
    EXPECT_FALSE(model->isSharing());
    EXPECT_EQ(model->motionFPS(), 8);
    EXPECT_EQ(model->boundPort(), 80);
    EXPECT_FALSE(model->serverURL().has_value());
    EXPECT_FALSE(model->uploadsEnabled());
    EXPECT_FALSE(model->uploadPerParticipant());
    // The date in the folder name comes from the fixture's clock, so it doesn't depend on the day
    // of the run.
    EXPECT_EQ(model->uploadFolder(), fs::path("/home/ann/Pictures/Vantorel Uploads/2025-03-14"));
    EXPECT_EQ(model->sharingFlag()->read(), SharingFlag::State{});
    EXPECT_EQ(model->broadcaster()->viewerCount(), 0);
  });
  // Having no configuration file is normal and must not be logged as an error.
  EXPECT_TRUE(logs.sink().messages("app").empty());
}

TEST_F(AppModelTest, UploadPreferencesAreReadAtStart) {
  struct Case {
    std::optional<std::string> folder;
    std::optional<bool> perParticipant;
    fs::path expectedFolder;
    bool expectedPerParticipant;
  };
  const fs::path dated = "/home/ann/Pictures/Vantorel Uploads/2025-03-14";
  const Case cases[] = {
      {"/srv/uploads", true, "/srv/uploads", true},
      {"", false, dated, false},
      {std::nullopt, std::nullopt, dated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.value_or("(absent)"));
    // A new object for each case, so that a value from the case before can't stand in for an
    // absent one.
    preferences = std::make_shared<FakePreferences>();
    if (c.folder) preferences->setString("uploadFolder", *c.folder);
    if (c.perParticipant) preferences->setBoolean("uploadPerParticipant", *c.perParticipant);
    auto model = create();
    onMain([&] {
      EXPECT_EQ(model->uploadFolder(), c.expectedFolder);
      EXPECT_EQ(model->uploadPerParticipant(), c.expectedPerParticipant);
    });
  }
}

TEST_F(AppModelTest, ConfigurationErrorsAreLoggedWithTheMatchingFormat) {
  // The messages name the full path, so the expected texts are built from the path the fixture
  // hands to the model.
  const std::string path = environment().configPath.string();
  struct Case {
    const char* contents;
    std::string expected;
  };
  // The host name is lowercased before it is checked, so "My.Studio" is reported as "my.studio"
  // and refused for its dot. "#12345" has five digits where six are needed. "[]" parses, but it
  // isn't an object.
  const Case cases[] = {
      {R"({"hostname": "My.Studio"})",
       "config at " + path +
           ": hostname \"my.studio\" must be 1-63 letters, digits, or hyphens (no dots); using "
           "\"vantorel\""},
      {R"({"brand": {"color": "#12345"}})",
       "config at " + path + ": brand.color \"#12345\" must be #rrggbb; ignoring it"},
      {"[]", "config at " + path + " ignored: config.json is valid JSON but not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    logs.sink().clear();
    writeAt(folder, "config/Vantorel/config.json", c.contents);
    auto model = create();
    // Comparing the whole list also shows that each mistake is logged once and brings no second
    // message.
    EXPECT_EQ(logs.sink().messages("app"), std::vector<std::string>{c.expected});
    EXPECT_TRUE(logs.contains("app", LogLevel::error, c.expected));
  }

  logs.sink().clear();
  writeAt(folder, "config/Vantorel/config.json", "not json");
  auto model = create();
  const auto messages = logs.sink().messages("app");
  ASSERT_EQ(messages.size(), 1u);
  // Only the start is compared, since the rest is the parser's own wording. rfind() with position
  // 0 returns 0 just when the text begins with the prefix.
  EXPECT_EQ(messages[0].rfind("config at " + path + " ignored: config.json is not valid JSON", 0),
            0u)
      << messages[0];
  onMain([&] { EXPECT_EQ(model->config(), VantorelConfig{}); });
}

TEST_F(AppModelTest, ProfileSettingsReachTheRecord) {
  // The two files set different keys, and the record must hold the settings of both.
  writeAt(folder, "Profile/config.json", R"({"hostname": "Booth", "port": 8080})");
  writeAt(folder, "config/Vantorel/config.json", R"({"fps": 30})");
  auto model = create();
  onMain([&] {
    EXPECT_EQ(model->config().hostname, "booth");
    EXPECT_EQ(model->config().port, 8080);
    EXPECT_EQ(model->config().fps, 30);
  });
}

TEST(ChangeRegistryTest, ObserversHearOnlyActualChanges) {
  ChangeRegistry registry;
  std::vector<std::string> heard;
  const auto token =
      registry.addObserver([&](std::string_view field) { heard.emplace_back(field); });
  Observed<std::optional<std::string>> url(registry, "serverURL");
  Observed<double> mbps(registry, "measuredMbps", 0.0);

  // The optional starts out empty, so setting it to nothing is no change.
  EXPECT_FALSE(url.set(std::nullopt));
  EXPECT_TRUE(url.set("http://a/"));
  EXPECT_FALSE(url.set("http://a/"));
  EXPECT_FALSE(mbps.set(0.0));
  EXPECT_TRUE(mbps.set(9.9));
  EXPECT_TRUE(url.set(std::nullopt));
  // One entry for each set() that returned true, in the order of the calls.
  EXPECT_EQ(heard, (std::vector<std::string>{"serverURL", "measuredMbps", "serverURL"}));

  // An observer that removes itself while being told is not called again.
  ChangeRegistry::Token second = 0;
  int secondCalls = 0;
  // The observer captures `second` by reference. It is first called after addObserver() has
  // returned, so by then the variable holds its own token.
  second = registry.addObserver([&](std::string_view) {
    ++secondCalls;
    registry.removeObserver(second);
  });
  registry.removeObserver(token);
  mbps.set(1.0);
  mbps.set(2.0);
  // The first change calls the observer, which removes itself; the second change finds it gone.
  EXPECT_EQ(secondCalls, 1);
  EXPECT_EQ(heard.size(), 3u);
}

TEST_F(AppModelTest, HeadlessPrinterPrintsTheMenuLinesOnChange) {
  auto model = create();
  // The fake lists nothing, so the first listing ends with the permission text.
  ASSERT_TRUE(eventually([&] { return model->permissionHint().has_value(); }));
  // Declared before the printer, so it outlives the printer that writes into it.
  std::vector<std::string> printed;
  std::unique_ptr<HeadlessPrinter> printer;
  onMain([&] {
    printer = std::make_unique<HeadlessPrinter>(
        *model, [&](const std::string& line) { printed.push_back(line); });
  });
  // The printer writes the current lines while it is being constructed, without waiting for a
  // change.
  EXPECT_EQ(printed, (std::vector<std::string>{"Not sharing", "Starting server\u2026",
                                               *model->permissionHint()}));
  // A notification that changes no line prints nothing; a changed line prints only itself.
  onMain([&] { model->changes().notify("viewerCount"); });
  EXPECT_EQ(printed.size(), 3u);
  service->setContent({{CaptureDisplay{1, Rect{0, 0, 1440, 900}, true}}, {}, {}});
  onMain([&] { model->refreshSources(); });
  ASSERT_TRUE(eventually([&] { return !model->permissionHint().has_value(); }));
  EXPECT_EQ(printed.size(), 3u) << "a line that disappears prints nothing";
  // The printer is destroyed on the main queue, where it was also created and where changes are
  // told.
  onMain([&] { printer.reset(); });
}

}  // namespace
}  // namespace vantorel
