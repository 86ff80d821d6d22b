// The menu's controller on a coordinator built from fakes: what the front ends are given, and
// what the chosen entries do to the coordinator and the desktop shell.
#include <gtest/gtest.h>

#include <thread>

#include "Vantorel/MenuController.h"
#include "tests/Vantorel/AppModelFixture.h"
#include "tests/support/FeedServer.h"

namespace vantorel {
namespace {

using ActionKind = MenuModel::Action::Kind;
namespace fs = std::filesystem;

class MenuControllerTest : public testing::AppModelFixture {
 protected:
  void SetUp() override {
    model = create();
    // The first listing (of nothing) has ended, and uploads go to a folder of the test's own.
    ASSERT_TRUE(eventually([&] { return model->permissionHint().has_value(); }));
    onMain([&] {
      model->useUploadFolder(folder.path() / "Uploads");
      controller = std::make_unique<MenuController>(*model, [this] { ++quits; });
      controller->addPresenter([this](const MenuModel::Menu& menu) { menus.push_back(menu); });
    });
  }
  void TearDown() override {
    onMain([&] { controller.reset(); });
  }

  void perform(ActionKind kind, std::string argument = {}) {
    onMain([&] { controller->perform({kind, std::move(argument)}); });
  }

  const MenuModel::Entry& entry(std::string_view key) {
    for (const MenuModel::Entry& e : menus.back().entries) {
      if (e.key == key) return e;
    }
    throw std::runtime_error("no entry " + std::string(key));
  }

  std::shared_ptr<AppModel> model;
  std::unique_ptr<MenuController> controller;
  std::vector<MenuModel::Menu> menus;  // main queue
  int quits = 0;                       // main queue
};

TEST_F(MenuControllerTest, PresentsTheMenuAtOnceAndAgainOnlyWhenItChanges) {
  onMain([&] {
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus.back(), MenuModel::build(MenuController::snapshot(*model)));
    model->toggleUploads();
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_TRUE(entry("uploads").checked);
    // The per-participant switch is in a submenu: a change there is a new menu too.
    model->toggleUploadPerParticipant();
    ASSERT_EQ(menus.size(), 3u);
    EXPECT_EQ(menus.back(), MenuModel::build(MenuController::snapshot(*model)));
  });
}

TEST_F(MenuControllerTest, ActionsReachTheCoordinatorAndTheShell) {
  perform(ActionKind::copy, "http://vantorel.local/");
  EXPECT_EQ(shell->copied(), std::vector<std::string>{"http://vantorel.local/"});

  perform(ActionKind::selectSource, "window-7");
  onMain([&] { EXPECT_EQ(model->selectedID(), "window-7"); });

  perform(ActionKind::toggleUploads);
  onMain([&] { EXPECT_TRUE(model->uploadsEnabled()); });
  perform(ActionKind::toggleUploadPerParticipant);
  onMain([&] { EXPECT_TRUE(model->uploadPerParticipant()); });
  EXPECT_EQ(preferences->boolean("uploadPerParticipant"), true);

  // No server address yet: help opens nothing.
  perform(ActionKind::openHelp);
  EXPECT_TRUE(shell->opened().empty());

  perform(ActionKind::quit);
  onMain([&] { EXPECT_EQ(quits, 1); });
}

// With an update feed in the preferences, "Check for Updates…" follows the update scheduler and
// starts a check the user sees the answer of.
class MenuControllerUpdatesTest : public MenuControllerTest {
 protected:
  void SetUp() override {
    feed.answer(R"({"version": "99.0", "url": "https://example.org/vantorel"})");
    preferences->setString("VantorelFeedURL", feed.url());
    MenuControllerTest::SetUp();
  }
  testing::FeedServer feed;
};

TEST_F(MenuControllerUpdatesTest, CheckForUpdatesFollowsTheSchedulerAndStartsAUserCheck) {
  ASSERT_TRUE(eventually([&] { return entry("checkForUpdates").enabled; }));
  perform(ActionKind::checkForUpdates);
  ASSERT_TRUE(eventually([&] { return !updatePresenter->updates().empty(); }));
  EXPECT_EQ(feed.requests(), 1);
  EXPECT_EQ(updatePresenter->updates()[0].version, "99.0");
  EXPECT_TRUE(eventually([&] { return entry("checkForUpdates").enabled; }));
}

TEST_F(MenuControllerTest, ChosenFolderIsAppliedOnTheMainQueueAndCancelChangesNothing) {
  fs::path start;
  onMain([&] { start = model->uploadFolder(); });
  perform(ActionKind::chooseUploadFolder);
  EXPECT_EQ(shell->chooserStarts(), std::vector<fs::path>{start});

  ASSERT_TRUE(shell->answerChooser(std::nullopt));
  onMain([&] { EXPECT_EQ(model->uploadFolder(), start); });
  EXPECT_EQ(preferences->string("uploadFolder"), start.string());

  perform(ActionKind::chooseUploadFolder);
  const fs::path chosen = folder.path() / "Chosen";
  std::thread user([&] { ASSERT_TRUE(shell->answerChooser(chosen)); });
  user.join();
  ASSERT_TRUE(eventually([&] { return model->uploadFolder() == chosen; }));
  EXPECT_EQ(preferences->string("uploadFolder"), chosen.string());
  onMain([&] { EXPECT_EQ(entry("uploadFolder").children.front().label, chosen.string()); });
}

TEST_F(MenuControllerTest, ShowInFilesCreatesTheFolderFirst) {
  const fs::path target = folder.path() / "Uploads" / "2025-03-14";
  onMain([&] { model->useUploadFolder(target); });
  fs::remove_all(target);
  perform(ActionKind::revealUploadFolder);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(shell->shown(), std::vector<fs::path>{target});
}

}  // namespace
}  // namespace vantorel
