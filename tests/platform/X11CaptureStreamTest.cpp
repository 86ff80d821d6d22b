// The X11 service's pure rules: the UI scale, the buffer size, which streams can be made.
#include <gtest/gtest.h>

#include "platform/linux/x11/X11CaptureStream.h"
#include "platform/linux/x11/X11Connection.h"

namespace vantorel {
namespace {

TEST(X11UIScaleTest, GdkScaleFirstThenXftDpi) {
  struct Case {
    const char* gdkScale;
    const char* resources;
    int expected;
  };
  // The DPI step lies at 192: 191.5 gives 1, while 192 and 288 both give 2. A DPI value does not
  // yield 3 here, though a GDK scale of 3 does. An empty GDK scale counts as unset, so the
  // resources decide.
  constexpr Case cases[] = {
      {nullptr, nullptr, 1},
      {"2", nullptr, 2},
      {"3", "Xft.dpi:\t96\n", 3},
      {"0", "Xft.dpi:\t192\n", 2},  // not a positive integer: ignored
      {"1.5", nullptr, 1},
      {"x", nullptr, 1},
      {"", "Xft.dpi:\t192\n", 2},
      {nullptr, "Xft.dpi:\t191.5\n", 1},
      {nullptr, "Xft.antialias:\t1\nXft.dpi:\t288\n", 2},
      {nullptr, "Xft.dpi: 96\nXft.dpi: 200\n", 2},  // the last one wins
      {nullptr, "Xcursor.size:\t48\n", 1},
      {nullptr, "Xft.dpi:\tlots\n", 1},
  };
  for (const Case& c : cases) {
    // Building a std::string from a null pointer is undefined, so a dash takes its place in the
    // trace.
    SCOPED_TRACE(std::string(c.gdkScale ? c.gdkScale : "-") + " / " +
                 (c.resources ? c.resources : "-"));
    EXPECT_EQ(X11Connection::uiScaleFor(c.gdkScale, c.resources), c.expected);
  }
}

TEST(X11OutputSizeTest, FitsTheRequestKeepsTheAspectAndNeverUpscales) {
  struct Case {
    int nativeWidth, nativeHeight, requestedWidth, requestedHeight, width, height;
  };
  // The smaller of the two ratios scales both sides, and the result is rounded: 1920x1080 in
  // 1920x100 gives 1920 * 100 / 1080 = 177.8, so 178x100. 400x300 in 2x2 gives 2x1.5, so 2x2. Each
  // side is at least 1, even for a request or a native size of zero.
  constexpr Case cases[] = {
      {1920, 1080, 3840, 2160, 1920, 1080},
      {1920, 1080, 1920, 1080, 1920, 1080},
      {1920, 1080, 960, 540, 960, 540},
      {1920, 1080, 960, 1080, 960, 540},
      {1920, 1080, 1920, 100, 178, 100},
      {400, 300, 2, 2, 2, 2},
      {400, 300, 0, 0, 1, 1},
      {1, 1, 3000, 3000, 1, 1},
      {0, 0, 100, 100, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nativeWidth) + "x" + std::to_string(c.nativeHeight) + " in " +
                 std::to_string(c.requestedWidth) + "x" + std::to_string(c.requestedHeight));
    EXPECT_EQ(X11CaptureStream::outputSize(c.nativeWidth, c.nativeHeight, c.requestedWidth,
                                           c.requestedHeight),
              std::make_pair(c.width, c.height));
  }
}

TEST(X11StreamValidationTest, RefusesWhatCannotBeCaptured) {
  using Code = CaptureServiceError::Code;
  const CaptureDisplay display{1, Rect{0, 0, 1920, 1080}, true};
  CaptureWindow zeroWindow;
  zeroWindow.windowID = 5;
  // Only the width is zero; one empty side is enough for the window to be refused.
  zeroWindow.frame = Rect{10, 10, 0, 300};
  CaptureStreamConfiguration good;
  good.width = 100;
  good.height = 100;
  // Takes a copy of the valid configuration and changes one field in it, so each refused case has
  // a single cause and `good` stays intact for the others.
  auto with = [good](auto change) {
    CaptureStreamConfiguration c = good;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    CaptureFilter filter;
    CaptureStreamConfiguration configuration;
    std::optional<Code> expected;
  };
  // The NaN case needs its own row because every ordered comparison with NaN is false, so a test
  // such as `interval <= 0` would let it through. The last two rows keep the configuration valid,
  // so the filter alone is at fault.
  const Case cases[] = {
      {"fine", CaptureFilter::ofDisplay(display), good, std::nullopt},
      {"zero width", CaptureFilter::ofDisplay(display), with([](auto& c) { c.width = 0; }),
       Code::invalidConfiguration},
      {"RGBA", CaptureFilter::ofDisplay(display),
       with([](auto& c) { c.pixelFormat = PixelBuffer::kFormatRGBA; }), Code::invalidConfiguration},
      {"no interval", CaptureFilter::ofDisplay(display),
       with([](auto& c) { c.minimumFrameInterval = 0; }), Code::invalidConfiguration},
      {"NaN interval", CaptureFilter::ofDisplay(display),
       with([](auto& c) { c.minimumFrameInterval = std::nan(""); }), Code::invalidConfiguration},
      {"no queue", CaptureFilter::ofDisplay(display), with([](auto& c) { c.queueDepth = 0; }),
       Code::invalidConfiguration},
      {"zero-sized window", CaptureFilter::ofWindow(zeroWindow), good, Code::invalidFilter},
      {"application without process", CaptureFilter::ofApplication({}, display), good,
       Code::invalidFilter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = X11CaptureStream::validate(c.filter, c.configuration);
    // Reduces the returned error to its code, with nullopt for an accepted stream, so accepted and
    // refused cases share one comparison.
    EXPECT_EQ(refused ? std::optional<Code>(refused->code) : std::nullopt, c.expected);
    if (refused) {
      EXPECT_FALSE(refused->message.empty());
    }
  }
}

}  // namespace
}  // namespace vantorel
