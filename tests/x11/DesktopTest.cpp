// The X11 capture service on a bare X server and on a desktop: Debian's openbox framing the
// windows, with or without picom compositing the screen.
#include <algorithm>
#include <thread>

#include "tests/support/TestDesktop.h"
#include "tests/x11/X11Fixture.h"

namespace vantorel::testing {
namespace {

using Compositor = TestDesktop::Compositor;

// No value: no window manager at all.
using Desktop = std::optional<Compositor>;

// Runs the same three tests on four kinds of desktop. The parameter only decides what SetUp puts
// on the fixture's Xvfb; the test bodies don't look at it. They find windows by id or title and
// read positions from the listing where a display position matters, because a window manager may
// put a window somewhere other than where the client asked.
class DesktopTest : public X11Test, public ::testing::WithParamInterface<Desktop> {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    // A fatal assertion inside the base SetUp only returns from that call, so it is checked here
    // before xvfb_ is used. An empty parameter leaves desktop_ null, which is the bare X server.
    if (HasFatalFailure() || !GetParam()) return;
    auto started = TestDesktop::start(xvfb_->displayName(), *GetParam());
    // Only glx may be skipped, and only when the error's `started` flag is set. Any other failure
    // goes on to the assertion below and fails the test.
    if (!started && started.error().started && *GetParam() == Compositor::glx) {
      GTEST_SKIP() << "picom's glx backend does not start here: " << started.error().message;
    }
    ASSERT_TRUE(started.has_value()) << started.error().message;
    desktop_ = std::move(*started);
  }
  void TearDown() override {
    // The base class tears down first, while the window manager and compositor are still there.
    X11Test::TearDown();
    desktop_.reset();
  }

  // Waits until the listing's windows are `ids`, back to front.
  bool waitForStacking(const std::vector<unsigned long>& ids) {
    // 200 rounds with 50 ms pauses give about 10 seconds, plus the time the listings take. A
    // failed listing leaves `listed` empty, so it cannot match a non-empty `ids` and is tried
    // again.
    for (int i = 0; i < 200; ++i) {
      auto content = listContent(*service_);
      std::vector<unsigned long> listed;
      if (content) {
        for (const auto& w : content->windows) listed.push_back(w.windowID);
      }
      if (listed == ids) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::unique_ptr<TestDesktop> desktop_;
};

TEST_P(DesktopTest, ListsTheClientWindowsWithTheirTitlesInStackingOrder) {
  auto a = client_->makeWindow("a", 100, 100, 400, 300, "ff0000", "First");
  auto b = client_->makeWindow("b", 300, 200, 400, 300, "00ff00", "Second");
  auto c = client_->makeWindow("c", 500, 300, 400, 300, "0000ff", "Third");
  ASSERT_TRUE(a && b && c);
  // New windows come up on top, so the order of creation is the order from back to front. The
  // whole vector must match, so one additional frame window in the listing would fail this.
  ASSERT_TRUE(waitForStacking({*a, *b, *c})) << "the client windows, not their frames";
  ASSERT_TRUE(client_->send("raise a").has_value());
  ASSERT_TRUE(waitForStacking({*b, *c, *a})) << "raised to the front";
  auto content = listContent(*service_);
  ASSERT_TRUE(content.has_value());
  const std::vector<std::string> titles = {"Second", "Third", "First"};
  for (std::size_t i = 0; i < titles.size(); ++i) {
    SCOPED_TRACE(titles[i]);
    const CaptureWindow& w = content->windows[i];
    EXPECT_EQ(w.title, titles[i]);
    EXPECT_EQ(w.layer, 0);
    // This is the size passed to makeWindow; a rectangle that took in openbox's decorations would
    // be larger.
    EXPECT_EQ(w.frame.width, 400);
    EXPECT_EQ(w.frame.height, 300);
    ASSERT_TRUE(w.owningApplication.has_value());
    EXPECT_EQ(w.owningApplication->processID, client_->pid());
  }
}

TEST_P(DesktopTest, WindowCaptureOfACoveredWindowShowsItsOwnColour) {
  ASSERT_TRUE(client_->makeWindow("under", 100, 100, 400, 300, "ff0000", "Under").has_value());
  ASSERT_TRUE(client_->makeWindow("over", 200, 150, 400, 300, "00ff00", "Over").has_value());
  auto under = windowTitled("Under");
  ASSERT_TRUE(under.has_value());
  startCapture(CaptureFilter::ofWindow(*under), configuration(800, 600));
  auto buffer = recorder_.waitForComplete(1);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->width(), 400) << "the client's own area, without the frame";
  EXPECT_EQ(buffer->height(), 300);
  ASSERT_EQ(buffer->lockForReading(), 0);
  // With both windows where they were asked to be, "over" begins at (200 - 100, 150 - 100) = (100,
  // 50) in the coordinates of "under". So (397, 297) and (300, 200) are covered, and (2, 2) is
  // not.
  for (const auto& [x, y] : {std::pair{2, 2}, std::pair{397, 297}, std::pair{300, 200}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(pixelAt(*buffer, x, y), 0xff0000u);
  }
  buffer->unlockForReading();
  // Drawing into the covered part is a change of the window's own contents.
  ASSERT_TRUE(client_->send("rect under 250 150 40 40 0000ff").has_value());
  bool drawn = false;
  // Polls for about 5 seconds, since the drawing reaches a frame some time after the command. The
  // sample at (260, 160) lies inside the 40x40 square drawn from (250, 150).
  for (int i = 0; i < 200 && !drawn; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto latest = recorder_.latest();
    // No frame yet, or a refused lock, costs only this round. The unlock below is reached only
    // after a successful lock.
    if (!latest || latest->lockForReading() != 0) continue;
    drawn = pixelAt(*latest, 260, 160) == 0x0000ffu;
    latest->unlockForReading();
  }
  EXPECT_TRUE(drawn) << "drawing under the covering window shows";
}

TEST_P(DesktopTest, AppCaptureShowsThatProcessesWindowsOverBlack) {
  auto other = XTestClient::start(xvfb_->displayName(), "OtherApp");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(client_->makeWindow("a", 100, 100, 300, 200, "ff0000", "Mine 1").has_value());
  ASSERT_TRUE(client_->makeWindow("b", 1000, 500, 300, 200, "0000ff", "Mine 2").has_value());
  ASSERT_TRUE((*other)->makeWindow("c", 150, 150, 400, 300, "00ff00", "Theirs").has_value());
  auto mine = windowTitled("Mine 1");
  auto theirs = windowTitled("Theirs");
  ASSERT_TRUE(mine && theirs);
  // Only the process ID is filled in, so that is what ties the filter to the client's two windows.
  CaptureApplication app;
  app.processID = client_->pid();
  startCapture(CaptureFilter::ofApplication(app, mainDisplay()), configuration());
  auto buffer = recorder_.waitForComplete(1);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->lockForReading(), 0);
  // Display coordinates are used directly as buffer positions, so the checks need a capture that
  // is unscaled and starts at the display's origin.
  const int x = static_cast<int>(mine->frame.x), y = static_cast<int>(mine->frame.y);
  EXPECT_EQ(pixelAt(*buffer, x + 5, y + 5), 0xff0000u);
  // With the windows placed as asked this is (390, 290), inside "Theirs", which spans 150 to 549
  // across and 150 to 449 down.
  EXPECT_EQ(pixelAt(*buffer, x + 290, y + 190), 0xff0000u) << "under the other app's window";
  EXPECT_EQ(pixelAt(*buffer, x + 150, y - 8), 0x000000u) << "no window manager's frame";
  // Placed as asked, this is (545, 445). "Mine 1" ends at (399, 299), so green here could only
  // come from the other application.
  EXPECT_EQ(pixelAt(*buffer, static_cast<int>(theirs->frame.x + theirs->frame.width - 5),
                    static_cast<int>(theirs->frame.y + theirs->frame.height - 5)),
            0x000000u)
      << "the other app";
  buffer->unlockForReading();

  // The application's drawing shows; when it quits, the stream ends.
  auto second = windowTitled("Mine 2");
  ASSERT_TRUE(second.has_value());
  // Counted before the drawing is sent, so waiting for one more skips the frames already recorded.
  const std::size_t shown = FrameRecorder::completes(recorder_.entries());
  ASSERT_TRUE(client_->send("rect b 0 0 50 50 ffffff").has_value());
  buffer = recorder_.waitForComplete(shown + 1);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->lockForReading(), 0);
  EXPECT_EQ(pixelAt(*buffer, static_cast<int>(second->frame.x) + 10,
                    static_cast<int>(second->frame.y) + 10),
            0xffffffu);
  buffer->unlockForReading();
  buffer.reset();
  // Destroying the client ends the captured application, and its windows go with it.
  client_.reset();
  ASSERT_TRUE(recorder_.waitUntil([](const auto&, const auto& stops) { return !stops.empty(); }));
  EXPECT_EQ(recorder_.stops()[0].error.code, CaptureServiceError::Code::sourceGone);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopTest,
                         ::testing::Values(Desktop(), Desktop(Compositor::none),
                                           Desktop(Compositor::xrender), Desktop(Compositor::glx)),
                         [](const auto& info) {
                           // GoogleTest needs a distinct alphanumeric name for each value.
                           // TestDesktop::name takes a compositor, so the empty value gets its
                           // name here.
                           return std::string(info.param ? TestDesktop::name(*info.param) : "bare");
                         });

}  // namespace
}  // namespace vantorel::testing
