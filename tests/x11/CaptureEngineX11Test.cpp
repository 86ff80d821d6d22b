// The capture engine on a real Xvfb: real X11 capture, real JPEG encoding, a real broadcaster.
// Timings allow for sanitizer builds; what they check is the pacing, not the machine's speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/capture/CaptureEngine.h"
#include "core/capture/FrameBroadcaster.h"
#include "core/config/VantorelConfig.h"
#include "tests/support/JPEGProbe.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDesktop.h"
#include "tests/x11/X11Fixture.h"

namespace vantorel::testing {
namespace {

// A frame as the subscriber received it: `time` is steadyNow() on arrival, not the moment of
// capture, and the size is read from the JPEG itself.
struct SentFrame {
  double time;
  Frame jpeg;
  int width = 0;
  int height = 0;
};

// A view into the bytes of `jpeg`, not a copy, so it must not outlive them.
std::string_view text(const Bytes& jpeg) {
  return {reinterpret_cast<const char*>(jpeg.data()), jpeg.size()};
}

// The `testing::` is needed: an unqualified call would find only this overload, which hides the
// one for text in the enclosing namespace.
std::pair<int, int> jpegSize(const Bytes& jpeg) { return testing::jpegSize(text(jpeg)); }

std::array<int, 3> jpegPixel(const Bytes& jpeg, int x, int y) {
  return testing::jpegPixel(text(jpeg), x, y);
}

// The subscriber and the stop callback append to `frames_` and `stops_` and signal `changed_`; the
// tests block on that or take a snapshot with frames(). Nothing is cleared during a test, so one
// that cares about later frames remembers the count and looks from there.
class CaptureEngineX11Test : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Leaving here keeps
    // `engine_` null, which TearDown checks.
    if (HasFatalFailure()) return;
    broadcaster_ = std::make_shared<FrameBroadcaster>();
    engine_ = CaptureEngine::create(broadcaster_, service_);
    engine_->setOnStop([this](std::optional<CaptureServiceError> error) {
      std::lock_guard lock(lock_);
      stops_.push_back(error);
      changed_.notify_all();
    });
    subscription_ = broadcaster_->subscribe([this](const Frame& frame) {
      // The header is read before the lock is taken, so waiting tests are held up less. The time
      // is taken under the lock, which keeps `frames_` in order of time.
      const auto [width, height] = jpegSize(*frame);
      std::lock_guard lock(lock_);
      frames_.push_back({steadyNow(), frame, width, height});
      changed_.notify_all();
    });
  }

  // The callbacks hold `this`, so the engine is stopped and the subscription ended while the
  // members still exist, and before the base class tears down its part. The wait is bounded so
  // that an engine that does not answer cannot hang the run.
  void TearDown() override {
    if (engine_) {
      std::promise<void> stopped;
      engine_->stop([&stopped] { stopped.set_value(); });
      stopped.get_future().wait_for(std::chrono::seconds(20));
      broadcaster_->unsubscribe(subscription_);
      engine_.reset();
    }
    X11Test::TearDown();
  }

  std::vector<CaptureSource> listSources() {
    std::promise<Result<std::vector<CaptureSource>, CaptureError>> promise;
    auto future = promise.get_future();
    engine_->listSources(std::string("com.kelvaro.vantorel"),
                         [&promise](auto result) { promise.set_value(std::move(result)); });
    // Two levels to check: whether an answer came at all, and whether it is a list or an error.
    // Either failure is recorded and gives an empty list, so callers can go on.
    auto result = await(future);
    EXPECT_TRUE(result && result->has_value());
    return result && result->has_value() ? **result : std::vector<CaptureSource>{};
  }

  // Shares the first source whose whole title equals `title`. Where titles repeat, as with the two
  // xlogo windows, call start() with the source itself.
  void share(const std::string& title, const VantorelConfig& config = {}) {
    const auto sources = listSources();
    auto found = std::find_if(sources.begin(), sources.end(),
                              [&](const CaptureSource& s) { return s.title == title; });
    ASSERT_NE(found, sources.end()) << title;
    start(*found, config);
  }

  // Blocks until the engine has answered, so frames can already be in `frames_` when it returns.
  // It is void because the ASSERT macros need that.
  void start(const CaptureSource& source, const VantorelConfig& config = {}) {
    std::promise<Result<void, CaptureStartError>> promise;
    auto future = promise.get_future();
    engine_->start(source, config,
                   [&promise](auto result) { promise.set_value(std::move(result)); });
    auto started = await(future);
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->has_value()) << describe(started->error());
  }

  // `predicate` runs with `lock_` held, so it must use the frames it is given: calling frames()
  // inside it would lock the same mutex twice. It is checked before the first wait, so frames that
  // came earlier count too.
  template <typename Predicate>
  bool waitFor(Predicate predicate, double seconds = 20) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return predicate(frames_); });
  }

  // A copy, so a test can walk through it while the callback goes on appending.
  std::vector<SentFrame> frames() {
    std::lock_guard lock(lock_);
    return frames_;
  }

  // Holds only for the full 1920×1080 display. Tests that share a 400×300 window look for a width
  // of 400 instead.
  static bool isCrisp(const SentFrame& f) { return f.width == 1920 && f.height == 1080; }

  // Waits for the first crisp frame, then for the screen to be quiet; returns the frame count.
  std::size_t settle() {
    // This looks at the whole history, so it waits only until the first crisp frame of the test; a
    // later call would find the old one.
    EXPECT_TRUE(waitFor([](const auto& fs) { return std::any_of(fs.begin(), fs.end(), isCrisp); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return frames().size();
  }

  // The answer is compared with SentFrame::time, so the client has to report seconds of the same
  // clock as steadyNow().
  double clientTime(const std::string& command) {
    auto answer = client_->send(command);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
    return answer ? std::stod(*answer) : 0;
  }

  std::shared_ptr<FrameBroadcaster> broadcaster_;
  std::shared_ptr<CaptureEngine> engine_;
  FrameBroadcaster::SubscriptionId subscription_;
  // Guards `frames_` and `stops_`; `changed_` is signalled after each addition to either.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<SentFrame> frames_;
  std::vector<std::optional<CaptureServiceError>> stops_;
};

TEST_F(CaptureEngineX11Test, StillScreenSendsNothingAfterItsCrispFrame) {
  ASSERT_TRUE(client_->makeWindow("w", 0, 0, 1920, 1080, "336699", "Backdrop").has_value());
  share("Display 1 (main) 1920×1080");
  const std::size_t settled = settle();
  const auto sent = frames();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), isCrisp), 1);
  // Three times the half second after which a crisp frame is due, so a repeated one would show up
  // here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(frames().size(), settled) << "a still screen sends nothing";
  const auto colour = jpegPixel(*sent.back().jpeg, 960, 300);
  // The colour is 336699 give or take 8 a channel, as JPEG is lossy.
  EXPECT_NEAR(colour[0], 0x33, 8);
  EXPECT_NEAR(colour[1], 0x66, 8);
  EXPECT_NEAR(colour[2], 0x99, 8);
}

TEST_F(CaptureEngineX11Test, MotionFramesAtTheMotionRateThenOneCrispFrameAfterHalfASecond) {
  ASSERT_TRUE(client_->makeWindow("w", 0, 0, 1920, 1080, "000000", "Canvas").has_value());
  share("Display 1 (main) 1920×1080");
  const std::size_t before = settle();

  const double startedAt = clientTime("time");
  ASSERT_TRUE(client_->send("animate w 60 200 ffffff").has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const double lastChange = clientTime("still");
  ASSERT_TRUE(waitFor([&](const auto& fs) {
    // Starts at `before` to skip the crisp frame that settle() already saw.
    return std::any_of(fs.begin() + static_cast<long>(before), fs.end(), isCrisp);
  }));
  // Time for a second crisp frame or a late motion frame to arrive and fail the checks below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  const auto sent = frames();
  std::vector<SentFrame> motion, crisp;
  for (std::size_t i = before; i < sent.size(); ++i) {
    (isCrisp(sent[i]) ? crisp : motion).push_back(sent[i]);
  }
  ASSERT_EQ(crisp.size(), 1u) << "exactly one crisp frame once the motion stops";
  for (const SentFrame& f : motion) {
    EXPECT_EQ(f.width, 960);
    EXPECT_EQ(f.height, 540);
    EXPECT_LT(f.time, crisp[0].time) << "no motion frame after the crisp one";
  }
  const double seconds = lastChange - startedAt;
  // For 2 seconds of motion this allows at most 8 * 2 + 2 = 18 frames and asks for at least 4. The
  // 2 extra leave room at both ends of the span.
  EXPECT_LE(static_cast<double>(motion.size()), 8 * seconds + 2) << "at most the motion rate, 8";
  EXPECT_GE(static_cast<double>(motion.size()), 2 * seconds) << "motion frames flow";
  const double delay = crisp[0].time - lastChange;
  EXPECT_GE(delay, 0.5);
  EXPECT_LE(delay, 1.0);
}

TEST_F(CaptureEngineX11Test, AOneCharacterChangeSendsAtMostTwoFramesASecond) {
  ASSERT_TRUE(client_->makeWindow("w", 0, 0, 1920, 1080, "000000", "Typing").has_value());
  share("Display 1 (main) 1920×1080");
  const std::size_t before = settle();
  const double startedAt = clientTime("time");
  for (int i = 0; i < 30; ++i) {
    // Blanks the character's cell in the background colour before the other letter is drawn, so
    // each round really changes pixels.
    ASSERT_TRUE(client_->send("rect w 600 400 8 14 000000").has_value());
    ASSERT_TRUE(
        client_->send(std::string("text w 600 412 ffffff ") + (i % 2 ? "x" : "o")).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double endedAt = clientTime("time");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto sent = frames();
  std::size_t during = 0;
  // Adds 1 for each frame of either size sent by the end of typing, with 0.1 seconds of grace for
  // one under way.
  for (std::size_t i = before; i < sent.size(); ++i) during += sent[i].time <= endedAt + 0.1;
  const double seconds = endedAt - startedAt;
  // The 30 rounds take at least 3 seconds; for exactly 3 that means at most 7 frames and at least
  // 2.
  EXPECT_LE(static_cast<double>(during), 2 * seconds + 1);
  EXPECT_GE(static_cast<double>(during), seconds / 2) << "the change is still sent";
}

TEST_F(CaptureEngineX11Test, ACoveredWindowIsSentWithItsOwnPixels) {
  ASSERT_TRUE(client_->makeWindow("under", 100, 100, 400, 300, "ff0000", "Under").has_value());
  ASSERT_TRUE(client_->makeWindow("over", 300, 200, 400, 300, "00ff00", "Over").has_value());
  share("VantorelTest: Under");
  ASSERT_TRUE(waitFor([](const auto& fs) {
    return std::any_of(fs.begin(), fs.end(), [](const SentFrame& f) { return f.width == 400; });
  }));
  const auto sent = frames();
  auto crisp =
      std::find_if(sent.begin(), sent.end(), [](const SentFrame& f) { return f.width == 400; });
  EXPECT_EQ(crisp->height, 300);
  // Points within the window: (20, 20) is in the open, while (300, 250) is at (400, 350) on the
  // screen, under the green window that starts at (300, 200). Both must be red.
  for (const auto& [x, y] : {std::pair{20, 20}, std::pair{300, 250}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    const auto colour = jpegPixel(*crisp->jpeg, x, y);
    EXPECT_GT(colour[0], 230);
    EXPECT_LT(colour[1], 30);
    EXPECT_LT(colour[2], 30);
  }
  // Motion frames of a window are half its size too.
  EXPECT_EQ(sent.front().width, 200);
}

TEST_F(CaptureEngineX11Test, ClosingASharedWindowCallsOnStopWithTheError) {
  LogCapture log;
  ASSERT_TRUE(client_->makeWindow("w", 100, 100, 400, 300, "ff0000", "Shared").has_value());
  share("VantorelTest: Shared");
  // Waits for a frame first, so the window closes under a stream that is already running.
  ASSERT_TRUE(waitFor([](const auto& fs) { return !fs.empty(); }));
  ASSERT_TRUE(client_->send("destroy w").has_value());
  // Held to the end of the test, as `stops_` is read directly below.
  std::unique_lock lock(lock_);
  ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !stops_.empty(); }));
  ASSERT_TRUE(stops_[0].has_value());
  EXPECT_EQ(stops_[0]->code, CaptureServiceError::Code::sourceGone);
  EXPECT_TRUE(log.contains("capture", LogLevel::error, "stream stopped: The window closed."));
}

TEST_F(CaptureEngineX11Test, TwoChangesAMillisecondApartBothReachTheMotionFrames) {
  ASSERT_TRUE(client_->makeWindow("w", 100, 100, 400, 300, "000000", "Pairs").has_value());
  VantorelConfig config;
  config.motionFPS = 20;  // the rate the coordinator picks for a few viewers: one per frame
  share("VantorelTest: Pairs", config);
  ASSERT_TRUE(waitFor([](const std::vector<SentFrame>& fs) {
    return std::any_of(fs.begin(), fs.end(), [](const SentFrame& f) { return f.width == 400; });
  }));
  // A change within a motion interval of the crisp frame waits for the next one (the crisp frame
  // counts as sent): start past that.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The first change of a pair is grabbed at once, the second, a millisecond later, a frame
  // interval after it: that second frame must go out as a motion frame, not wait for the crisp
  // one half a second later.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t left = 0x100000u * static_cast<std::uint32_t>(1 + i % 15) + 0x40;
    // Green moves by 112 or 128 from one round to the next, far more than the tolerance of 24, so
    // a frame of the previous pair cannot pass for this one. Round 0 gives 001080, round 1 gives
    // 008080.
    const std::uint32_t right = 0x001000u * static_cast<std::uint32_t>(1 + (i * 7) % 15) + 0x80;
    const std::size_t before = frames().size();
    char command[64];
    std::snprintf(command, sizeof command, "pair w 1 %06x %06x", left, right);
    ASSERT_TRUE(client_->send(command).has_value());
    const bool both = waitFor(
        [&](const std::vector<SentFrame>& fs) {
          for (std::size_t f = before; f < fs.size(); ++f) {
            // Only motion frames count, half the window's width of 400. The points (50, 75) and
            // (150, 75) below are the middles of the two halves of a 200×150 picture.
            if (fs[f].width != 200) continue;
            if (near(jpegPixel(*fs[f].jpeg, 50, 75), left, 24) &&
                near(jpegPixel(*fs[f].jpeg, 150, 75), right, 24)) {
              return true;
            }
          }
          return false;
        },
        0.4);
    ASSERT_TRUE(both) << "a motion frame with both halves of pair " << i;
    // Pairs start at different points of the frame cadence.
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + 7 * (i % 5)));
  }
}

TEST_F(CaptureEngineX11Test, WindowsOfXtClientsAreListedInMenuOrderAndCanBeShared) {
  auto desktop = TestDesktop::start(xvfb_->displayName(), TestDesktop::Compositor::none);
  ASSERT_TRUE(desktop.has_value()) << desktop.error().message;
  std::vector<pid_t> logos;
  for (const char* geometry : {"400x300+100+100", "400x300+700+100"}) {
    auto pid = spawnProcess({"xlogo", "-geometry", geometry}, {{"DISPLAY", xvfb_->displayName()}});
    ASSERT_TRUE(pid.has_value()) << "xlogo (package x11-apps): " << pid.error();
    logos.push_back(*pid);
  }
  // xlogo sets no _NET_WM_PID: its process comes from the X-Resource extension.
  std::vector<CaptureSource> windows, apps;
  // Up to 10 seconds for both windows to appear. The lists are emptied each round, or a window
  // seen twice would count as two.
  for (int i = 0; i < 200 && windows.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    windows.clear();
    apps.clear();
    for (const CaptureSource& s : listSources()) {
      if (s.title == "XLogo: xlogo") windows.push_back(s);
      if (s.title == "XLogo (app)") apps.push_back(s);
    }
  }
  ASSERT_EQ(windows.size(), 2u);
  // Skips the seven characters before the number and compares by value, since as text 10 would
  // sort before 9.
  EXPECT_LT(std::stoul(windows[0].id.substr(7)), std::stoul(windows[1].id.substr(7)))
      << "same name and title: by window number";
  ASSERT_EQ(apps.size(), 2u);
  // One entry for each process, in order of process number, which need not be the order they were
  // started in.
  EXPECT_EQ(apps[0].id, "app-" + std::to_string(std::min(logos[0], logos[1])));
  EXPECT_EQ(apps[1].id, "app-" + std::to_string(std::max(logos[0], logos[1])));
  for (const CaptureSource& source : windows) {
    SCOPED_TRACE(source.id);
    // `frames_` still holds the first window's frames when the second is shared, and both windows
    // have the same size, so only frames from here on count. The second start() comes with no stop
    // between.
    const std::size_t before = frames().size();
    start(source);
    ASSERT_TRUE(waitFor([&](const std::vector<SentFrame>& fs) {
      return std::any_of(fs.begin() + static_cast<long>(before), fs.end(),
                         [](const SentFrame& f) { return f.width == 400 && f.height == 300; });
    })) << "the crisp frame of the shared window";
  }
  for (const pid_t pid : logos) terminateProcess(pid);
}

}  // namespace
}  // namespace vantorel::testing
