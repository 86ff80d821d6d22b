/*
 * Runs CaptureEngine against a fake capture service and a hand-set clock, then decodes the JPEG
 * frames that come out and checks their size and colour. A sample handed to a fake stream goes
 * through the engine's sample queue, is paced and encoded, and reaches the collector through a
 * real FrameBroadcaster. The clock moves only when a test sets it, but the settle timer ticks in
 * real time, so a test sets the time first and then waits for a frame or for ticks. Listing,
 * starting and stopping are asynchronous, and the fixture's helpers block until their callbacks
 * have run. Collected frames add up over a whole test, so expected widths name every frame so far.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/capture/CaptureEngine.h"
#include "tests/support/FakeCaptureService.h"
#include "tests/support/LogCapture.h"

namespace vantorel {
namespace {

using testing::FakeCaptureService;
using testing::FakeCaptureStream;
using testing::LogCapture;
using SourceKind = CaptureSource::Kind;
using namespace std::chrono_literals;

const CaptureServiceError kBoom{CaptureServiceError::Code::captureFailed, "boom"};

// centreBGR holds blue, green, red in that order, so index 2 is the red part.
struct JPEGInfo {
  int width = 0;
  int height = 0;
  std::array<int, 3> centreBGR{};
};

// The header is read first because the pixel buffer is sized from the width and height it gives.
// Output is BGRX, four bytes a pixel with no row padding, so the centre of a 64 x 48 frame is row
// 24, column 32, at byte (24 * 64 + 32) * 4 = 6272. JPEG is lossy, so tests compare the colour
// with thresholds, not for equality.
JPEGInfo inspect(const Frame& frame) {
  JPEGInfo info;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  tjDecompressHeader3(handle, frame->data(), frame->size(), &info.width, &info.height, &subsampling,
                      &colourspace);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(info.width) * info.height * 4);
  tjDecompress2(handle, frame->data(), frame->size(), pixels.data(), info.width, 0, info.height,
                TJPF_BGRX, 0);
  tjDestroy(handle);
  const std::size_t centre =
      (static_cast<std::size_t>(info.height / 2) * info.width + info.width / 2) * 4;
  info.centreBGR = {pixels[centre], pixels[centre + 1], pixels[centre + 2]};
  return info;
}

// Every frame the broadcaster hands out, for waiting on and looking at.
class FrameCollector {
 public:
  // The callback captures this, so the collector has to stay where it is for as long as the
  // broadcaster may publish to it.
  explicit FrameCollector(FrameBroadcaster& broadcaster) {
    id_ = broadcaster.subscribe([this](const Frame& frame) {
      // The lock is a unique_lock because the wait on the gate must release it. Otherwise setOpen
      // could never get in to open the gate, nor waitUntilBlocked to see the flag.
      std::unique_lock<std::mutex> hold(lock_);
      if (!open_) {
        blocked_ = true;
        changed_.notify_all();
        gate_.wait(hold, [this] { return open_; });
      }
      // A frame is stored only once the gate is open, so one that is still blocked does not show
      // up in frames() or satisfy waitFor.
      frames_.push_back(frame);
      changed_.notify_all();
    });
  }
  // Waits (up to a generous timeout) until at least `count` frames have arrived.
  bool waitFor(std::size_t count) {
    // The count is of all frames since the collector was made, not since this call. The timeout is
    // real time and has nothing to do with the test clock.
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 10s, [&] { return frames_.size() >= count; });
  }
  // Returns a copy taken under the lock, so a test can walk through it while further frames
  // arrive.
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
  }
  // While closed, the sink blocks (and so does the broadcaster's publish).
  void setOpen(bool open) {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = open;
    gate_.notify_all();
  }
  // blocked_ is never reset, so this says that a publish has run into the closed gate at some
  // time, not that one is waiting there now.
  bool waitUntilBlocked() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 10s, [&] { return blocked_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::condition_variable gate_;
  std::vector<Frame> frames_;
  bool open_ = true;
  bool blocked_ = false;
  FrameBroadcaster::SubscriptionId id_;
};

// The defaults give a window that qualifies for the listing, on layer 0 and 800 x 600. Tests
// override the frame or layer to get one that does not.
CaptureWindow window(std::uint32_t id, std::string title, std::optional<CaptureApplication> app,
                     Rect frame = {100, 100, 800, 600}, std::int64_t layer = 0) {
  return CaptureWindow{id, std::move(title), layer, frame, std::move(app), true};
}

const CaptureApplication kEditor{100, "Editor", "com.example.editor"};
const CaptureApplication kOwn{200, "Vantorel", "com.kelvaro.vantorel"};
const CaptureDisplay kMain{1, {0, 0, 1512, 982}, true};
const CaptureDisplay kSecond{2, {1512, 0, 1920, 1080}, false};

// Of the five windows only 10 and 11 pass the default listing: 12 belongs to the excluded
// application, 13 is a 30 high strip on layer 5, and 14 has no application. "Item 10" stands
// before "Item 9" so that a listing in plain content order would be noticed.
ShareableContent standardContent() {
  return ShareableContent{
      {kMain, kSecond},
      {window(10, "Item 10", kEditor), window(11, "Item 9", kEditor), window(12, "Settings", kOwn),
       window(13, "Panel", kEditor, {0, 0, 1512, 30}, 5), window(14, "Untitled", std::nullopt)},
      {kEditor, kOwn}};
}

class CaptureEngineTest : public ::testing::Test {
 protected:
  // The engine gets its time from the fixture's clock through a lambda that captures this, so no
  // decision based on that time depends on how fast the test runs.
  void SetUp() override {
    service->setContent(standardContent());
    engine = CaptureEngine::create(broadcaster, service, [this] { return now.load(); });
  }

  // A failed listing is recorded as a test failure and gives an empty list. Callers then use at(),
  // which throws on an empty list instead of reading past its end.
  std::vector<CaptureSource> list(std::optional<std::string> excluding = "com.kelvaro.vantorel") {
    auto result = listResult(std::move(excluding));
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::vector<CaptureSource>{});
  }
  Result<std::vector<CaptureSource>, CaptureError> listResult(
      std::optional<std::string> excluding = "com.kelvaro.vantorel") {
    // The callback refers to this local promise, which works because get() keeps the function from
    // returning until the result is set. A callback that never came would hang the test here.
    std::promise<Result<std::vector<CaptureSource>, CaptureError>> done;
    engine->listSources(std::move(excluding), [&](auto result) { done.set_value(result); });
    return done.get_future().get();
  }
  // Blocks until the engine reports the outcome, so on success the stream can be inspected
  // straight away. A default config is used unless the test passes one.
  Result<void, CaptureStartError> start(const CaptureSource& source, VantorelConfig config = {}) {
    std::promise<Result<void, CaptureStartError>> done;
    engine->start(source, config, [&](auto result) { done.set_value(result); });
    return done.get_future().get();
  }
  void stop() {
    std::promise<void> done;
    engine->stop([&] { done.set_value(); });
    done.get_future().get();
  }
  // Lists, starts the main display and returns its stream.
  std::shared_ptr<FakeCaptureStream> startDisplay(VantorelConfig config = {}) {
    // The main display is listed first, which is why at(0) picks it. Each call lists again, so it
    // adds its own listing event and may add a log line.
    const auto sources = list();
    EXPECT_TRUE(start(sources.at(0), config).has_value());
    return service->lastStream();
  }
  // Delivers one frame at time `at` and waits until the engine has handled it and published
  // what it encoded.
  void deliver(FakeCaptureStream& stream, double at, std::shared_ptr<PixelBuffer> buffer,
               std::optional<CaptureFrameInfo> info) {
    // The time is set before the sample goes in because the engine reads the clock while handling
    // it. A failed ASSERT leaves only this helper, not the test that called it.
    now = at;
    ASSERT_TRUE(stream.deliver(CaptureSample{std::move(buffer), std::move(info), at}));
    engine->waitUntilIdleForTesting();
  }
  // A complete frame whose dirty rectangles cover `fraction` of a 64 x 48 buffer.
  void deliverChange(FakeCaptureStream& stream, double at, double fraction = 1.0,
                     std::array<std::uint8_t, 3> bgr = {0, 0, 0}) {
    CaptureFrameInfo info;
    info.status = CaptureFrameStatus::complete;
    info.scaleFactor = 1.0;
    // A fraction of 0.5 gives the rectangle 64 x 24. A fraction of 0 still sends one rectangle, of
    // height 0. The scale factor of 1 makes rectangle units equal to buffer pixels.
    info.dirtyRects = std::vector<Rect>{{0, 0, 64, 48 * fraction}};
    deliver(stream, at, FakeCaptureService::solidBuffer(64, 48, bgr), info);
  }
  // Waits for pending encodes first, then decodes everything collected since the test began, in
  // order of arrival.
  std::vector<JPEGInfo> published() {
    engine->waitUntilIdleForTesting();
    std::vector<JPEGInfo> out;
    for (const auto& frame : collector.frames()) out.push_back(inspect(frame));
    return out;
  }
  std::vector<int> publishedWidths() {
    std::vector<int> widths;
    for (const auto& info : published()) widths.push_back(info.width);
    return widths;
  }
  // Lets a few settle-timer ticks pass (the timer runs on real time).
  void letTicksPass() {
    std::this_thread::sleep_for(350ms);
    engine->waitUntilIdleForTesting();
  }

  LogCapture logs;
  // Atomic because the engine's timer may read the time while the test thread sets it.
  std::atomic<double> now{1000.0};
  std::shared_ptr<FrameBroadcaster> broadcaster = std::make_shared<FrameBroadcaster>();
  // Built from *broadcaster, so it must be declared after it. The engine comes last, so the
  // fixture lets go of it before the collector and the clock it uses are destroyed.
  FrameCollector collector{*broadcaster};
  std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>();
  std::shared_ptr<CaptureEngine> engine;
};

// The order is displays, applications, windows. The windows are sorted by title with numbers
// compared as numbers, which puts "Item 9" before "Item 10". An application takes the size of the
// main display. With no exclusion there are seven entries: two displays, two applications, and the
// three windows that are neither on another layer nor without an owner.
TEST_F(CaptureEngineTest, ListsSourcesInMenuOrder) {
  const auto sources = list();
  const std::vector<CaptureSource> expected = {
      {"display-1", SourceKind::display, "Display 1 (main) 1512×982", {1512, 982}},
      {"display-2", SourceKind::display, "Display 2 1920×1080", {1920, 1080}},
      {"app-100", SourceKind::app, "Editor (app)", {1512, 982}},
      {"window-11", SourceKind::window, "Editor: Item 9", {800, 600}},
      {"window-10", SourceKind::window, "Editor: Item 10", {800, 600}},
  };
  EXPECT_EQ(sources, expected);
  EXPECT_TRUE(logs.contains("capture", LogLevel::notice, "sources: 2 displays, 2 windows, 1 apps"));

  ASSERT_TRUE(service->lastListingOptions());
  EXPECT_TRUE(service->lastListingOptions()->excludesDesktopWindows);
  EXPECT_TRUE(service->lastListingOptions()->onScreenWindowsOnly);

  // Without an exclusion our own windows and application are listed too.
  EXPECT_EQ(list(std::nullopt).size(), 7u);
}

TEST_F(CaptureEngineTest, AWindowOfAnUnknownProcessIsAWindowButNoApplication) {
  // An X client of another machine: its owner has a name but no process.
  const CaptureApplication remote{0, "XLogo", "XLogo"};
  // The application list is empty, so the only trace of the owner is in the window itself. That is
  // enough for the "XLogo: " prefix and for starting the capture, but gives no application entry.
  service->setContent(ShareableContent{{kMain}, {window(30, "xlogo", remote)}, {}});
  const std::vector<CaptureSource> expected = {
      {"display-1", SourceKind::display, "Display 1 (main) 1512×982", {1512, 982}},
      {"window-30", SourceKind::window, "XLogo: xlogo", {800, 600}},
  };
  const auto sources = list();
  EXPECT_EQ(sources, expected);
  EXPECT_TRUE(start(sources.at(1)).has_value());
}

TEST_F(CaptureEngineTest, ListingSkipsEntriesWithoutTheirServiceObjects) {
  ShareableContent content = standardContent();
  content.applications = {kOwn};  // the editor's process is not reported
  content.windows.push_back(window(10, "Duplicate", kEditor, {0, 0, 900, 700}));
  service->setContent(content);
  const auto sources = list();
  std::vector<std::string> ids;
  for (const auto& s : sources) ids.push_back(s.id);
  // Windows are sorted by title, so window-10 appears twice with window-11 between: "Duplicate",
  // "Item 9", "Item 10". No app-100 is listed because the editor is missing from the reported
  // applications, yet its windows stay.
  EXPECT_EQ(ids, (std::vector<std::string>{"display-1", "display-2", "window-10", "window-11",
                                           "window-10"}));
  // The first window with an identifier is the one that is captured.
  ASSERT_TRUE(start(sources.at(2)).has_value());
  // The source started was the "Duplicate" entry, but the lookup goes by identifier and finds
  // "Item 10", which comes first in the content.
  EXPECT_EQ(service->lastStream()->filter().window.title, "Item 10");
}

TEST_F(CaptureEngineTest, ListingFailureIsNoPermissionAndKeepsTheLastListing) {
  const auto sources = list();
  // The error's own code is not passed on: a listing failure turns into noPermission and keeps
  // only the service's message.
  service->failListing(CaptureServiceError{CaptureServiceError::Code::noDisplay, "no display"});
  auto failed = listResult();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CaptureError::noPermission("no display"));
  EXPECT_TRUE(logs.contains("capture", LogLevel::error, "shareable content failed: no display"));
  EXPECT_TRUE(start(sources.at(0)).has_value()) << "the earlier listing still stands";
}

TEST_F(CaptureEngineTest, ListsWhatTheServicesOwnDialogChoosesUnderItsTitles) {
  ShareableContent content;
  CaptureDisplay screen;
  screen.isMain = true;
  // A set chosenAtStartTitle is shown as it is, in place of a title made from number and size. It
  // also lets through a window with no application and an empty frame, both of which would
  // otherwise keep it out.
  screen.chosenAtStartTitle = "Screen (chosen when sharing starts)";
  CaptureWindow chosenWindow;
  chosenWindow.title = "Window (chosen when sharing starts)";
  chosenWindow.chosenAtStartTitle = chosenWindow.title;
  content.displays = {screen};
  content.windows = {chosenWindow};
  service->setContent(content);
  const auto sources = list();
  const std::vector<CaptureSource> expected = {
      {"display-0", SourceKind::display, "Screen (chosen when sharing starts)", {0, 0}},
      {"window-0", SourceKind::window, "Window (chosen when sharing starts)", {0, 0}},
  };
  EXPECT_EQ(sources, expected) << "listed although a real window that small would not be";
  ASSERT_TRUE(start(sources.at(1)).has_value());
  EXPECT_EQ(service->lastStream()->filter().kind, CaptureFilter::Kind::window);
}

TEST_F(CaptureEngineTest, LogsTheSourceCountsByDefaultOnlyWhenTheListChanges) {
  const std::string line = "sources: 2 displays, 2 windows, 1 apps";
  list();
  // Clearing the log removes the notice from the first listing, which would otherwise make the
  // check for no notice fail.
  logs.sink().clear();
  list();  // the same sources again: a debug line only
  EXPECT_TRUE(logs.contains("capture", LogLevel::debug, line));
  EXPECT_FALSE(logs.contains("capture", LogLevel::notice, line));

  ShareableContent content = standardContent();
  // The comparison is of the sources themselves and not of the logged counts, so a changed title
  // alone brings the notice back.
  content.windows.at(0).title = "Item 10 (edited)";  // same counts, another list
  service->setContent(content);
  logs.sink().clear();
  list();
  EXPECT_TRUE(logs.contains("capture", LogLevel::notice, line));
}

TEST_F(CaptureEngineTest, LogsTheSizeOfTheFirstFrameAsDelivered) {
  VantorelConfig config;
  config.scale = 2.0;  // asks for 3024x1964; the service delivers what it has
  auto stream = startDisplay(config);
  EXPECT_TRUE(
      logs.contains("capture", LogLevel::notice, "capturing Display 1 (main) 1512×982 at 20 fps"));
  // The content rectangle of 640 x 400 times the factor 2 covers the whole 1280 x 800 buffer. The
  // logged size is this one and not the requested 3024x1964, and the second frame of the same size
  // adds no further line.
  CaptureFrameInfo info;
  info.status = CaptureFrameStatus::complete;
  info.contentRect = Rect{0, 0, 640, 400};
  info.scaleFactor = 2.0;
  deliver(*stream, 1000.0, FakeCaptureService::solidBuffer(1280, 800), info);
  deliver(*stream, 1000.1, FakeCaptureService::solidBuffer(1280, 800), info);
  EXPECT_EQ(std::ranges::count(logs.sink().messages("capture"),
                               std::string("frames of Display 1 (main) 1512×982 are 1280x800")),
            1);
}

TEST_F(CaptureEngineTest, StartsTheSourcesStreamWithItsConfiguration) {
  struct Case {
    const char* id;
    double scale;
    std::int64_t fps;
    CaptureFilter::Kind kind;
    int width;
    int height;
    const char* log;
  };
  // The expected size is the source's size times the scale: 1920 x 1080 at 1.5 is 2880 x 1620, and
  // the 800 x 600 window at 2 is 1600 x 1200. An application is captured at the main display's
  // size, so app-100 expects the same 3024 x 1964 as display-1.
  const Case cases[] = {
      {"display-1", 2.0, 20, CaptureFilter::Kind::display, 3024, 1964,
       "capturing Display 1 (main) 1512×982 at 20 fps"},
      {"display-1", 1.0, 20, CaptureFilter::Kind::display, 1512, 982,
       "capturing Display 1 (main) 1512×982 at 20 fps"},
      {"display-2", 1.5, 30, CaptureFilter::Kind::display, 2880, 1620,
       "capturing Display 2 1920×1080 at 30 fps"},
      {"window-11", 2.0, 10, CaptureFilter::Kind::window, 1600, 1200,
       "capturing Editor: Item 9 at 10 fps"},
      {"app-100", 2.0, 20, CaptureFilter::Kind::application, 3024, 1964,
       "capturing Editor (app) at 20 fps"},
  };
  // One listing serves all five starts, and each start replaces the stream of the case before.
  const auto sources = list();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto source = std::find_if(sources.begin(), sources.end(),
                                     [&](const CaptureSource& s) { return s.id == c.id; });
    ASSERT_NE(source, sources.end());
    VantorelConfig config;
    config.scale = c.scale;
    config.fps = c.fps;
    ASSERT_TRUE(start(*source, config).has_value());
    const auto stream = service->lastStream();
    EXPECT_EQ(stream->state(), FakeCaptureStream::State::running);
    EXPECT_EQ(stream->filter().kind, c.kind);
    // Samples must arrive on the engine's own queue. Tests that sync that queue rely on this to
    // know that a sample has been handled.
    EXPECT_EQ(stream->sampleQueue(), engine->sampleQueue());
    const CaptureStreamConfiguration& configuration = stream->configuration();
    EXPECT_EQ(configuration.width, c.width);
    EXPECT_EQ(configuration.height, c.height);
    EXPECT_EQ(configuration.pixelFormat, PixelBuffer::kFormatBGRA);
    EXPECT_TRUE(configuration.showsCursor);
    EXPECT_FALSE(configuration.capturesAudio);
    EXPECT_EQ(configuration.queueDepth, 5);
    // The rate is passed on as a gap in seconds, so 20 fps becomes 0.05.
    EXPECT_DOUBLE_EQ(configuration.minimumFrameInterval, 1.0 / static_cast<double>(c.fps));
    EXPECT_TRUE(configuration.scalesToFit);
    EXPECT_TRUE(logs.contains("capture", LogLevel::notice, c.log));
  }
  // Each case made exactly one stream, so the indices here are those of the case table.
  const auto made = service->madeStreams();
  EXPECT_EQ(made.at(0).filter.display, kMain);
  EXPECT_EQ(made.at(2).filter.display, kSecond);
  EXPECT_EQ(made.at(3).filter.window.windowID, 11u);
  EXPECT_EQ(made.at(4).filter.application, kEditor);
  EXPECT_EQ(made.at(4).filter.display, kMain);
}

TEST_F(CaptureEngineTest, StartStopsThePreviousStreamFirst) {
  const auto sources = list();
  ASSERT_TRUE(start(sources.at(0)).has_value());
  ASSERT_TRUE(start(sources.at(1)).has_value());
  // The old stream is stopped before the new one is even made, so two never run together. "list"
  // appears once because a start works from the stored listing.
  EXPECT_EQ(service->events(),
            (std::vector<std::string>{"list", "make 1", "start 1", "stop 1", "make 2", "start 2"}));
  EXPECT_TRUE(logs.contains("capture", LogLevel::notice, "capture stopped"));
}

TEST_F(CaptureEngineTest, UnknownSourceFailsAndLeavesNothingRunning) {
  const auto sources = list();
  ASSERT_TRUE(start(sources.at(0)).has_value());
  logs.sink().clear();
  // The running stream is stopped even though the new source cannot be found. No second stream is
  // made, and the failure goes to the caller without a log line of its own.
  auto result = start(CaptureSource{"window-99", SourceKind::window, "Gone", {800, 600}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe(result.error()), "That source is no longer available. Pick another.");
  EXPECT_EQ(service->madeStreams().size(), 1u);
  EXPECT_EQ(service->events().back(), "stop 1");
  EXPECT_EQ(logs.sink().messages("capture"), std::vector<std::string>{"capture stopped"});
}

TEST_F(CaptureEngineTest, StartPassesOnTheServicesErrors) {
  const auto sources = list();
  service->failMakeStream(kBoom);
  auto notMade = start(sources.at(0));
  ASSERT_FALSE(notMade.has_value());
  EXPECT_EQ(notMade.error(), CaptureStartError(kBoom));
  EXPECT_EQ(logs.sink().messages("capture").size(), 1u) << "only the listing line";
  // The first failure is lifted so that the stream can be made and the next error comes from
  // starting it. That one is logged as well as returned.
  service->failMakeStream(std::nullopt);

  service->failStart(kBoom);
  auto notStarted = start(sources.at(0));
  ASSERT_FALSE(notStarted.has_value());
  EXPECT_EQ(describe(notStarted.error()), "boom");
  EXPECT_TRUE(logs.contains("capture", LogLevel::error,
                            "startCapture failed for Display 1 (main) 1512×982: boom"));
  // The failed stream is forgotten: stopping finds nothing to stop.
  stop();
  EXPECT_FALSE(logs.contains("capture", LogLevel::notice, "capture stopped"));
}

TEST_F(CaptureEngineTest, StopLogsAndNeverCallsOnStop) {
  std::atomic<int> onStopCalls{0};
  engine->setOnStop([&](auto) { ++onStopCalls; });
  stop();  // nothing running
  EXPECT_EQ(logs.sink().messages("capture").size(), 0u);

  auto stream = startDisplay();
  stop();
  EXPECT_EQ(stream->state(), FakeCaptureStream::State::stopped);
  EXPECT_TRUE(logs.contains("capture", LogLevel::notice, "capture stopped"));

  // A failed stop is logged, but the engine still calls back; without that the stop() below would
  // never return.
  service->failStop(kBoom);
  startDisplay();
  stop();
  EXPECT_TRUE(logs.contains("capture", LogLevel::error, "stopCapture: boom"));
  // Drains the service's queue, so a late onStop call would have been counted before the check.
  service->queue().sync([] {});
  EXPECT_EQ(onStopCalls.load(), 0);
}

TEST_F(CaptureEngineTest, StreamStoppedByTheServiceCallsOnStop) {
  std::promise<std::optional<CaptureServiceError>> reported;
  engine->setOnStop([&](std::optional<CaptureServiceError> error) { reported.set_value(error); });
  auto stream = startDisplay();
  std::weak_ptr<PixelBuffer> kept;
  {
    // The buffer is moved into the sample, leaving the test with only a weak pointer. The pointer
    // expires once the engine and the stream have let go of the frame.
    auto buffer = FakeCaptureService::solidBuffer(64, 48);
    kept = buffer;
    deliver(*stream, 1000.0, std::move(buffer), std::nullopt);
  }
  const CaptureServiceError closed{CaptureServiceError::Code::sourceGone, "the window closed"};
  ASSERT_TRUE(stream->stopBySelf(closed));
  EXPECT_EQ(reported.get_future().get(), closed);
  EXPECT_TRUE(logs.contains("capture", LogLevel::error, "stream stopped: the window closed"));
  engine->waitUntilIdleForTesting();
  EXPECT_TRUE(kept.expired()) << "the ended stream's frame is forgotten";
  stop();  // the engine no longer holds the stream
  // The last event is the service's own "stopped 1" and not "stop 1", so the engine did not ask an
  // ended stream to stop again.
  EXPECT_EQ(service->events().back(), "stopped 1");
}

TEST_F(CaptureEngineTest, SendsHalfSizeMotionFramesThenOneCrispFrame) {
  auto stream = startDisplay();
  deliverChange(*stream, 1000.0);
  EXPECT_EQ(publishedWidths(), std::vector<int>{32});
  // This change restarts the settle period, so the crisp frame is due at 1000.25 + 0.5 = 1000.75.
  // At 1000.7 only 0.45 s have passed, and the ticks send nothing.
  deliverChange(*stream, 1000.25);
  now = 1000.7;  // not yet 0.5 s after the last change
  letTicksPass();
  EXPECT_EQ(publishedWidths(), (std::vector<int>{32, 32}));
  now = 1000.75;
  ASSERT_TRUE(collector.waitFor(3));
  // More ticks after the crisp frame show that it is not sent again while nothing changes.
  letTicksPass();
  EXPECT_EQ(publishedWidths(), (std::vector<int>{32, 32, 64})) << "exactly one crisp frame";
  const auto frames = published();
  EXPECT_EQ(frames.back().height, 48);
}

TEST_F(CaptureEngineTest, EachCrispFrameIsKeptAsANewScreenOrReplacesTheLastAfterASmallChange) {
  auto history = std::make_shared<ScreenHistory>();
  engine->setScreenHistory(history);
  auto stream = startDisplay();
  // A change of the rectangle `dirty` at `at`, then the settle: one crisp frame.
  const auto changeThenSettle = [&](double at, Rect dirty) {
    // Two frames are due after each change: a motion frame at once, then the crisp one, since 0.6
    // s is past the 0.5 s settle. The changes are 10 s apart, so pacing holds none of them back.
    const std::size_t before = collector.frames().size();
    CaptureFrameInfo info;
    info.status = CaptureFrameStatus::complete;
    info.scaleFactor = 1.0;
    info.dirtyRects = std::vector<Rect>{dirty};
    deliver(*stream, at, FakeCaptureService::solidBuffer(64, 48, {0, 0, 0}), info);
    now = at + 0.6;
    EXPECT_TRUE(collector.waitFor(before + 2));
    letTicksPass();
  };
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& screen : history->screens()) out.push_back(screen.id);
    return out;
  };
  changeThenSettle(1000.0, {0, 0, 64, 48});
  ASSERT_EQ(ids(), std::vector<std::string>{"1"});
  EXPECT_EQ(history->screens()[0].jpeg, collector.frames().back()) << "the crisp frame itself";
  EXPECT_EQ(history->screens()[0].width, 64);

  // The rectangle covers 4 of 3072 pixels, about 0.1 percent. The crisp frame takes the place of
  // screen 1 but gets the new identifier 2. The next change covers half the frame and is kept as a
  // screen of its own.
  changeThenSettle(1010.0, {0, 0, 2, 2});  // a cursor's worth
  EXPECT_EQ(ids(), std::vector<std::string>{"2"});
  changeThenSettle(1020.0, {0, 0, 64, 24});
  EXPECT_EQ(ids(), (std::vector<std::string>{"2", "3"}));

  // Switching the history off leaves it empty, and the crisp frame that follows is still published
  // but not stored.
  history->setEnabled(false);
  changeThenSettle(1030.0, {0, 0, 64, 48});
  EXPECT_TRUE(ids().empty());
}

// The default config would give 32 here. At scale 1 the motion frame is not halved.
TEST_F(CaptureEngineTest, MotionFramesKeepTheirSizeAtScaleOne) {
  VantorelConfig config;
  config.scale = 1.0;
  auto stream = startDisplay(config);
  deliverChange(*stream, 1000.0);
  EXPECT_EQ(publishedWidths(), std::vector<int>{64});
}

TEST_F(CaptureEngineTest, PacesChangesThroughTheEngine) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> pinnedFPS;
    std::optional<std::int64_t> setFPS;
    double fraction;
    double spacing;
    int deliveries;
    std::size_t expected;
  };
  // Deliveries run from time 0 in steps of the spacing. At rate 8 a frame may go out every 0.125
  // s, so of 16 deliveries 0.0625 s apart every second one passes, giving 8. Minor changes pass at
  // 0 and 0.5 s, giving 2. Rate 4 passes four of eight deliveries 0.125 s apart, and rate 0 counts
  // as one a second, passing at 0 and 1 s.
  const Case cases[] = {
      {"major changes at the default rate 8", std::nullopt, std::nullopt, 1.0, 0.0625, 16, 8},
      {"minor changes at most twice a second", std::nullopt, std::nullopt, 0.001, 0.1, 10, 2},
      {"an empty dirty list is a minor change", std::nullopt, std::nullopt, 0.0, 0.1, 10, 2},
      {"the configured motion rate", 2, std::nullopt, 1.0, 0.125, 8, 2},
      {"a rate set while capturing", std::nullopt, 4, 1.0, 0.125, 8, 4},
      {"a rate of zero counts as one", std::nullopt, 0, 1.0, 0.125, 16, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VantorelConfig config;
    config.motionFPS = c.pinnedFPS;
    const std::size_t before = collector.frames().size();
    auto stream = startDisplay(config);
    if (c.setFPS) engine->setMotionFPS(*c.setFPS);
    // Jumping 10 s ahead keeps each case clear of the times used by the one before. The clock then
    // rests at the last delivery, so no settle period runs out and no crisp frame enters the
    // count.
    const double base = now.load() + 10;
    for (int i = 0; i < c.deliveries; ++i) deliverChange(*stream, base + i * c.spacing, c.fraction);
    EXPECT_EQ(collector.frames().size() - before, c.expected);
    stop();
  }
}

TEST_F(CaptureEngineTest, IgnoresFramesThatAreNotCompleteOrIdle) {
  auto stream = startDisplay();
  deliverChange(*stream, 1000.0, 1.0, {0, 0, 255});  // red, sent as a motion frame
  for (auto status : {CaptureFrameStatus::blank, CaptureFrameStatus::suspended,
                      CaptureFrameStatus::started, CaptureFrameStatus::stopped}) {
    CaptureFrameInfo info;
    info.status = status;
    // These frames are blue and 80 x 60, so one that got through would show in both width and
    // colour. They come 0.2 s after the red frame, late enough that pacing alone would not hold
    // them back.
    info.dirtyRects = std::vector<Rect>{{0, 0, 80, 60}};
    deliver(*stream, 1000.2, FakeCaptureService::solidBuffer(80, 60, {255, 0, 0}), info);
  }
  deliver(*stream, 1000.3, nullptr, std::nullopt);  // no image at all
  EXPECT_EQ(publishedWidths(), std::vector<int>{32}) << "no pacer call, no encode";
  // Those frames moved nothing: the crisp frame comes 0.5 s after the red frame, from it.
  now = 1000.5;
  ASSERT_TRUE(collector.waitFor(2));
  const auto frames = published();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].width, 64);
  EXPECT_GT(frames[1].centreBGR[2], 200);
  EXPECT_LT(frames[1].centreBGR[0], 60);
}

TEST_F(CaptureEngineTest, IdleFrameKeepsTheLastCompleteFrame) {
  auto stream = startDisplay();
  deliverChange(*stream, 1000.0, 1.0, {0, 0, 255});
  // An idle frame's own image is ignored. Had the blue 80 x 60 buffer replaced the red one, the
  // crisp frame would be 80 wide.
  CaptureFrameInfo idle;
  idle.status = CaptureFrameStatus::idle;
  deliver(*stream, 1000.6, FakeCaptureService::solidBuffer(80, 60, {255, 0, 0}), idle);
  // The idle frame acts as a tick: the crisp frame, from the red 64 x 48 frame.
  const auto frames = published();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].width, 64);
  EXPECT_GT(frames[1].centreBGR[2], 200);
}

TEST_F(CaptureEngineTest, CropsToTheContentRectangleInPixels) {
  auto stream = startDisplay();
  CaptureFrameInfo info;
  info.status = CaptureFrameStatus::complete;
  // The rectangle is in units of the scale factor: at 2 it becomes 100 x 80 pixels starting at
  // (20, 40) in the 200 x 160 buffer. The motion frame halves that, and the crisp frame keeps it
  // whole.
  info.contentRect = Rect{10, 20, 50, 40};
  info.scaleFactor = 2.0;
  deliver(*stream, 1000.0, FakeCaptureService::solidBuffer(200, 160), info);
  now = 1000.5;
  ASSERT_TRUE(collector.waitFor(2));
  const auto frames = published();
  EXPECT_EQ(frames[0].width, 50);  // 100 x 80 pixels at half size
  EXPECT_EQ(frames[0].height, 40);
  EXPECT_EQ(frames[1].width, 100);
  EXPECT_EQ(frames[1].height, 80);
}

TEST_F(CaptureEngineTest, AfterStopNothingIsEncoded) {
  auto stream = startDisplay();
  deliverChange(*stream, 1000.0);
  stop();
  // One second after the change the settle period is long over, so a timer still holding the frame
  // would send a crisp one of width 64.
  now = 1001.0;
  letTicksPass();
  EXPECT_EQ(publishedWidths(), std::vector<int>{32});
}

TEST_F(CaptureEngineTest, FrameLandingWhileTheStreamStopsIsDropped) {
  auto stream = startDisplay();
  deliverChange(*stream, 1000.0);
  service->holdStops(true);
  std::promise<void> stopped;
  // Calls the engine directly because the stop() helper would block until the held stop is
  // finished, which only happens further down.
  engine->stop([&] { stopped.set_value(); });
  ASSERT_EQ(service->events().back(), "stop 1");
  // A grab that was under way when the stop reached the service lands after it.
  std::weak_ptr<PixelBuffer> late;
  {
    auto buffer = FakeCaptureService::solidBuffer(64, 48, {0, 0, 255});
    late = buffer;
    CaptureFrameInfo info;
    info.status = CaptureFrameStatus::complete;
    // The late frame comes 0.25 s after the last one, so pacing would let it through. Only the
    // stop under way can be the reason it is dropped.
    deliver(*stream, 1000.25, std::move(buffer), info);
  }
  ASSERT_TRUE(stream->finishStop());
  stopped.get_future().get();
  engine->waitUntilIdleForTesting();
  EXPECT_TRUE(late.expired()) << "the stopped stream's frame is not kept";
  now = 1001.0;
  letTicksPass();
  EXPECT_EQ(publishedWidths(), std::vector<int>{32}) << "nothing goes out after stop";

  // The next stream's frames go out as usual.
  service->holdStops(false);
  auto next = startDisplay();
  deliverChange(*next, 1002.0);
  EXPECT_EQ(publishedWidths(), (std::vector<int>{32, 32}));
}

TEST_F(CaptureEngineTest, EncodeFailureIsLoggedAndTheFrameDropped) {
  auto stream = startDisplay();
  auto buffer = FakeCaptureService::solidBuffer(64, 48);
  // Makes locking the buffer fail with this status, so encoding fails before there is a JPEG. The
  // status appears in the logged error.
  buffer->setLockStatusForTesting(-6);
  CaptureFrameInfo info;
  info.status = CaptureFrameStatus::complete;
  deliver(*stream, 1000.0, buffer, info);
  EXPECT_TRUE(logs.contains("capture", LogLevel::error, "encode failed 64x48: lockFailed(-6)"));
  EXPECT_TRUE(published().empty());
  // The pacer counted it as sent: the next change within the spacing is skipped.
  deliverChange(*stream, 1000.05);
  EXPECT_TRUE(published().empty());
  // At 0.2 s the 0.125 s spacing of the default rate has passed, counted from the failed frame, so
  // this change goes out.
  deliverChange(*stream, 1000.2);
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(CaptureEngineTest, AveragesTheMotionFrameSizes) {
  auto stream = startDisplay();
  EXPECT_EQ(engine->motionBytesAverage(), 0);
  deliverChange(*stream, 1000.0, 1.0, {0, 0, 0});
  const double n = static_cast<double>(collector.frames().at(0)->size());
  EXPECT_EQ(engine->motionBytesAverage(), n);
  deliverChange(*stream, 1000.2, 1.0, {10, 200, 30});
  const double m = static_cast<double>(collector.frames().at(1)->size());
  // The first frame sets the average outright, and each later motion frame counts for a fifth.
  // Sizes of 1000 and then 2000 bytes would give 1200.
  EXPECT_DOUBLE_EQ(engine->motionBytesAverage(), 0.8 * n + 0.2 * m);
  now = 1000.7;
  ASSERT_TRUE(collector.waitFor(3));
  engine->waitUntilIdleForTesting();
  EXPECT_DOUBLE_EQ(engine->motionBytesAverage(), 0.8 * n + 0.2 * m) << "crisp frames do not count";
}

TEST_F(CaptureEngineTest, SmallChangesAtALoweredMotionRateEachGoOutAsTheirOwnPatch) {
  // The bandwidth policy lowers the motion rate for a room full of viewers of large motion
  // frames; a small change ten times a second must still reach the updates viewers as its own
  // patch each time, none of them merged into the next.
  auto updates = std::make_shared<UpdateBroadcaster>();
  // Replaces the engine from SetUp, which has no update broadcaster, before anything is started.
  // The service, the clock and the frame broadcaster stay the same.
  engine = CaptureEngine::create(
      broadcaster, service, [this] { return now.load(); }, updates);
  std::mutex lock;
  std::vector<UpdateMessage::Kind> kinds;
  const auto id = updates->subscribe([&](const UpdateBroadcaster::Message& message) {
    std::lock_guard<std::mutex> hold(lock);
    kinds.push_back(message->kind);
  });
  auto stream = startDisplay();
  engine->setMotionFPS(4);
  deliverChange(*stream, 1000.0);  // the first frame: the key, and the stream's motion frame
  for (int i = 1; i <= 10; ++i) {
    CaptureFrameInfo info;
    info.status = CaptureFrameStatus::complete;
    info.scaleFactor = 1.0;
    // Each change covers 64 of 3072 pixels, about 2 percent. They come 0.1 s apart while rate 4
    // allows a motion frame only every 0.25 s, so patches tied to the motion rate would be merged.
    // The shade differs each time, so the image really changes.
    info.dirtyRects = std::vector<Rect>{{0, 0, 8, 8}};
    const auto shade = static_cast<std::uint8_t>(20 * i);
    deliver(*stream, 1000.0 + 0.1 * i, FakeCaptureService::solidBuffer(64, 48, {shade, 0, 0}),
            info);
  }
  // The subscriber refers to the local mutex and vector, so it must be gone before they are.
  updates->unsubscribe(id);
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), UpdateMessage::Kind::key);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), UpdateMessage::Kind::patch), 10)
      << "every change its own patch";
}

TEST_F(CaptureEngineTest, SlowBroadcasterKeepsOnlyTheNewestWaitingFrame) {
  auto stream = startDisplay();
  collector.setOpen(false);  // the first publish blocks in the sink
  now = 1000.0;
  ASSERT_TRUE(stream->deliver(CaptureSample{
      FakeCaptureService::solidBuffer(64, 48),
      CaptureFrameInfo{CaptureFrameStatus::complete, std::nullopt, std::nullopt, std::nullopt},
      1000.0}));
  // Only the sample queue is drained here. waitUntilIdleForTesting, and so the deliver helper,
  // would wait for a publish that cannot finish while the gate is closed.
  engine->sampleQueue()->sync([] {});
  ASSERT_TRUE(collector.waitUntilBlocked()) << "the pump is inside publish with the first frame";
  int width = 80;
  // The frames are 80, 96 and 112 wide and 0.2 s apart, so pacing admits all three while the first
  // is still being published. Each replaces the one waiting before it, and the 112 wide frame goes
  // out at half size, 56.
  for (double at : {1000.2, 1000.4, 1000.6}) {
    now = at;
    ASSERT_TRUE(stream->deliver(
        CaptureSample{FakeCaptureService::solidBuffer(width, 48), std::nullopt, at}));
    engine->sampleQueue()->sync([] {});  // handled at this time
    width += 16;
  }
  collector.setOpen(true);
  engine->waitUntilIdleForTesting();
  EXPECT_EQ(publishedWidths(), (std::vector<int>{32, 56})) << "the 80 and 96 frames were dropped";
}

TEST(CaptureEngineDirtyFractionTest, SumsTheScaledDirtyRectangles) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<CaptureFrameInfo> info;
    std::optional<double> expected;
  };
  // Wraps a dirty list and a scale factor, either of which may be absent, in an otherwise default
  // frame info.
  auto withRects = [](std::optional<std::vector<Rect>> rects, std::optional<double> factor) {
    CaptureFrameInfo info;
    info.dirtyRects = std::move(rects);
    info.scaleFactor = factor;
    return std::optional<CaptureFrameInfo>(info);
  };
  // The frame is 80 x 50, or 4000 pixels. The factor applies to both sides, so a 10 x 10 rectangle
  // at 2 covers 400 pixels; with no factor it counts as 100. The 100 x 100 rectangle would give
  // 2.5 and is capped at 1. A missing list gives no value, meaning the extent is unknown, while an
  // empty list gives 0.
  const Case cases[] = {
      {"no information", std::nullopt, std::nullopt},
      {"no dirty list", withRects(std::nullopt, 2.0), std::nullopt},
      {"empty dirty list", withRects(std::vector<Rect>{}, 2.0), 0.0},
      {"one rectangle, no factor", withRects(std::vector<Rect>{{0, 0, 10, 10}}, std::nullopt),
       100.0 / 4000},
      {"factor squared", withRects(std::vector<Rect>{{0, 0, 10, 10}}, 2.0), 400.0 / 4000},
      {"overlaps counted twice",
       withRects(std::vector<Rect>{{0, 0, 10, 10}, {5, 5, 10, 10}}, std::nullopt), 200.0 / 4000},
      {"at most the whole frame", withRects(std::vector<Rect>{{0, 0, 100, 100}}, 1.0), 1.0},
      {"unreadable rectangles skipped",
       withRects(std::vector<Rect>{{kNaN, 0, 10, 10}, {0, 0, 10, 10}}, 1.0), 100.0 / 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CaptureEngine::dirtyFraction(c.info, 80, 50), c.expected);
  }
}

// An unknown source has a fixed text, while permission and service errors show the message they
// were made with, unchanged.
TEST(CaptureErrorTest, Describes) {
  EXPECT_EQ(CaptureError::unknownSource().description(),
            "That source is no longer available. Pick another.");
  EXPECT_EQ(describe(CaptureError::noPermission("Vantorel can't see a screen: why.")),
            "Vantorel can't see a screen: why.");
  EXPECT_EQ(describe(CaptureServiceError{CaptureServiceError::Code::noDisplay, "no display"}),
            "no display");
}

}  // namespace
}  // namespace vantorel
