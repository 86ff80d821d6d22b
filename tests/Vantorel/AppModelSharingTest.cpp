/*
 * Puts the model through listing, starting, switching and ending a share against a fake capture
 * service, and checks what the user would see at each step. A typical test gives the fake its
 * content, creates the model, acts on it inside onMain() and then polls with eventually(), because
 * listings and stream starts are answered later. What the model shows at once is checked inside
 * the same onMain() block as the action. The fake's event log proves the order of the engine
 * calls, and drainService() lets queued completions run before that log is compared as a whole.
 * The last test needs no model and checks only the rate calculation.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>

#include "tests/Vantorel/AppModelFixture.h"

namespace vantorel {
namespace {

using testing::FakeCaptureService;
using Code = CaptureServiceError::Code;

// Displays made here have the origin as their corner, so only the id and the size tell two of them
// apart.
CaptureDisplay display(std::uint32_t id, double width, double height, bool isMain = false) {
  CaptureDisplay display;
  display.displayID = id;
  display.frame = Rect{0, 0, width, height};
  display.isMain = isMain;
  return display;
}

CaptureWindow window(std::uint32_t id, std::string title, std::int32_t pid, std::string app) {
  CaptureWindow window;
  window.windowID = id;
  window.title = std::move(title);
  window.frame = Rect{10, 10, 800, 600};
  window.owningApplication = CaptureApplication{pid, std::move(app), "org.example.editor"};
  return window;
}

constexpr const char* kNothingToShareText =
    "Vantorel can't see a screen: the desktop offers nothing to share.";

class AppModelSharingTest : public testing::AppModelFixture {
 protected:
  // Two displays and one window of an editor.
  static ShareableContent studio() {
    ShareableContent content;
    content.displays = {display(1, 1440, 900, true), display(2, 1920, 1080)};
    content.windows = {window(77, "notes.txt", 4242, "Editor")};
    // window() has just set the owner, so there is a value to dereference.
    content.applications = {*content.windows[0].owningApplication};
    return content;
  }

  // Creates the model and waits for its first listing.
  std::shared_ptr<AppModel> createListed() {
    auto model = create();
    // A listing that finds nothing or fails leaves the sources empty but sets the hint, so the
    // wait ends either way. EXPECT_TRUE is needed because an ASSERT can't be used in a function
    // that returns a value.
    EXPECT_TRUE(eventually([&] { return !model->sources().empty() || model->permissionHint(); }));
    return model;
  }

  // `nth` counts down only on sources of the wanted kind, since the right side of && is skipped
  // for others. With nth = 1 and two displays, the first lowers it to 0 and the second is
  // returned. Too few matches give an empty id.
  std::string idOf(const AppModel& model, CaptureSource::Kind kind, int nth = 0) {
    for (const auto& source : model.sources()) {
      if (source.kind == kind && nth-- == 0) return source.id;
    }
    return "";
  }

  // A failed ASSERT here leaves only this helper; the calling test carries on.
  void startAndWait(AppModel& model) {
    onMain([&] { model.startSharing(); });
    ASSERT_TRUE(eventually([&] { return model.isSharing(); }));
  }

  // Position of `event` in the fake's log, or -1.
  long position(const std::string& event) {
    // Both iterators must come from one container, so the log is held in a local instead of being
    // asked for twice.
    const auto events = service->events();
    const auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? -1 : it - events.begin();
  }

  bool waitForEvent(const std::string& event) {
    return testing::AppModelFixture::eventually([&] { return position(event) >= 0; });
  }

  // Returns once every completion the fake has queued so far has run.
  void drainService() {
    // The empty block waits behind what is already queued. Work queued after this call is not
    // covered.
    service->queue().sync([] {});
  }
};

// Three listings in turn: displays and a window, a window alone, and nothing at all.
TEST_F(AppModelSharingTest, FirstListingSelectsTheFirstDisplayElseTheFirstSource) {
  service->setContent(studio());
  auto model = createListed();
  onMain([&] {
    EXPECT_EQ(model->selectedID(), CaptureSource::displayID(1));
    EXPECT_FALSE(model->permissionHint().has_value());
    EXPECT_EQ(model->statusLine(), "Not sharing");
    EXPECT_FALSE(model->streamLine().has_value());
  });

  ShareableContent windowsOnly = studio();
  windowsOnly.displays.clear();
  windowsOnly.applications.clear();
  service->setContent(windowsOnly);
  // The selection has to be cleared before the relisting. With display 1 still selected, the wait
  // below would be satisfied at once, before the new listing had arrived.
  onMain([&] { model->setSelectedID(std::nullopt); });
  onMain([&] { model->refreshSources(); });
  ASSERT_TRUE(eventually([&] { return model->selectedID().has_value(); }));
  onMain([&] { EXPECT_EQ(model->selectedID(), model->sources().front().id); });

  // A listing that succeeds but is empty drops the selection, unlike one that fails, which keeps
  // it.
  service->setContent({});
  onMain([&] { model->refreshSources(); });
  ASSERT_TRUE(eventually([&] { return model->sources().empty(); }));
  onMain([&] {
    EXPECT_EQ(model->permissionHint(), kNothingToShareText);
    EXPECT_FALSE(model->selectedID().has_value());
  });
}

// The selection survives a failure, so display 1 is still chosen when the desktop can be read
// again.
TEST_F(AppModelSharingTest, ListingFailureEmptiesSourcesButKeepsTheSelection) {
  service->setContent(studio());
  auto model = createListed();
  const std::string refused =
      "Vantorel can't open the display :99: Authorization required, but no authorization "
      "protocol specified.";
  service->failListing(CaptureServiceError{Code::noDisplay, refused});
  onMain([&] { model->refreshSources(); });
  ASSERT_TRUE(eventually([&] { return model->sources().empty(); }));
  onMain([&] {
    EXPECT_EQ(model->selectedID(), CaptureSource::displayID(1));
    EXPECT_EQ(model->permissionHint(), refused);
    EXPECT_EQ(model->statusLine(), "Not sharing");
    model->startSharing();  // nothing listed matches: does nothing
  });
  // Whatever the call had queued on the fake has run after this, so a missing "make 1" means that
  // no stream was made.
  drainService();
  EXPECT_EQ(position("make 1"), -1);

  // The next good listing clears the hint again.
  service->failListing(std::nullopt);
  onMain([&] { model->refreshSources(); });
  ASSERT_TRUE(eventually([&] { return !model->sources().empty(); }));
  onMain([&] { EXPECT_FALSE(model->permissionHint().has_value()); });
}

TEST_F(AppModelSharingTest, SharingStartsOnlyOnceTheEngineRuns) {
  service->setContent(studio());
  auto model = createListed();
  startAndWait(*model);
  // Display 1 is both the first source and the one selected by the first listing, so front() gives
  // the title being shared. The 8 fps is the default rate.
  onMain([&] {
    EXPECT_FALSE(model->isStartingShare());
    const std::string title = model->sources().front().title;
    EXPECT_EQ(model->sharingFlag()->read(), (SharingFlag::State{true, title}));
    EXPECT_EQ(model->statusLine(), "Sharing " + title + " \u00b7 0 viewers");
    EXPECT_EQ(model->streamLine(), "Wi-Fi \u00b7 8 fps \u00b7 0 viewers \u00b7 0 Mbps");
    model->stopSharing();
    // Shown at once, before the engine has stopped.
    EXPECT_FALSE(model->isSharing());
    EXPECT_EQ(model->sharingFlag()->read(), SharingFlag::State{});
  });
  // The engine's own stop comes later than the change on screen, so it is awaited outside the main
  // block.
  EXPECT_TRUE(waitForEvent("stop 1"));
}

TEST_F(AppModelSharingTest, ASourceTheDesktopChoseIsNamedAsTheDesktopTellsOnceSharing) {
  ShareableContent content;
  // This entry has no real id or size, because the user picks the screen only when sharing starts.
  // Until then the placeholder title stands for it.
  content.displays = {display(0, 0, 0, true)};
  content.displays[0].chosenAtStartTitle = "Screen (chosen when sharing starts)";
  service->setContent(content);
  service->setSharedTitle("Screen 1920\u00d71080");
  auto model = createListed();
  startAndWait(*model);
  onMain([&] {
    EXPECT_EQ(model->statusLine(), "Sharing Screen 1920\u00d71080 \u00b7 0 viewers");
    EXPECT_EQ(model->sharingFlag()->read(), (SharingFlag::State{true, "Screen 1920\u00d71080"}));
    model->stopSharing();
  });
  EXPECT_TRUE(waitForEvent("stop 1"));
  // A desktop that tells nothing: the listed title stays.
  service->setSharedTitle(std::nullopt);
  // The title told for the first share must not linger: with nothing told this time, the line
  // falls back to the listed placeholder.
  startAndWait(*model);
  onMain([&] {
    EXPECT_EQ(model->statusLine(), "Sharing Screen (chosen when sharing starts) \u00b7 0 viewers");
  });
}

TEST_F(AppModelSharingTest, TheUpdateSchedulerDefersScheduledChecksWhileSharing) {
  service->setContent(studio());
  auto model = createListed();
  // The answer leaves the main queue through `allowed`. If the updater is missing, the ASSERT ends
  // only the inner block and the answer stays false.
  const auto scheduledCheckAllowed = [&] {
    bool allowed = false;
    onMain([&] {
      ASSERT_TRUE(model->updater());
      allowed = model->updater()
                    ->mayPerform(*model->updater()->controller(), Updater::kScheduledCheck)
                    .has_value();
    });
    return allowed;
  };
  EXPECT_TRUE(scheduledCheckAllowed());
  startAndWait(*model);
  EXPECT_FALSE(scheduledCheckAllowed());
  onMain([&] { model->stopSharing(); });
  // No wait is needed after stopSharing(), since the model counts as not sharing from that moment.
  EXPECT_TRUE(scheduledCheckAllowed());
}

TEST_F(AppModelSharingTest, FailedStartShowsTheReasonAndLeavesTheFlagAlone) {
  service->setContent(studio());
  auto model = createListed();
  service->failStart(CaptureServiceError{Code::sourceGone, "The display was unplugged."});
  onMain([&] { model->startSharing(); });
  // The wait is for the error, because isSharing() is false both before and after a failed start
  // and so can't tell when the attempt is over.
  ASSERT_TRUE(eventually([&] { return model->captureError().has_value(); }));
  onMain([&] {
    EXPECT_EQ(model->captureError(), "The display was unplugged.");
    EXPECT_FALSE(model->isSharing());
    EXPECT_EQ(model->sharingFlag()->read(), SharingFlag::State{});
    // Without a selection nothing happens, and the error stays.
    model->setSelectedID(std::nullopt);
    model->startSharing();
    EXPECT_EQ(model->captureError(), "The display was unplugged.");
  });
}

// A switch while sharing is a full restart: the old stream is stopped before the new one is made.
TEST_F(AppModelSharingTest, SwitchingSourceStopsThenStartsInOrder) {
  service->setContent(studio());
  auto model = createListed();
  startAndWait(*model);
  std::string second;
  onMain([&] {
    second = idOf(*model, CaptureSource::Kind::display, 1);
    model->setSelectedID(model->selectedID());  // the same value does nothing
    model->setSelectedID(second);
    // Shown at once, before the engine has done anything.
    EXPECT_FALSE(model->isSharing());
    EXPECT_EQ(model->sharingFlag()->read(), SharingFlag::State{});
  });
  ASSERT_TRUE(eventually([&] { return model->isSharing(); }));
  drainService();
  // "stop 1" has to stand before "make 2". Comparing the whole log also catches a needless restart
  // from setting the same value, which would add entries.
  EXPECT_EQ(service->events(),
            (std::vector<std::string>{"list", "make 1", "start 1", "stop 1", "make 2", "start 2"}));
  const auto made = service->madeStreams();
  // The ASSERT guards made[1] below, which would be out of range if the switch had made no second
  // stream.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].filter.display.displayID, 2u);
  onMain([&] {
    EXPECT_EQ(model->sharingFlag()->read().source, model->sources()[1].title);
    EXPECT_EQ(model->selectedID(), second);
  });
}

// A real (tiny) JPEG: the history reads each screen's size from its header.
Frame smallJPEG() {
  // 8 x 8 pixels of 3 bytes each, 192 bytes in all, with every byte 100.
  std::vector<unsigned char> grey(8 * 8 * 3, 100);
  tjhandle handle = tjInitCompress();
  // A null buffer and a size of 0 make tjCompress2 allocate the output itself, which is why tjFree
  // has to release it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The pitch of 0 means tightly packed rows, here 8 * 3 = 24 bytes each.
  tjCompress2(handle, grey.data(), 8, 0, 8, TJPF_RGB, &out, &size, TJSAMP_444, 50, 0);
  // The bytes are copied out before tjFree releases the buffer they came from.
  auto jpeg = std::make_shared<const Bytes>(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

TEST_F(AppModelSharingTest, KeptScreensOutliveASourceSwitchButNotTheEndOfSharing) {
  service->setContent(studio());
  auto model = createListed();
  startAndWait(*model);
  const auto& history = model->screenHistory();
  history->keep(smallJPEG(), 1.0, std::chrono::system_clock::now());
  onMain([&] { model->setSelectedID(idOf(*model, CaptureSource::Kind::display, 1)); });
  // Switching makes isSharing() false at once, so this waits for the second stream and doesn't see
  // the first.
  ASSERT_TRUE(eventually([&] { return model->isSharing(); }));
  EXPECT_EQ(history->screens().size(), 1u) << "the same talk on another source";

  onMain([&] { model->stopSharing(); });
  EXPECT_TRUE(history->screens().empty());

  // The second round ends through the stream itself, not through stopSharing(); both ways must
  // empty the history.
  startAndWait(*model);
  history->keep(smallJPEG(), 1.0, std::chrono::system_clock::now());
  ASSERT_TRUE(service->lastStream()->stopBySelf(CaptureServiceError{Code::sourceGone, "gone"}));
  ASSERT_TRUE(eventually([&] { return !model->isSharing(); }));
  EXPECT_TRUE(history->screens().empty());
}

TEST_F(AppModelSharingTest, LookBackIsOnUntilTurnedOffAndTheChoiceIsKept) {
  auto model = create();
  onMain([&] {
    EXPECT_TRUE(model->lookBack());
    EXPECT_TRUE(model->screenHistory()->isEnabled());
    // Screens can be kept here although nothing is shared, so the test needs no listing and no
    // stream.
    model->screenHistory()->keep(smallJPEG(), 1.0, std::chrono::system_clock::now());
    model->forgetEarlierScreens();
    EXPECT_TRUE(model->screenHistory()->screens().empty());
    model->toggleLookBack();
    EXPECT_FALSE(model->lookBack());
    EXPECT_FALSE(model->screenHistory()->isEnabled());
  });
  // The choice is read back from the preferences object, which is also what carries it to the
  // second model below.
  EXPECT_EQ(preferences->boolean("lookBack"), false);

  auto again = create();  // the next launch reads the choice
  onMain([&] { EXPECT_FALSE(again->screenHistory()->isEnabled()); });
}

TEST_F(AppModelSharingTest, StopRequestedBeforeTheStartFinishesWins) {
  service->setContent(studio());
  auto model = createListed();
  // Start and stop share one main block, so no answer to the start can be handled on the main
  // queue between them.
  onMain([&] {
    model->startSharing();
    // Until the start is answered the first line says so, and the main item cancels it.
    EXPECT_TRUE(model->isStartingShare());
    EXPECT_EQ(model->statusLine(), "Starting\u2026 (waiting for the desktop)");
    model->stopSharing();
    EXPECT_FALSE(model->isStartingShare());
    EXPECT_EQ(model->statusLine(), "Not sharing");
  });
  // The cancelled start still reaches the engine, and the stream it made has to be stopped.
  ASSERT_TRUE(waitForEvent("stop 1"));
  // After this a late "started" answer has had its chance, and it must not have turned sharing on.
  drainService();
  onMain([&] {
    EXPECT_FALSE(model->isSharing());
    EXPECT_EQ(model->sharingFlag()->read(), SharingFlag::State{});
  });
}

TEST_F(AppModelSharingTest, StreamEndingByItselfStopsSharingAndMovesTheSelection) {
  service->setContent(studio());
  auto model = createListed();
  // The window must be chosen first. Display 1 is the default, so without this the wait for it
  // below would prove nothing.
  onMain([&] { model->setSelectedID(idOf(*model, CaptureSource::Kind::window)); });
  startAndWait(*model);

  ShareableContent closed = studio();
  closed.windows.clear();
  closed.applications.clear();
  // The new content has to be in place before the stream ends, because the selection moves only
  // when a listing no longer holds the window.
  service->setContent(closed);
  ASSERT_TRUE(service->lastStream()->stopBySelf(
      CaptureServiceError{Code::sourceGone, "The window was closed."}));
  ASSERT_TRUE(eventually([&] { return model->selectedID() == CaptureSource::displayID(1); }));
  onMain([&] {
    EXPECT_FALSE(model->isSharing());
    // A stream that ends while sharing gets the "Sharing stopped: " prefix, while a failed start
    // shows the bare reason.
    EXPECT_EQ(model->captureError(), "Sharing stopped: The window was closed.");
    EXPECT_EQ(model->sharingFlag()->read(), SharingFlag::State{});
  });
  // The next start clears the error.
  startAndWait(*model);
  onMain([&] { EXPECT_FALSE(model->captureError().has_value()); });
}

TEST_F(AppModelSharingTest, TickMeasuresViewersAndPinnedRate) {
  // Set before the model is created, together with the configuration file, so that the model
  // starts with both.
  tickInterval = 0.02;
  service->setContent(studio());
  // A configured motionFps fixes the rate at 12 in place of the default 8.
  writeAt(folder, "config/Vantorel/config.json", R"({"motionFps": 12})");
  auto model = createListed();
  auto viewer = model->broadcaster()->subscribe([](const Frame&) {});
  startAndWait(*model);
  ASSERT_TRUE(eventually([&] { return model->motionFPS() == 12 && model->viewerCount() == 1; }));
  std::int64_t seen = 0;
  onMain([&] { seen = model->tickCount(); });
  // Five more ticks give a repeated log line the chance to appear; the count below shows that an
  // unchanged rate isn't logged again.
  ASSERT_TRUE(eventually([&] { return model->tickCount() >= seen + 5; }));
  onMain([&] {
    const std::string title = model->sources().front().title;
    EXPECT_EQ(model->statusLine(), "Sharing " + title + " \u00b7 1 viewer");
    EXPECT_EQ(model->streamLine(), "Wi-Fi \u00b7 12 fps \u00b7 1 viewer \u00b7 0 Mbps");
  });
  const auto lines = logs.sink().messages("app");
  // The first measurement may fall before or after the viewer subscribes, so the line may name 0
  // or 1 viewers. The two counts must add up to exactly one line.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "motion rate now 12 fps for 1 viewers on Wi-Fi") +
          std::count(lines.begin(), lines.end(), "motion rate now 12 fps for 0 viewers on Wi-Fi"),
      1);
  model->broadcaster()->unsubscribe(viewer);
}

TEST_F(AppModelSharingTest, TickRelistsEveryTenthTickOnlyWhileNotSharing) {
  tickInterval = 0.005;
  service->setContent(studio());
  auto model = createListed();
  const auto lists = [&] {
    const auto events = service->events();
    return std::count(events.begin(), events.end(), "list");
  };
  ASSERT_TRUE(eventually([&] { return model->tickCount() >= 25; }));
  onMain([&] {
    // The first listing at construction, then one every tenth tick; a tick that lists waits for
    // the listing, so the count is exact whenever the main queue is idle.
    EXPECT_EQ(lists(), 1 + model->tickCount() / 10);
    model->startSharing();
  });
  ASSERT_TRUE(eventually([&] { return model->isSharing(); }));
  std::int64_t before = 0;
  std::int64_t listed = 0;
  // Both numbers are taken in one main block, so no tick can fall between them.
  onMain([&] {
    before = model->tickCount();
    listed = lists();
  });
  // Any 25 ticks in a row include at least two multiples of ten, so relisting while sharing would
  // raise the count.
  ASSERT_TRUE(eventually([&] { return model->tickCount() >= before + 25; }));
  EXPECT_EQ(lists(), listed) << "no listing while sharing";
}

TEST(AppModelTickTest, MeasuredRateIsRoundedToOneDecimal) {
  struct Case {
    std::int64_t bytes;
    double mbps;
  };
  // The result is bytes * 8 / 1000000, rounded to one decimal: 1234567 bytes are 9.876536 megabits
  // and give 9.9. A negative count keeps its sign.
  constexpr Case cases[] = {
      {12000000, 96.0}, {1234567, 9.9}, {0, 0.0}, {62500, 0.5}, {-12000000, -96.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_DOUBLE_EQ(AppModel::megabitsPerSecond(c.bytes), c.mbps);
  }
}

}  // namespace
}  // namespace vantorel
