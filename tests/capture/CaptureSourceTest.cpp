/*
 * Feeds hand-built window and display candidates to CaptureSource and checks which ones are
 * offered, which identifier, title and size each entry carries, and in what order the entries come
 * back. The window() helper makes a candidate that passes the filter, so a case alters just the
 * field it is about, and the ids() overloads cut results down to identifiers where only selection
 * and order matter. Window lists and application lists must filter alike, but application entries
 * also need the displays, because they take their size from one. The tests share nothing but a
 * constant display list, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "core/capture/CaptureSource.h"

namespace vantorel {
namespace {

using SourceKind = CaptureSource::Kind;

// The defaults must keep passing the filter: 800 x 600 is above the 200 x 150 minimum and `layer`
// stays at its default. If a default stopped qualifying, cases in many tests would fail for a
// reason they do not name. Windows made without a pid all share process 100 and so belong to one
// application.
WindowCandidate window(std::uint32_t id, std::optional<std::string> app,
                       std::optional<std::string> title, Rect frame = {0, 0, 800, 600},
                       std::int32_t pid = 100) {
  WindowCandidate w;
  w.windowID = id;
  w.title = std::move(title);
  w.appName = std::move(app);
  w.bundleID = "com.example.app";
  w.processID = pid;
  w.frame = frame;
  // Ownership is a flag apart from the name: a window with `hasApp` set and no `appName` is still
  // offered, with "App" in place of the name.
  w.hasApp = true;
  return w;
}

std::vector<std::string> ids(const std::vector<CaptureSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.id);
  return out;
}

std::vector<std::string> ids(const std::vector<AppSource>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.source.id);
  return out;
}

// appSources returns nothing when there are no displays, so the filter tests need at least this
// one to see an application at all.
const std::vector<DisplayCandidate> kOneDisplay = {{1, {0, 0, 1920, 1080}, true}};

TEST(CaptureSourceTest, MakesIdentifiers) {
  EXPECT_EQ(CaptureSource::displayID(1), "display-1");
  EXPECT_EQ(CaptureSource::displayID(4294967295u), "display-4294967295");
  EXPECT_EQ(CaptureSource::windowID(0), "window-0");
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit in an int,
  // so negating that literal would have a wider type. Of the two hyphens expected, the first
  // belongs to the prefix and the second is the minus sign.
  EXPECT_EQ(CaptureSource::appID(-2147483647 - 1), "app--2147483648");
  EXPECT_EQ(CaptureSource::appID(4242), "app-4242");
}

// Runs every case through both windowSources and appSources, so a rule changed in one list but not
// in the other shows up here. A case holds a single candidate, which makes the expected size 1 or
// 0.
TEST(CaptureSourceTest, OffersOnlyWindowsWorthSharing) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    WindowCandidate candidate;
    std::optional<std::string> excluding;
    bool offered;
  };
  // Applies `change` to a fresh valid candidate and returns the result. Generic because each case
  // passes its own lambda type.
  auto with = [](auto change) {
    WindowCandidate w = window(7, "Editor", "notes.txt");
    change(w);
    return w;
  };
  const Case cases[] = {
      {"exactly 200 x 150",
       with([](auto& w) {
         w.frame = {0, 0, 200, 150};
       }),
       {},
       true},
      {"199 wide",
       with([](auto& w) {
         w.frame = {0, 0, 199, 300};
       }),
       {},
       false},
      {"149 high",
       with([](auto& w) {
         w.frame = {0, 0, 300, 149};
       }),
       {},
       false},
      {"negative size counts by its magnitude",
       with([](auto& w) {
         // The magnitudes are 300 x 200, so both minimums are met although the numbers are
         // negative.
         w.frame = {500, 500, -300, -200};
       }),
       {},
       true},
      {"zero size",
       with([](auto& w) {
         w.frame = {0, 0, 0, 0};
       }),
       {},
       false},
      {"NaN width",
       with([](auto& w) {
         // Comparisons with NaN are false, so the size check has to ask whether the width is large
         // enough; asking whether it is too small would let this window through.
         w.frame = {0, 0, kNaN, 300};
       }),
       {},
       false},
      {"NaN origin is still a size",
       with([](auto& w) {
         // The filter looks at the size alone. The same candidate also goes through appSources,
         // which must still find a display for a centre that is NaN.
         w.frame = {kNaN, kNaN, 300, 300};
       }),
       {},
       true},
      {"empty title", with([](auto& w) { w.title = ""; }), {}, false},
      {"absent title", with([](auto& w) { w.title.reset(); }), {}, false},
      {"title of spaces", with([](auto& w) { w.title = "   "; }), {}, true},
      {"no owning application", with([](auto& w) { w.hasApp = false; }), {}, false},
      {"layer above", with([](auto& w) { w.layer = 25; }), {}, false},
      {"layer below", with([](auto& w) { w.layer = -1; }), {}, false},
      {"own bundle excluded", with([](auto&) {}), "com.example.app", false},
      {"other bundle excluded", with([](auto&) {}), "com.kelvaro.vantorel", true},
      {"no bundle identifier is never excluded", with([](auto& w) { w.bundleID.reset(); }),
       "com.example.app", true},
      {"exclusion compares exactly", with([](auto&) {}), "COM.EXAMPLE.APP", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CaptureSource::windowSources({c.candidate}, c.excluding).size(), c.offered ? 1u : 0u);
    EXPECT_EQ(CaptureSource::appSources({c.candidate}, kOneDisplay, c.excluding).size(),
              c.offered ? 1u : 0u);
  }
}

// The windows go in as 42, 43 and come out as 43, 42, because a missing application name sorts as
// empty even though the title shows "App". The entry keeps only the frame's size: the origin 10,
// 20 of window 42 is dropped.
TEST(CaptureSourceTest, BuildsWindowEntries) {
  const auto sources =
      CaptureSource::windowSources({window(42, "Editor", "notes.txt", {10, 20, 640, 480}),
                                    window(43, std::nullopt, "Untitled")});
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0],
            (CaptureSource{"window-43", SourceKind::window, "App: Untitled", {800, 600}}));
  EXPECT_EQ(sources[1],
            (CaptureSource{"window-42", SourceKind::window, "Editor: notes.txt", {640, 480}}));
}

TEST(CaptureSourceTest, OrdersWindowsByAppNameTitleAndNumber) {
  struct Case {
    const char* name;
    std::vector<WindowCandidate> candidates;
    std::vector<std::string> expected;
  };
  // The candidates of each case are listed in an order other than the expected one, so returning
  // them unsorted fails. Plain byte comparison fails too: it puts "Item 10" before "Item 9", since
  // '1' is less than '9', and "é" after "f".
  const Case cases[] = {
      {"digits compare by value",
       {window(1, "Editor", "Item 10"), window(2, "Editor", "Item 9")},
       {"window-2", "window-1"}},
      {"same name and title by window number",
       {window(9, "Editor", "Same"), window(3, "Editor", "Same"), window(5, "Editor", "Same")},
       {"window-3", "window-5", "window-9"}},
      {"application name decides before the title",
       {window(1, "Zeta", "A"), window(2, "Alpha", "Z")},
       {"window-2", "window-1"}},
      {"case does not matter",
       {window(1, "editor", "beta"), window(2, "Editor", "Alpha")},
       {"window-2", "window-1"}},
      {"case-only differences fall through to the number",
       {window(8, "editor", "NOTES"), window(4, "Editor", "notes")},
       {"window-4", "window-8"}},
      {"absent application name sorts as empty",
       {window(1, "Editor", "x"), window(2, std::nullopt, "y")},
       {"window-2", "window-1"}},
      {"numbers inside names",
       {window(1, "App 100", "x"), window(2, "App 20", "x"), window(3, "App 3", "x")},
       {"window-3", "window-2", "window-1"}},
      {"accents sort next to their base letter",
       {window(1, "Editor", "f"), window(2, "Editor", "é"), window(3, "Editor", "d")},
       {"window-3", "window-2", "window-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(CaptureSource::windowSources(c.candidates)), c.expected);
  }
}

TEST(CaptureSourceTest, GroupsWindowsIntoApplicationsOnTheirDisplay) {
  // `left` spans x from 0 to 1000 and `right` from 1000 to 2600. The main display is deliberately
  // the second one, so falling back to the main display and falling back to the first give
  // different answers.
  const DisplayCandidate left{1, {0, 0, 1000, 800}, false};
  const DisplayCandidate right{2, {1000, 0, 1600, 900}, true};
  const std::vector<DisplayCandidate> both = {left, right};
  struct Case {
    const char* name;
    std::vector<WindowCandidate> candidates;
    std::vector<DisplayCandidate> displays;
    std::vector<AppSource> expected;
  };
  // An expected entry carries its display's size, not the window's, followed by the process and
  // display identifiers. The display is the one under the centre of the largest window: 300 x 200
  // is 60000 and 800 x 600 is 480000, so the second window decides, and its centre (1600, 400) is
  // on the right. In the tie, 400 x 300 and 300 x 400 are both 120000 and the first window wins.
  // On the shared edge, 800 + 400 / 2 = 1000 counts as the right display, so a display includes
  // its left edge and excludes its right one.
  const Case cases[] = {
      {"centre on the left display",
       {window(1, "Editor", "a", {100, 100, 400, 300}, 10)},
       both,
       {{{"app-10", SourceKind::app, "Editor (app)", {1000, 800}}, 10, 1}}},
      {"the largest window decides",
       {window(1, "Editor", "small", {100, 100, 300, 200}, 10),
        window(2, "Editor", "big", {1200, 100, 800, 600}, 10)},
       both,
       {{{"app-10", SourceKind::app, "Editor (app)", {1600, 900}}, 10, 2}}},
      {"equal areas: the earlier window decides display and name",
       {window(1, "First", "a", {1200, 100, 400, 300}, 10),
        window(2, "Second", "b", {100, 100, 300, 400}, 10)},
       both,
       {{{"app-10", SourceKind::app, "First (app)", {1600, 900}}, 10, 2}}},
      {"a centre on the shared edge belongs to the display it starts",
       {window(1, "Editor", "a", {800, 100, 400, 300}, 10)},
       both,
       {{{"app-10", SourceKind::app, "Editor (app)", {1600, 900}}, 10, 2}}},
      {"a centre on no display goes to the main display",
       {window(1, "Editor", "a", {5000, 5000, 400, 300}, 10)},
       both,
       {{{"app-10", SourceKind::app, "Editor (app)", {1600, 900}}, 10, 2}}},
      {"with no main display, to the first",
       {window(1, "Editor", "a", {-5000, 0, 400, 300}, 10)},
       {left, {2, {1000, 0, 1600, 900}, false}},
       {{{"app-10", SourceKind::app, "Editor (app)", {1000, 800}}, 10, 1}}},
      {"a NaN frame goes to the main display",
       {window(1, "Editor", "a", {std::numeric_limits<double>::quiet_NaN(), 0, 400, 300}, 10)},
       both,
       {{{"app-10", SourceKind::app, "Editor (app)", {1600, 900}}, 10, 2}}},
      {"same name in two processes: by process identifier",
       {window(1, "Term", "a", {0, 0, 400, 300}, 30), window(2, "Term", "b", {0, 0, 400, 300}, 20)},
       both,
       {{{"app-20", SourceKind::app, "Term (app)", {1000, 800}}, 20, 1},
        {{"app-30", SourceKind::app, "Term (app)", {1000, 800}}, 30, 1}}},
      {"sorted by title, numbers by value, absent name as App",
       {window(1, "Item 10", "a", {0, 0, 400, 300}, 1),
        window(2, "Item 9", "a", {0, 0, 400, 300}, 2),
        window(3, std::nullopt, "a", {0, 0, 400, 300}, 3)},
       both,
       {{{"app-3", SourceKind::app, "App (app)", {1000, 800}}, 3, 1},
        {{"app-2", SourceKind::app, "Item 9 (app)", {1000, 800}}, 2, 1},
        {{"app-1", SourceKind::app, "Item 10 (app)", {1000, 800}}, 1, 1}}},
      {"no displays, no applications", {window(1, "Editor", "a", {0, 0, 400, 300}, 10)}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CaptureSource::appSources(c.candidates, c.displays), c.expected);
  }
}

TEST(CaptureSourceTest, ExcludedApplicationAppearsNowhere) {
  WindowCandidate own = window(1, "Vantorel", "Settings", {0, 0, 400, 300}, 10);
  own.bundleID = "com.kelvaro.vantorel";
  // Different process identifiers keep the two windows in separate applications. This one has no
  // bundle identifier, so the exclusion has nothing to match and must leave it in both lists.
  WindowCandidate anonymous = window(2, "Tool", "Main", {0, 0, 400, 300}, 11);
  anonymous.bundleID.reset();
  const std::vector<WindowCandidate> candidates = {own, anonymous};
  EXPECT_EQ(ids(CaptureSource::windowSources(candidates, "com.kelvaro.vantorel")),
            std::vector<std::string>{"window-2"});
  EXPECT_EQ(ids(CaptureSource::appSources(candidates, kOneDisplay, "com.kelvaro.vantorel")),
            std::vector<std::string>{"app-11"});
}

// The input mixes the kinds; the result groups them, while entries of one kind keep the order they
// came in.
TEST(CaptureSourceTest, MenuOrderPutsDisplaysThenAppsThenWindows) {
  const CaptureSource windowA{"window-1", SourceKind::window, "A", {}};
  const CaptureSource display1{"display-1", SourceKind::display, "Display 1", {}};
  const CaptureSource appX{"app-1", SourceKind::app, "X (app)", {}};
  const CaptureSource display2{"display-2", SourceKind::display, "Display 2", {}};
  const CaptureSource windowB{"window-2", SourceKind::window, "B", {}};
  EXPECT_EQ(CaptureSource::menuOrder({windowA, display1, appX, display2, windowB}),
            (std::vector<CaptureSource>{display1, display2, appX, windowA, windowB}));
  EXPECT_TRUE(CaptureSource::menuOrder({}).empty());
}

// Equal records must have equal hashes as well as compare equal, or the repeated `a` would be
// stored twice and the size would be 3. The third record differs in its identifier alone and must
// stay separate.
TEST(CaptureSourceTest, RecordsCanBeHashed) {
  const CaptureSource a{"window-1", SourceKind::window, "A", {1, 2}};
  std::unordered_set<CaptureSource> set = {
      a, a, CaptureSource{"window-2", SourceKind::window, "A", {1, 2}}};
  EXPECT_EQ(set.size(), 2u);
  std::unordered_set<WindowCandidate> windows = {window(1, "E", "t"), window(1, "E", "t")};
  EXPECT_EQ(windows.size(), 1u);
}

}  // namespace
}  // namespace vantorel
