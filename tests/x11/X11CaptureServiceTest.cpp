// The X11 capture service on a real Xvfb with a real X client drawing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "tests/support/TempDir.h"
#include "tests/x11/X11Fixture.h"

// Last: Xlib's macros (None, Bool, Status) would break gtest's headers.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

namespace vantorel::testing {
namespace {

using Code = CaptureServiceError::Code;
using Entries = std::vector<FrameRecorder::Entry>;
using Stops = std::vector<FrameRecorder::Stop>;

// A second connection of the test process itself, for what a window manager or a settings
// daemon would do.
class TestDisplay {
 public:
  // XOpenDisplay gives null when it can't connect; root, atom and setAtoms need a connection that
  // opened.
  explicit TestDisplay(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~TestDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
  void setAtoms(Window window, const char* property, std::vector<Atom> atoms, Atom type = XA_ATOM) {
    // Xlib takes the items of a format 32 property as an array of long, even where long has 64
    // bits. The list also carries plain numbers, such as a process id or a desktop index, when the
    // type is XA_CARDINAL.
    std::vector<long> values(atoms.begin(), atoms.end());
    XChangeProperty(display_, window, atom(property), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
    // Waits until the server has handled the change, so that the service, which has a connection
    // of its own, finds it afterwards.
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// True only if one single dirty rectangle contains the whole area; two that cover it between them
// don't count. A frame without dirty rectangles covers nothing.
bool frameCovers(const CaptureFrameInfo& info, const Rect& area) {
  if (!info.dirtyRects) return false;
  for (const Rect& r : *info.dirtyRects) {
    // For the area {200, 300, 100, 50}, a rectangle has to start at or before (200, 300) and reach
    // at least to (300, 350).
    if (r.x <= area.x && r.y <= area.y && r.x + r.width >= area.x + area.width &&
        r.y + r.height >= area.y + area.height)
      return true;
  }
  return false;
}

TEST_F(X11Test, ListsTheScreenAndTheClientWindowsButNotOurOwn) {
  ASSERT_TRUE(client_->makeWindow("a", 100, 120, 300, 200, "ff0000", "Item 10").has_value());
  ASSERT_TRUE(client_->makeWindow("b", 500, 120, 320, 240, "00ff00", "Item 9").has_value());
  // A window of this very process, with our process id, as the menu of the app would be.
  TestDisplay ours(xvfb_->displayName());
  // Larger than both client windows, titled and mapped, so that neither its size nor a missing
  // title can be what keeps it out of the list.
  const Window own = XCreateSimpleWindow(ours.get(), ours.root(), 0, 0, 400, 400, 0, 0, 0);
  XStoreName(ours.get(), own, "Vantorel menu");
  ours.setAtoms(own, "_NET_WM_PID", {static_cast<Atom>(getpid())}, XA_CARDINAL);
  XMapWindow(ours.get(), own);
  XSync(ours.get(), False);

  auto content = listContent(*service_);
  ASSERT_TRUE(content.has_value()) << content.error().message;
  ASSERT_EQ(content->displays.size(), 1u);
  EXPECT_EQ(content->displays[0].frame, (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(content->displays[0].isMain);

  // Three windows are mapped, but the one with this process's id must not appear.
  ASSERT_EQ(content->windows.size(), 2u);
  const CaptureWindow& a = content->windows[0];  // back to front: made first, so behind
  const CaptureWindow& b = content->windows[1];
  EXPECT_EQ(a.title, "Item 10");
  EXPECT_EQ(b.title, "Item 9");
  EXPECT_EQ(a.frame, (Rect{100, 120, 300, 200}));
  EXPECT_EQ(b.frame, (Rect{500, 120, 320, 240}));
  EXPECT_EQ(a.layer, 0);
  ASSERT_TRUE(a.owningApplication.has_value());
  EXPECT_EQ(a.owningApplication->processID, client_->pid());
  EXPECT_EQ(a.owningApplication->applicationName, "VantorelTest");
  EXPECT_EQ(a.owningApplication->bundleID, "VantorelTest");
  // Both windows belong to one process, which makes a single application entry.
  ASSERT_EQ(content->applications.size(), 1u);
  EXPECT_EQ(content->applications[0].processID, client_->pid());
}

TEST_F(X11Test, FollowsTheWindowManagersStackingListLayersAndScale) {
  auto a = client_->makeWindow("a", 0, 0, 300, 200, "ff0000", "Back");
  auto b = client_->makeWindow("b", 0, 0, 300, 200, "00ff00", "Dock");
  auto c = client_->makeWindow("c", 0, 0, 300, 200, "0000ff", "Above");
  auto d = client_->makeWindow("d", 0, 0, 300, 200, "ffffff", "Elsewhere");
  ASSERT_TRUE(a && b && c && d);
  TestDisplay wm(xvfb_->displayName());
  wm.setAtoms(*b, "_NET_WM_WINDOW_TYPE", {wm.atom("_NET_WM_WINDOW_TYPE_DOCK")});
  wm.setAtoms(*c, "_NET_WM_STATE", {wm.atom("_NET_WM_STATE_ABOVE")});
  // The window is put on desktop 1 while the next line makes desktop 0 the current one.
  wm.setAtoms(*d, "_NET_WM_DESKTOP", {1}, XA_CARDINAL);
  wm.setAtoms(wm.root(), "_NET_CURRENT_DESKTOP", {0}, XA_CARDINAL);
  // The stacking list runs from bottom to top and differs on purpose from the order a, b, c, d in
  // which the windows were made, so the expected order can only come from this property.
  wm.setAtoms(wm.root(), "_NET_CLIENT_LIST_STACKING", {*c, *d, *b, *a}, XA_WINDOW);
  // A HiDPI desktop: points are half the pixels.
  const std::string resources = "Xft.dpi:\t192\n";
  XChangeProperty(wm.get(), wm.root(), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()),
                  static_cast<int>(resources.size()));
  XSync(wm.get(), False);
  // A new service is made here, when the resource string with the scale is already in place.
  auto service = X11CaptureService::make(xvfb_->displayName());

  auto content = listContent(*service);
  ASSERT_TRUE(content.has_value());
  std::vector<std::pair<std::string, std::int64_t>> listed;
  for (const auto& w : content->windows) listed.emplace_back(w.title.value_or("?"), w.layer);
  // The window on another workspace is not on screen.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"Above", 3}, {"Dock", 20}, {"Back", 0}}));
  // 192 dpi is twice the usual 96, so the scale is 2: the 1920×1080 screen becomes 960×540 points,
  // and the 300×200 window below 150×100.
  EXPECT_EQ(content->displays.at(0).frame, (Rect{0, 0, 960, 540}));
  EXPECT_EQ(content->windows.at(0).frame, (Rect{0, 0, 150, 100}));
}

TEST_F(X11Test, DisplayStreamDeliversDirtyRectanglesOnlyWhenSomethingChanged) {
  ASSERT_TRUE(client_->makeWindow("w", 0, 0, 1000, 800, "000000", "Canvas").has_value());
  startCapture(CaptureFilter::ofDisplay(mainDisplay()), configuration());
  auto first = recorder_.waitForComplete(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), 1920);
  EXPECT_EQ(first->height(), 1080);
  // The first frame is all new, then one idle frame says nothing changed (the server's own
  // software cursor may first report its few pixels once).
  ASSERT_TRUE(recorder_.waitUntil([](const Entries& e, const Stops&) {
    return std::any_of(e.begin(), e.end(),
                       [](const auto& f) { return f.info.status == CaptureFrameStatus::idle; });
  }));
  EXPECT_TRUE(frameCovers(recorder_.entries()[0].info, Rect{0, 0, 1920, 1080}));
  // The wait above has seen an idle entry, so the loop ends inside the list. At most two more
  // frames (i = 1 and 2) may come before it, and neither may mark the top left 100×100 as new.
  for (std::size_t i = 1; recorder_.entries()[i].info.status != CaptureFrameStatus::idle; ++i) {
    ASSERT_LT(i, 3u);
    EXPECT_FALSE(frameCovers(recorder_.entries()[i].info, Rect{0, 0, 100, 100}));
  }

  // Counted just before drawing, so an extra frame for the cursor isn't taken for the one with the
  // rectangle.
  const std::size_t shown = FrameRecorder::completes(recorder_.entries());
  ASSERT_TRUE(client_->send("rect w 200 300 100 50 ff8000").has_value());
  auto drawn = recorder_.waitForComplete(shown + 1);
  ASSERT_NE(drawn, nullptr);
  const auto entries = recorder_.entries();
  // An idle frame may already have followed the drawn one; the complete frame is then the last but
  // one.
  const CaptureFrameInfo& info = entries.back().info.status == CaptureFrameStatus::complete
                                     ? entries.back().info
                                     : entries[entries.size() - 2].info;
  EXPECT_TRUE(frameCovers(info, Rect{200, 300, 100, 50}));
  double dirtyArea = 0;
  for (const Rect& r : *info.dirtyRects) dirtyArea += r.area();
  // The limit is 207360 pixels and the rectangle has 5000, so the reported area may be coarser
  // than the drawing but not close to the whole screen.
  EXPECT_LT(dirtyArea, 1920.0 * 1080 / 10) << "only the drawn area is dirty";
  EXPECT_EQ(info.scaleFactor, 1.0);
  EXPECT_EQ(info.contentRect, (Rect{0, 0, 1920, 1080}));
  ASSERT_EQ(drawn->lockForReading(), 0);
  // (250, 320) is inside the orange rectangle; (150, 320) is left of it, where the canvas is still
  // black.
  EXPECT_EQ(pixelAt(*drawn, 250, 320), 0xff8000u);
  EXPECT_EQ(pixelAt(*drawn, 150, 320), 0x000000u);
  drawn->unlockForReading();

  // Still: after at most one idle frame, nothing.
  ASSERT_TRUE(recorder_.waitUntil([](const Entries& e, const Stops&) {
    return e.back().info.status == CaptureFrameStatus::idle;
  }));
  const std::size_t settled = recorder_.entries().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(recorder_.entries().size(), settled);
  EXPECT_TRUE(stopStream(*stream_).has_value());
  // The first stop ended the stream, so a second one is answered with an error.
  EXPECT_EQ(stopStream(*stream_).error().code, Code::notStarted);
}

TEST_F(X11Test, BuffersFitTheRequestButNeverExceedNativePixels) {
  // scaleFactor is the number of buffer pixels per point: 960 pixels for 1920 points give 0.5.
  struct Case {
    int width, height;
    int expectedWidth, expectedHeight;
    double scaleFactor;
  };
  // The smaller of the two ratios decides, and it is at most 1. A request of 960×1080 allows 0.5
  // across and 1 down, so 0.5 is used for both and the buffer is 960×540.
  const Case cases[] = {
      {3840, 2160, 1920, 1080, 1.0},  // twice the points: native is the limit
      {1920, 1080, 1920, 1080, 1.0},
      {960, 540, 960, 540, 0.5},
      {960, 1080, 960, 540, 0.5},  // aspect ratio kept
  };
  const CaptureDisplay display = mainDisplay();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    FrameRecorder recorder;
    auto stream =
        service_->makeStream(CaptureFilter::ofDisplay(display), configuration(c.width, c.height),
                             recorder.queue(), recorder.handlers());
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(startStream(**stream).has_value());
    auto buffer = recorder.waitForComplete(1);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->width(), c.expectedWidth);
    EXPECT_EQ(buffer->height(), c.expectedHeight);
    EXPECT_EQ(recorder.entries()[0].info.scaleFactor, c.scaleFactor);
    EXPECT_TRUE(stopStream(**stream).has_value());
    // Waits for an empty job on the queue of the handlers, so that deliveries queued earlier are
    // done before this round's recorder goes out of scope.
    recorder.queue()->sync([] {});
  }
}

TEST_F(X11Test, ClosedWindowStopsTheStreamWithAnError) {
  ASSERT_TRUE(client_->makeWindow("w", 100, 100, 400, 300, "ff0000", "Closing").has_value());
  // This description is taken while the window exists and is used again below, after the window
  // has gone.
  auto window = windowTitled("Closing");
  ASSERT_TRUE(window.has_value());
  startCapture(CaptureFilter::ofWindow(*window), configuration(400, 300));
  ASSERT_NE(recorder_.waitForComplete(1), nullptr);
  ASSERT_TRUE(client_->send("destroy w").has_value());
  ASSERT_TRUE(recorder_.waitUntil([](const Entries&, const Stops& s) { return !s.empty(); }));
  const auto stops = recorder_.stops();
  // The report names the stream it belongs to, which must be the one that was started.
  EXPECT_EQ(stops[0].stream, stream_.get());
  EXPECT_EQ(stops[0].error.code, Code::sourceGone);
  EXPECT_EQ(stops[0].error.message, "The window closed.");
  // A stream that ended with an error counts as not started, so stopping it afterwards is refused.
  EXPECT_EQ(stopStream(*stream_).error().code, Code::notStarted);

  // A window that is already gone does not start.
  FrameRecorder other;
  auto again = service_->makeStream(CaptureFilter::ofWindow(*window), configuration(400, 300),
                                    other.queue(), other.handlers());
  // Making the stream still succeeds; the missing window is noticed only by the start.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(startStream(**again).error().code, Code::sourceGone);
}

TEST_F(X11Test, UnpluggedMonitorStopsTheStream) {
  TestDisplay settings(xvfb_->displayName());
  // A RandR monitor without outputs is laid over the right half of the 1920×1080 screen, as a
  // stand-alone piece that can be taken away while the server keeps running.
  XRRMonitorInfo* monitor = XRRAllocateMonitor(settings.get(), 0);
  monitor->name = settings.atom("SIDE");
  monitor->x = 960;
  monitor->width = 960;
  monitor->height = 1080;
  monitor->mwidth = monitor->mheight = 200;
  XRRSetMonitor(settings.get(), settings.root(), monitor);
  XSync(settings.get(), False);
  auto content = listContent(*service_);
  ASSERT_TRUE(content.has_value());
  ASSERT_EQ(content->displays.size(), 2u);
  // Found by its position, x = 960, so the order in which the displays are listed doesn't matter.
  auto side = std::find_if(content->displays.begin(), content->displays.end(),
                           [](const CaptureDisplay& d) { return d.frame.x == 960; });
  ASSERT_NE(side, content->displays.end());
  // A second monitor must not lead to two main displays or to none.
  EXPECT_EQ(std::count_if(content->displays.begin(), content->displays.end(),
                          [](const CaptureDisplay& d) { return d.isMain; }),
            1);

  startCapture(CaptureFilter::ofDisplay(*side), configuration());
  auto buffer = recorder_.waitForComplete(1);
  ASSERT_NE(buffer, nullptr);
  // The buffer has the width of the monitor, not the 1920 of the whole screen.
  EXPECT_EQ(buffer->width(), 960);
  // The name is still read from the structure here, so XFree has to come after this call.
  XRRDeleteMonitor(settings.get(), settings.root(), monitor->name);
  XSync(settings.get(), False);
  XFree(monitor);
  ASSERT_TRUE(recorder_.waitUntil([](const Entries&, const Stops& s) { return !s.empty(); }));
  EXPECT_EQ(recorder_.stops()[0].error.code, Code::sourceGone);
}

TEST_F(X11Test, AServerThatGoesAwayStopsTheStreamAndListingFails) {
  startCapture(CaptureFilter::ofDisplay(mainDisplay()), configuration());
  ASSERT_NE(recorder_.waitForComplete(1), nullptr);
  // The client is let go while its server still runs; the kill then cuts off a stream that is
  // capturing.
  client_.reset();
  xvfb_->kill();
  ASSERT_TRUE(recorder_.waitUntil([](const Entries&, const Stops& s) { return !s.empty(); }));
  // The running stream reports a lost connection, while the new listing below reports that there
  // is no display: the two codes tell the cases apart.
  EXPECT_EQ(recorder_.stops()[0].error.code, Code::connectionLost);
  auto content = listContent(*service_);
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().code, Code::noDisplay);
}

TEST_F(X11Test, QueueDepthBoundsTheBuffersAliveAndChangesAccumulateMeanwhile) {
  ASSERT_TRUE(client_->makeWindow("w", 0, 0, 800, 600, "000000", "Canvas").has_value());
  auto c = configuration(1920, 1080, 0.02);
  c.queueDepth = 2;
  // The recorder keeps the buffers it receives, so with a depth of 2 two complete frames use up
  // the stream's whole supply.
  startCapture(CaptureFilter::ofDisplay(mainDisplay()), c, /*keepBuffers=*/true);
  ASSERT_NE(recorder_.waitForComplete(1), nullptr);
  ASSERT_TRUE(client_->send("rect w 10 10 20 20 ffffff").has_value());
  ASSERT_NE(recorder_.waitForComplete(2), nullptr);
  // Both buffers are held: these changes wait, and add up.
  ASSERT_TRUE(client_->send("rect w 100 100 20 20 ff0000").has_value());
  ASSERT_TRUE(client_->send("rect w 500 400 30 30 00ff00").has_value());
  // 300 ms are fifteen intervals of 0.02 s, plenty for a third frame if a buffer were free.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(FrameRecorder::completes(recorder_.entries()), 2u) << "no buffer left to grab into";
  // The buffers have to be given up before the wait below, or the third frame would have nothing
  // to be written to.
  recorder_.dropBuffers();
  auto buffer = recorder_.waitForComplete(3);
  ASSERT_NE(buffer, nullptr) << "grabs resume once buffers come back";
  const auto entries = recorder_.entries();
  // Searched from the back, because idle entries may follow the complete frame that is wanted.
  auto third = std::find_if(entries.rbegin(), entries.rend(), [](const auto& e) {
    return e.info.status == CaptureFrameStatus::complete;
  });
  // Both rectangles, drawn while no buffer was free, must be marked in this one frame; a viewer
  // that repaints only dirty areas would otherwise miss one of them.
  EXPECT_TRUE(frameCovers(third->info, Rect{100, 100, 20, 20}));
  EXPECT_TRUE(frameCovers(third->info, Rect{500, 400, 30, 30}));
  ASSERT_EQ(buffer->lockForReading(), 0);
  EXPECT_EQ(pixelAt(*buffer, 110, 110), 0xff0000u);
  EXPECT_EQ(pixelAt(*buffer, 510, 410), 0x00ff00u);
  buffer->unlockForReading();
}

TEST_F(X11Test, TheCursorIsDrawnInAndItsMotionIsAChange) {
  // The window fills the screen with a single grey, so a pixel of another colour near the pointer
  // belongs to the cursor.
  ASSERT_TRUE(client_->makeWindow("w", 0, 0, 1920, 1080, "404040", "Grey").has_value());
  ASSERT_TRUE(client_->send("warp 500 500").has_value());
  startCapture(CaptureFilter::ofDisplay(mainDisplay()), configuration());
  auto buffer = recorder_.waitForComplete(1);
  ASSERT_NE(buffer, nullptr);
  auto cursorPixels = [](PixelBuffer& b, int cx, int cy) {
    int differing = 0;
    EXPECT_EQ(b.lockForReading(), 0);
    // Looks at a square of 24×24 pixels around the point: for 500 that is 488 to 511. The point
    // must be at least 12 pixels from the edges.
    for (int y = cy - 12; y < cy + 12; ++y)
      for (int x = cx - 12; x < cx + 12; ++x) differing += pixelAt(b, x, y) != 0x404040u;
    b.unlockForReading();
    return differing;
  };
  EXPECT_GT(cursorPixels(*buffer, 500, 500), 10);
  ASSERT_TRUE(client_->send("warp 900 700").has_value());
  buffer = recorder_.waitForComplete(2);
  ASSERT_NE(buffer, nullptr);
  // The place the cursor left must be plain grey again, so the frame has to renew the old spot as
  // well as the new one.
  EXPECT_EQ(cursorPixels(*buffer, 500, 500), 0);
  EXPECT_GT(cursorPixels(*buffer, 900, 700), 10);
}

TEST_F(X11Test, WhileDamageKeepsComingFramesFollowASteadyCadence) {
  ASSERT_TRUE(client_->makeWindow("w", 0, 0, 640, 480, "000000", "Bars").has_value());
  startCapture(CaptureFilter::ofDisplay(mainDisplay()), configuration(1920, 1080, 0.05));
  ASSERT_NE(recorder_.waitForComplete(1), nullptr);
  ASSERT_TRUE(client_->send("bars w 60").has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ASSERT_TRUE(client_->send("still").has_value());
  std::vector<double> times;
  // Idle entries are left out, since the interval is checked between complete frames.
  for (const auto& e : recorder_.entries()) {
    if (e.info.status == CaptureFrameStatus::complete) times.push_back(e.time);
  }
  // Two seconds at 0.05 s give about 40 frames; asking for half of them leaves room for a slow
  // machine.
  ASSERT_GE(times.size(), 20u) << "about 40 frames in 2 s";
  // The frames keep coming, one interval apart or more, never closer. (How rarely an interval
  // is longer depends on the machine's speed; bench/x11_capture measures it.)
  for (std::size_t i = 2; i < times.size(); ++i) {
    // With i starting at 2, the gap between the frame from the start of the capture and the next
    // one is not compared. The 1e-6 allows for rounding in the subtraction.
    EXPECT_GE(times[i] - times[i - 1], 0.05 - 1e-6) << i;
  }
}

TEST_F(X11Test, TheFirstChangeAfterAStillMomentIsGrabbedAtOnce) {
  ASSERT_TRUE(client_->makeWindow("w", 0, 0, 640, 480, "000000", "Canvas").has_value());
  // One frame a second at most: a change that waited for the next slot would wait long.
  startCapture(CaptureFilter::ofDisplay(mainDisplay()), configuration(1920, 1080, 1.0));
  ASSERT_NE(recorder_.waitForComplete(1), nullptr);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the slot of the last
    // Taken after the pause, so the frame waited for below is one that came after this count.
    const std::size_t shown = FrameRecorder::completes(recorder_.entries());
    // The colours go green, red, green, so each round really changes the pixels of the same
    // rectangle.
    auto answer = client_->send("rect w 10 10 50 50 " + std::string(i % 2 ? "ff0000" : "00ff00"));
    ASSERT_TRUE(answer.has_value());
    // Read after the client's answer, so the time the command takes isn't counted. A frame grabbed
    // even before the answer gives a negative difference, which passes too.
    const double drawnAt = steadyNow();
    ASSERT_NE(recorder_.waitForComplete(shown + 1), nullptr);
    const auto entries = recorder_.entries();
    auto last = std::find_if(entries.rbegin(), entries.rend(), [](const auto& e) {
      return e.info.status == CaptureFrameStatus::complete;
    });
    EXPECT_LT(last->time - drawnAt, 0.25) << "not at the next slot a second later";
  }
}

// Xvfb's screen in a file (-fbdir): writing into it changes the screen without any damage, as a
// GL compositor or a video overlay does on real hardware.
class ScreenFile {
 public:
  // If the file can't be opened or is shorter than the 80 bytes read here, bytesPerRow_ stays 0
  // and isOpen is false; check that before calling fill.
  explicit ScreenFile(const std::filesystem::path& path) : fd_(open(path.c_str(), O_RDWR)) {
    unsigned char header[80] = {};
    if (fd_ < 0 || pread(fd_, header, sizeof header, 0) != sizeof header) return;
    // Reads the header's 32-bit field at this index from four big-endian bytes, so the byte order
    // of the machine doesn't matter.
    auto field = [&](int index) {
      const unsigned char* p = header + index * 4;
      return static_cast<std::uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
    };
    // XWD: header (with the window name), colour map entries of 12 bytes, then the pixels.
    bytesPerRow_ = field(12);
    // Field 0 is the header's size and field 19 the number of colour entries: 160 bytes and 256
    // entries would put the first pixel at 160 + 3072 = 3232.
    pixels_ = field(0) + field(19) * 12;
  }
  ~ScreenFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool isOpen() const { return fd_ >= 0 && bytesPerRow_ > 0; }
  // Paints a rectangle that must lie within the screen, as the coordinates are not clipped.
  void fill(int x, int y, int width, int height, std::uint32_t rgb) {
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4);
    for (int i = 0; i < width; ++i) {
      // The bytes go blue, green, red, and the fourth stays 0: 0x20c040 is written as 40 c0 20 00.
      row[i * 4] = rgb & 0xFF;
      row[i * 4 + 1] = (rgb >> 8) & 0xFF;
      row[i * 4 + 2] = (rgb >> 16) & 0xFF;
    }
    for (int r = y; r < y + height; ++r) {
      // With 7680 bytes per row, the pixel (150, 150) is 150 · 7680 + 600 = 1152600 bytes after
      // the first one. The row length comes from the header.
      const off_t at = pixels_ + static_cast<off_t>(r) * bytesPerRow_ + x * 4;
      ASSERT_EQ(pwrite(fd_, row.data(), row.size(), at), static_cast<ssize_t>(row.size()));
    }
  }

 private:
  int fd_;
  std::uint32_t bytesPerRow_ = 0;
  off_t pixels_ = 0;
};

// Without Composite a window is read from the screen, so the screen file changes it too.
class X11NoDamageTest : public X11Test {
 protected:
  void SetUp() override {
    // -fbdir puts the screen file into screenDir_, which as a member exists before SetUp runs;
    // -extension switches the named extension off.
    startServer({"-fbdir", screenDir_.path().string(), "-extension", "Composite"});
  }
  TempDir screenDir_;
};

TEST_F(X11NoDamageTest, AChangeWithoutDamageIsFoundByTheOnceASecondCheck) {
  ASSERT_TRUE(client_->makeWindow("w", 100, 100, 400, 300, "000000", "Canvas").has_value());
  auto window = windowTitled("Canvas");
  ASSERT_TRUE(window.has_value());
  CaptureApplication app;
  // The process id is the only field set for the application filter.
  app.processID = client_->pid();
  struct Case {
    const char* name;
    CaptureFilter filter;
    int x, y;  // where (200, 200) of the screen is in the frame
  };
  // The window's corner is at (100, 100), so the screen's (200, 200) is (100, 100) in its frame;
  // the other two frames start at the screen's corner.
  const Case cases[] = {
      {"display", CaptureFilter::ofDisplay(mainDisplay()), 200, 200},
      {"window", CaptureFilter::ofWindow(*window), 100, 100},
      {"app", CaptureFilter::ofApplication(app, mainDisplay()), 200, 200},
  };
  ScreenFile screen(screenDir_.path() / "Xvfb_screen0");
  ASSERT_TRUE(screen.isOpen());
  std::uint32_t colour = 0x20c040;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRecorder recorder;
    auto stream = service_->makeStream(c.filter, configuration(1920, 1080, 0.05), recorder.queue(),
                                       recorder.handlers());
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(startStream(**stream).has_value());
    ASSERT_NE(recorder.waitForComplete(1), nullptr);
    // Gives the stream a moment to come to rest after its first frame, before the file is changed
    // behind the server's back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Covers 150 to 249 in both directions, which lies inside the window and contains the point
    // (200, 200) that is read back.
    screen.fill(150, 150, 100, 100, colour);
    const double changedAt = steadyNow();
    auto buffer = recorder.waitForComplete(2, 3);
    ASSERT_NE(buffer, nullptr) << "the change was never found";
    // One second for the check to come round, and half a second for the grab and a busy machine.
    EXPECT_LT(steadyNow() - changedAt, 1.5);
    ASSERT_EQ(buffer->lockForReading(), 0);
    EXPECT_EQ(pixelAt(*buffer, c.x, c.y), colour);
    buffer->unlockForReading();
    buffer.reset();
    const auto entries = recorder.entries();
    // Skips the first entry, the frame of the start, and takes the next complete one, which is the
    // frame with the change.
    auto found = std::find_if(entries.begin() + 1, entries.end(), [](const auto& e) {
      return e.info.status == CaptureFrameStatus::complete;
    });
    ASSERT_NE(found, entries.end());
    EXPECT_TRUE(frameCovers(found->info, found->info.contentRect.value_or(Rect{})))
        << "nothing says where: the whole frame is new";
    // Checks of an unchanged picture deliver nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // 2200 ms are long enough for two of the once-a-second checks, and the count must still be the
    // first frame and the change.
    EXPECT_EQ(FrameRecorder::completes(recorder.entries()), 2u);
    EXPECT_TRUE(stopStream(**stream).has_value());
    recorder.queue()->sync([] {});
    // The screen still shows this colour, so the next stream needs another one to see a change:
    // 0x20c040 turns into 0xdf3fbf and back.
    colour ^= 0xFFFFFF;
  }
}

// Without X-Resource (or for a client of another machine) a window without _NET_WM_PID has no
// known process: it is listed, with its class as the application's name, but no application.
class X11NoXResTest : public X11Test {
 protected:
  void SetUp() override { startServer({"-extension", "X-Resource"}); }
};

TEST_F(X11NoXResTest, AWindowWithoutAKnownProcessIsListedWithoutAnApplication) {
  auto logo =
      spawnProcess({"xlogo", "-geometry", "400x300+100+100"}, {{"DISPLAY", xvfb_->displayName()}});
  ASSERT_TRUE(logo.has_value()) << "xlogo (package x11-apps): " << logo.error();
  std::optional<CaptureWindow> window;
  // The window appears some time after the process has started, so the list is asked up to 200
  // times, 25 ms apart, which makes at least 5 s before giving up.
  for (int i = 0; i < 200 && !window; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    window = windowTitled("xlogo");
  }
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(window->owningApplication.has_value());
  // The entry is there to carry the name, and process id 0 stands for an unknown process.
  EXPECT_EQ(window->owningApplication->processID, 0);
  EXPECT_EQ(window->owningApplication->applicationName, "XLogo");
  auto content = listContent(*service_);
  ASSERT_TRUE(content.has_value());
  // Id 0 must not get into the application list, where it would stand for no process that can be
  // picked.
  for (const auto& app : content->applications) EXPECT_NE(app.processID, 0);
  terminateProcess(*logo);
}

// Servers without one of the extensions still capture, more slowly.
class X11MissingExtensionTest : public X11Test, public ::testing::WithParamInterface<const char*> {
 protected:
  // GetParam is the one extension this server runs without.
  void SetUp() override { startServer({"-extension", GetParam()}); }
};

TEST_P(X11MissingExtensionTest, StillCapturesChangesAndStaysQuietWhenStill) {
  ASSERT_TRUE(client_->makeWindow("w", 0, 0, 800, 600, "000000", "Canvas").has_value());
  startCapture(CaptureFilter::ofDisplay(mainDisplay()), configuration());
  ASSERT_NE(recorder_.waitForComplete(1), nullptr);
  ASSERT_TRUE(client_->send("rect w 10 10 100 100 00ffff").has_value());
  auto buffer = recorder_.waitForComplete(2);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->lockForReading(), 0);
  EXPECT_EQ(pixelAt(*buffer, 50, 50), 0x00ffffu);
  buffer->unlockForReading();
  buffer.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 300 ms before this count let late frames arrive; the 500 ms after it must add no complete
  // frame. Idle frames aren't counted.
  const std::size_t settled = FrameRecorder::completes(recorder_.entries());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(FrameRecorder::completes(recorder_.entries()), settled);

  auto window = windowTitled("Canvas");
  ASSERT_TRUE(window.has_value());
  FrameRecorder windowFrames;
  // The same picture is now captured as a window while the display stream is still running. The
  // window's corner is at (0, 0), so (50, 50) is the same point in both frames.
  auto stream = service_->makeStream(CaptureFilter::ofWindow(*window), configuration(800, 600),
                                     windowFrames.queue(), windowFrames.handlers());
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(startStream(**stream).has_value());
  buffer = windowFrames.waitForComplete(1);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->lockForReading(), 0);
  EXPECT_EQ(pixelAt(*buffer, 50, 50), 0x00ffffu);
  buffer->unlockForReading();
  EXPECT_TRUE(stopStream(**stream).has_value());
  windowFrames.queue()->sync([] {});
}

// Each name makes a test of its own, against a server that lacks that extension and keeps the
// other four.
INSTANTIATE_TEST_SUITE_P(Extensions, X11MissingExtensionTest,
                         ::testing::Values("MIT-SHM", "DAMAGE", "Composite", "XFIXES", "RANDR"));

TEST(X11CaptureServiceNoDisplayTest, UnreachableDisplaysFailTheListing) {
  for (const char* name : {":987", "no-colon"}) {
    SCOPED_TRACE(name);
    // make returns a service even for a display it can't reach; the failure shows when the service
    // is used.
    auto service = X11CaptureService::make(name);
    auto content = listContent(*service);
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error().code, Code::noDisplay);
    FrameRecorder recorder;
    // Made up by hand, because the failed listing has no display to offer.
    CaptureDisplay display{1, Rect{0, 0, 100, 100}, true};
    CaptureStreamConfiguration c;
    c.width = c.height = 100;
    auto stream = service->makeStream(CaptureFilter::ofDisplay(display), c, recorder.queue(),
                                      recorder.handlers());
    // The stream can be made without a server, and its start then fails with the same code as the
    // listing.
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(startStream(**stream).error().code, Code::noDisplay);
  }
}

}  // namespace
}  // namespace vantorel::testing

namespace vantorel::testing {
namespace {

TEST(X11CaptureServiceDepthTest, AScreenThatIsNot24BitIsRefused) {
  // Starts a server of its own, as the test needs a screen of depth 16.
  auto server = XvfbServer::start({}, "800x600x16");
  ASSERT_TRUE(server.has_value()) << server.error();
  auto service = X11CaptureService::make((*server)->displayName());
  auto content = listContent(*service);
  ASSERT_FALSE(content.has_value());
  // The server can be reached, so the code is not noDisplay; the message names the depth that was
  // found.
  EXPECT_EQ(content.error().code, CaptureServiceError::Code::captureFailed);
  EXPECT_EQ(content.error().message,
            "The X display's depth 16 is not supported; only 24-bit true colour is.");
}

}  // namespace
}  // namespace vantorel::testing
