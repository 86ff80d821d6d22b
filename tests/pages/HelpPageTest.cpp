/*
 * Builds the help page as a string and checks it in two ways: one test compares a whole page with
 * a stored document byte for byte, the others search it for the parts that depend on the input.
 * Small helpers count fragments, cut out the text between two markers and collect the headings.
 * The inputs varied are the host label, the port, a numeric address and the brand. The tests share
 * no state, so a deliberate change of wording shows up in the stored document first and elsewhere
 * only if it touches a searched fragment.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/pages/HelpPage.h"

namespace vantorel {
namespace {

// The reviewed document for no brand and the host label "studio" on port 80 (regenerate with
// `print_page help host=studio` and review the difference before committing it).
std::string expectedStudioPage() {
  // The source folder is a string literal joined to the path at compile time. Binary mode keeps
  // the line ends as stored, which a byte comparison needs.
  std::ifstream file(VANTOREL_SOURCE_DIR "/tests/pages/expected/help-studio.html",
                     std::ios::binary);
  std::ostringstream contents;
  // If the file cannot be opened nothing is inserted and the result is an empty string, which the
  // calling test turns into a readable failure.
  contents << file.rdbuf();
  return contents.str();
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The texts of the second-level headings, in order.
std::vector<std::string> secondLevelHeadings(const std::string& page) {
  std::vector<std::string> headings;
  // The tag is searched without its closing bracket so that a heading with attributes is found
  // too. The text starts after the next bracket: <h2 id="a">Tips</h2> gives Tips. Entities stay as
  // they are written in the page.
  for (auto at = page.find("<h2"); at != std::string::npos; at = page.find("<h2", at + 1)) {
    const auto start = page.find('>', at) + 1;
    headings.push_back(page.substr(start, page.find("</h2>", start) - start));
  }
  return headings;
}

// Returns an empty string if the first marker is missing. If the second one is missing, end is
// npos and substr cuts the huge length down to the rest of the page. For <title>Help</title> the
// start is 0, the marker has 7 characters and the end is 11, so 4 characters are returned.
std::string between(const std::string& page, std::string_view from, std::string_view to) {
  const auto start = page.find(from);
  if (start == std::string::npos) return {};
  const auto end = page.find(to, start + from.size());
  return page.substr(start + from.size(), end - start - from.size());
}

TEST(HelpPageTest, TheWholeDocumentForNoBrandAndTheHostStudio) {
  const std::string expected = expectedStudioPage();
  ASSERT_FALSE(expected.empty()) << "tests/pages/expected/help-studio.html is missing";
  EXPECT_EQ(HelpPage::html(std::nullopt, "studio", 80), expected);
}

TEST(HelpPageTest, TheHostAndTheAddressAppearWhereTheyAreNeeded) {
  struct Case {
    const char* what;
    std::string label;
    std::uint16_t port;
    std::string shownLabel;    // the escaped label the page uses
    std::string shownAddress;  // the address the room types
  };
  const Case cases[] = {
      {"studio on port 80", "studio", 80, "studio", "http://studio.local/"},
      {"an empty label uses the default", "", 80, "vantorel", "http://vantorel.local/"},
      {"another port is part of the address", "studio", 8080, "studio",
       "http://studio.local:8080/"},
      {"a label with markup is escaped", "a<b>&\"'", 80, "a&lt;b&gt;&amp;&quot;&#39;",
       "http://a&lt;b&gt;&amp;&quot;&#39;.local/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Port 80 is the default of HTTP and is left out of the expected address, while 8080 is
    // written into it.
    const std::string page = HelpPage::html(std::nullopt, c.label, c.port);
    // Sharing your screen, Participant uploads (with "upload/"), Network tips.
    EXPECT_EQ(count(page, "<code>" + c.shownAddress + "</code>"), 2u);
    // The closing tag in the searched text keeps the two counts apart: the upload address does not
    // match the plain one.
    EXPECT_EQ(count(page, "<code>" + c.shownAddress + "upload/</code>"), 1u);
    // Two plain addresses and one upload address make three, so the page holds no other absolute
    // address.
    EXPECT_EQ(count(page, "://"), 3u);
    // The published name, and the example configuration.
    EXPECT_EQ(count(page, "<code>" + c.shownLabel + ".local</code>"), 1u);
    EXPECT_EQ(count(page, "\"hostname\": \"" + c.shownLabel + "\""), 1u);
    // The three addresses and the published name make four. The example configuration holds the
    // label without its suffix and adds nothing.
    EXPECT_EQ(count(page, c.shownLabel + ".local"), 4u);
  }
  EXPECT_EQ(HelpPage::html(std::nullopt, "", 80), HelpPage::html(std::nullopt, "vantorel", 80));
  EXPECT_EQ(HelpPage::html(std::nullopt, "a<b", 80).find("a<b"), std::string::npos);
}

TEST(HelpPageTest, WithoutAPublishedNameTheRoomIsGivenTheNumericAddress) {
  for (const char* label : {"", "studio"}) {
    SCOPED_TRACE(label);
    // With a numeric address given, the label no longer decides what the room types, so an empty
    // and a set label must give the same counts.
    const std::string page =
        HelpPage::html(std::nullopt, label, 8080, std::string("http://192.168.1.20:8080/"));
    EXPECT_EQ(count(page, "<code>http://192.168.1.20:8080/</code>"), 2u);
    EXPECT_EQ(count(page, "<code>http://192.168.1.20:8080/upload/</code>"), 1u);
    // The slash is part of the search: it rules out addresses built on the local name, while the
    // bare name may still be mentioned.
    EXPECT_EQ(count(page, ".local/"), 0u);
  }
}

TEST(HelpPageTest, TheBrandNamesTheTitleAndShowsItsLogoOrName) {
  struct Case {
    const char* what;
    std::optional<BrandConfig> brand;
    std::string title;
    std::string header;
    std::string fontFace;
  };
  // This brand has a name as well as an image, so its case shows that the logo replaces the name
  // in the header while the title still uses the name. The page refers to a fixed path on the
  // server and not to the configured file.
  BrandConfig logo;
  logo.name = "Oldmere Workshops";
  logo.image = "~/logo.png";
  logo.color = "#E2791B";
  BrandConfig named;
  named.name = "A&B <Studio>";
  named.color = "#E2791B";  // the help page never colours the name
  BrandConfig font;
  font.font = "~/Lato.woff2";
  const Case cases[] = {
      {"no brand", std::nullopt, "Vantorel Help", "<div id=\"name\">Vantorel</div>", ""},
      {"a logo", logo, "Oldmere Workshops Help", "<img id=\"logo\" src=\"/brand/image\" alt=\"\">",
       ""},
      {"a name without a logo", named, "A&amp;B &lt;Studio&gt; Help",
       "<div id=\"name\">A&amp;B &lt;Studio&gt;</div>", ""},
      {"only a font", font, "Vantorel Help", "<div id=\"name\">Vantorel</div>",
       "@font-face { font-family: \"Brand\"; src: url(/brand/font); font-display: swap; }\n"
       "      html, body { margin: 0; background: #111; color: #ddd; font: 16px/1.5 \"Brand\", "
       "-apple-system, system-ui, sans-serif; }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page = HelpPage::html(c.brand, "studio", 80);
    EXPECT_EQ(between(page, "<title>", "</title>"), c.title);
    // The whole content of the header is compared, so an additional element in it would fail as
    // well.
    EXPECT_EQ(between(page, "<header>", "</header>"), c.header);
    if (c.fontFace.empty()) {
      EXPECT_EQ(page.find("@font-face"), std::string::npos);
    } else {
      EXPECT_NE(page.find(c.fontFace), std::string::npos);
    }
  }
}

TEST(HelpPageTest, CoversEverySectionAndEveryConfigurationKeyWithoutAScript) {
  const std::string page = HelpPage::html(std::nullopt, "studio", 80);
  // Copied into strings so that the two lists can be compared directly, which checks number, order
  // and wording together. The headings are read as raw markup, so a title that needs escaping
  // would not match.
  const std::vector<std::string> titles(HelpPage::sectionTitles.begin(),
                                        HelpPage::sectionTitles.end());
  EXPECT_EQ(secondLevelHeadings(page), titles);
  for (std::string_view key : HelpPage::documentedConfigKeys) {
    SCOPED_TRACE(key);
    EXPECT_NE(page.find("<code>" + std::string(key) + "</code>"), std::string::npos);
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // With default-src set to none and no rule for scripts, a browser refuses to run any script on
  // the page. The inline style sheet needs its own permission.
  EXPECT_NE(page.find("content=\"default-src 'none'; img-src 'self'; font-src 'self'; style-src "
                      "'unsafe-inline'\""),
            std::string::npos);
  // Nothing on the page sends a Linux user to settings that only exist on a Mac.
  for (std::string_view mac : {"macOS", "Mac", "Finder", "Retina", "Library/Application Support",
                               "&#8984;", "USB-C", "Lightroom"}) {
    SCOPED_TRACE(mac);
    // A plain search that respects case: "Mac" is also found inside "Machine", so that word cannot
    // start a sentence on the page.
    EXPECT_EQ(page.find(mac), std::string::npos);
  }
}

}  // namespace
}  // namespace vantorel
