/*
 * Checks the viewer page by rebuilding most of it from an expected description and comparing it
 * with the real string. An Expected value supplies the text before the script, and expectPage uses
 * its length to split the page into that head, the look-back markup, the script and the ending.
 * The head and the ending are compared exactly, while the markup and the script are searched for
 * the pieces they must contain. Further tests cover the escaping function by itself and the
 * absence of outside addresses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/pages/ViewerPage.h"

namespace vantorel {
namespace {

// The two stacks differ in the leading "Brand" alone, the family name that the font face below
// declares. The system fonts stay behind it as a fallback while the file loads or if it fails.
constexpr std::string_view kDefaultFontStack = "-apple-system, system-ui, sans-serif";
constexpr std::string_view kBrandFontStack = "\"Brand\", -apple-system, system-ui, sans-serif";
// Includes the line break and indentation before the rule that follows, so that beforeScript() can
// join it with or without a font.
constexpr std::string_view kBrandFontFace =
    "@font-face { font-family: \"Brand\"; src: url(/brand/font); font-display: swap; }\n      ";
constexpr std::string_view kLogo = "<img id=\"logo\" src=\"/brand/image\" alt=\"\">";
// The rules of the held layer and the controls: everything but the live picture sits above it.
constexpr std::string_view kLookBackStyles =
    "\n  body.looking { touch-action: none; user-select: none; -webkit-user-select: none; }"
    "\n  #held { position: fixed; inset: 0; overflow: hidden; background: #111; z-index: 1; }"
    "\n  #held[hidden], #look[hidden], #look [hidden] { display: none; }"
    "\n  #held canvas { position: absolute; left: 0; top: 0; transform-origin: 0 0; }"
    "\n  #look { position: fixed; left: 50%; bottom: 12px; transform: translateX(-50%); z-index: "
    "2; display: flex; flex-wrap: wrap; justify-content: center; align-items: center; gap: 6px; "
    "width: max-content; max-width: calc(100vw - 24px); box-sizing: border-box; padding: 8px; "
    "border-radius: 10px; background: rgba(0, 0, 0, 0.78); opacity: 0; pointer-events: none; "
    "transition: opacity 0.3s; }"
    "\n  #look.shown { opacity: 1; pointer-events: auto; }"
    "\n  #look button { font: inherit; font-size: 15px; color: #eee; background: #2b2b2b; border: "
    "1px solid #777; border-radius: 6px; padding: 8px 12px; min-width: 44px; min-height: 40px; "
    "cursor: pointer; }"
    "\n  #look button[aria-pressed=\"true\"] { color: #111; background: #eee; font-weight: 600; }"
    "\n  #look button[aria-pressed=\"true\"]::before { content: \"\\2713  \"; }"
    "\n  #look button:disabled { opacity: 0.45; cursor: default; }"
    "\n  #look button:focus-visible { outline: 3px solid #fff; outline-offset: 2px; }"
    "\n  #where { color: #ddd; padding: 0 6px; }";

// What the document must hold around its script, written out piece by piece.
struct Expected {
  // The defaults describe the page without a brand, so a case names just the fields its brand
  // changes. Designated initialisers must follow the order of declaration, so moving a field here
  // means reordering the cases.
  std::string title = "Vantorel";
  std::string fontFace;
  std::string fontStack{kDefaultFontStack};
  // Markup that goes in unescaped: a name block, the logo or nothing at all.
  std::string idleTop;
  // Both default texts come from the page's own constants, so rewording them does not break these
  // tests. What is checked is where they appear.
  std::string waiting{ViewerPage::defaultWaiting};
  std::string disconnected{ViewerPage::defaultDisconnected};

  // Joins the fields as they stand, so the cases pass text that is already escaped. The waiting
  // text appears twice, as an attribute and as the visible hint, whereas the disconnected text is
  // present only as an attribute. Any change to the page's style sheet or its opening markup has
  // to be repeated here to the exact space.
  std::string beforeScript() const {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
           "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           title + "</title>\n<style>\n  " + fontFace +
           "html, body { margin: 0; height: 100%; background: #111; color: #ccc; font: 14px " +
           fontStack +
           "; }"
           "\n  body { display: flex; align-items: center; justify-content: center; }"
           "\n  #screen { width: 100vw; height: 100vh; object-fit: contain; display: block; }"
           "\n  #screen.down { visibility: hidden; }"
           "\n  #motion { position: absolute; top: 0; left: 0; width: 100vw; height: 100vh; "
           "object-fit: contain; }"
           "\n  #motion[hidden], #screen.down + #motion { display: none; }"
           "\n  #idle { position: fixed; inset: 0; display: flex; flex-direction: column; "
           "align-items: center; justify-content: center; gap: 28px; text-align: center; }"
           "\n  #idle[hidden] { display: none; }"
           "\n  #logo { width: min(240px, 30vw); height: auto; }"
           "\n  #name { font-size: 28px; font-weight: 600; letter-spacing: 0.04em; }"
           "\n  #hint { font-size: 20px; color: rgba(255, 255, 255, 0.7); padding: 0 24px; }" +
           std::string(kLookBackStyles) +
           "\n</style>\n</head>\n<body>\n<noscript><img id=\"screen\" src=\"/stream\" "
           "alt=\"\"></noscript>\n<div "
           "id=\"idle\">\n  " +
           idleTop + "\n  <div id=\"hint\" data-waiting=\"" + waiting + "\" data-disconnected=\"" +
           disconnected + "\">" + waiting + "</div>\n</div>\n";
  }
};

constexpr std::string_view kAfterScript = "\n</body>\n</html>";

// The layer for held and earlier screens and the controls, each with its accessible name, between
// the idle block and the script.
void expectLookBack(std::string_view markup) {
  // Start and end are fixed, but between them only single elements are searched, so other markup
  // may be added without a change here.
  EXPECT_TRUE(markup.starts_with("<div id=\"held\" hidden><canvas")) << markup;
  EXPECT_TRUE(markup.ends_with("</div>\n")) << markup;
  EXPECT_NE(markup.find("<div id=\"look\" role=\"toolbar\" aria-label=\"Look back\" hidden>"),
            std::string_view::npos);
  // Nine controls are looked for. Those for stepping and zooming need an accessible name of their
  // own, and the hold button must start out as not pressed.
  for (const char* control :
       {"data-do=\"earlier\" aria-label=\"Earlier\"", "data-do=\"later\" aria-label=\"Later\"",
        "data-do=\"live\"", "data-do=\"hold\" aria-pressed=\"false\"",
        "data-do=\"zoomIn\" aria-label=\"Zoom in\"", "data-do=\"zoomOut\" aria-label=\"Zoom out\"",
        "data-do=\"fit\"", "data-do=\"save\"", "data-do=\"all\""}) {
    // The searched text stops before the end of the tag, so further attributes may follow. The
    // ones listed must come first and in this order.
    EXPECT_NE(markup.find(std::string("<button type=\"button\" ") + control),
              std::string_view::npos)
        << control;
  }
}

// Checks the whole page: the exact bytes before the look-back markup, that markup, one inline
// script element, and the exact ending.
void expectPage(const std::string& page, const Expected& expected) {
  // The assertions guard the offsets used further down. A fatal one returns from this function
  // alone, so a caller that loops over cases goes on with the next one.
  const std::string before = expected.beforeScript();
  ASSERT_EQ(page.substr(0, before.size()), before);
  // The sizes are unsigned, so without this check the subtraction below could wrap around on a
  // short page, and the head and the ending could overlap.
  ASSERT_GE(page.size(), before.size() + kAfterScript.size());
  EXPECT_EQ(page.substr(page.size() - kAfterScript.size()), kAfterScript);
  const std::size_t scriptStart = page.find("<script>", before.size());
  ASSERT_NE(scriptStart, std::string::npos);
  // The markup is whatever lies between the head and the script. With a head of 100 characters, a
  // script at 140 and a page of 200, it has 40 characters, and the script has 200 - 140 - 16 = 44,
  // since the ending takes 16.
  expectLookBack(std::string_view(page).substr(before.size(), scriptStart - before.size()));
  const std::string script =
      page.substr(scriptStart, page.size() - scriptStart - kAfterScript.size());
  EXPECT_TRUE(script.starts_with("<script>\n")) << script;
  EXPECT_TRUE(script.ends_with("\n</script>")) << script;
  // Starts at 1 to pass over the script's own opening tag, so any hit would be a second script.
  EXPECT_EQ(script.find("<script", 1), std::string::npos);
  // The closing tag has 9 characters, so the first one must also be the last thing in the script.
  // A browser ends a script at the first closing tag, even inside a string literal.
  EXPECT_EQ(script.find("</script>"), script.size() - 9);
  // The two sources and the reconnect rule the page depends on.
  EXPECT_NE(script.find("fetch(\"/updates\""), std::string::npos);
  // The time in the query makes the address differ from one attempt to the next, so a browser does
  // not answer a reconnect from something it already holds.
  EXPECT_NE(script.find("\"/stream?\" + Date.now()"), std::string::npos);
  EXPECT_NE(script.find("2000"), std::string::npos);
  EXPECT_NE(script.find("data-disconnected"), std::string::npos);
  EXPECT_NE(script.find("fetch(\"/screens\""), std::string::npos);
}

// Expects a name that is already escaped and writes the colour as given. Cases whose colour is
// missing or not accepted pass #ccc, the page's ordinary text colour.
std::string nameDiv(std::string_view color, std::string_view escapedName) {
  return "<div id=\"name\" style=\"color: " + std::string(color) + "\">" +
         std::string(escapedName) + "</div>";
}

TEST(ViewerPageTest, EscapesTheFiveCharactersAndCopiesEverythingElse) {
  // Views carry their length, which lets one case hold a zero byte in the middle.
  struct Case {
    std::string_view input;
    std::string_view escaped;
  };
  // Text that is already escaped is escaped again, so "&amp;" becomes "&amp;amp;" and a value must
  // pass through the function once only. The case with a zero byte gives the length 3 explicitly,
  // because the literal would otherwise be read as ending after the first letter.
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"A&B", "A&amp;B"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"&amp;", "&amp;amp;"},
      {"Caf\u00e9 e\u0301 \u65e5\u672c \U0001F600", "Caf\u00e9 e\u0301 \u65e5\u672c \U0001F600"},
      // A quote followed by a combining mark is one user-perceived character, yet it would still
      // end an attribute value: it is escaped all the same.
      {"\"\u0301", "&quot;\u0301"},
      {"'\u0308<\u20dd", "&#39;\u0308&lt;\u20dd"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ViewerPage::escape(c.input), c.escaped);
  }
}

TEST(ViewerPageTest, BuildsTheDocumentForEachBrandVariant) {
  struct Case {
    const char* label;
    std::optional<BrandConfig> brand;
    Expected expected;
  };
  // A colour is used when it is a hash sign with six hexadecimal digits, and its letters keep
  // their case. The five-digit value and the one with markup both fall back to #ccc and are not
  // copied into the attribute. An image hides the name but leaves it in the title. An empty
  // waiting text differs from an unset one: it is shown as empty, while an unset one gives the
  // default.
  const std::vector<Case> cases = {
      {"no brand block", std::nullopt, {}},
      {"empty brand block", BrandConfig{}, {}},
      {"name without colour",
       BrandConfig{.name = "A&B"},
       {.title = "A&amp;B", .idleTop = nameDiv("#ccc", "A&amp;B")}},
      {"name with a valid colour",
       BrandConfig{.name = "Kelvaro", .color = "#E2791b"},
       {.title = "Kelvaro", .idleTop = nameDiv("#E2791b", "Kelvaro")}},
      {"name with a five-digit colour",
       BrandConfig{.name = "Kelvaro", .color = "#12345"},
       {.title = "Kelvaro", .idleTop = nameDiv("#ccc", "Kelvaro")}},
      {"name with a colour that tries to leave the attribute",
       BrandConfig{.name = "K", .color = "#fff\"><script>alert(1)</script>"},
       {.title = "K", .idleTop = nameDiv("#ccc", "K")}},
      {"colour without a name shows nothing", BrandConfig{.color = "#123456"}, {}},
      {"image wins over the name",
       BrandConfig{.name = "Kelvaro", .image = "/opt/logo.png", .color = "#123456"},
       {.title = "Kelvaro", .idleTop = std::string(kLogo)}},
      {"image alone", BrandConfig{.image = "logo.svg"}, {.idleTop = std::string(kLogo)}},
      {"font",
       BrandConfig{.font = "/missing/brand.woff2"},
       {.fontFace = std::string(kBrandFontFace), .fontStack = std::string(kBrandFontStack)}},
      {"texts with quotes and markup",
       BrandConfig{.name = "<b>Pro's</b>",
                   .waiting = "Wait for \"the\" show",
                   .disconnected = "Lost & <found>"},
       {.title = "&lt;b&gt;Pro&#39;s&lt;/b&gt;",
        .idleTop = nameDiv("#ccc", "&lt;b&gt;Pro&#39;s&lt;/b&gt;"),
        .waiting = "Wait for &quot;the&quot; show",
        .disconnected = "Lost &amp; &lt;found&gt;"}},
      {"empty waiting text stays empty", BrandConfig{.waiting = ""}, {.waiting = ""}},
      {"everything",
       BrandConfig{.name = "N",
                   .waiting = "W",
                   .disconnected = "D",
                   .image = "i.png",
                   .font = "f.ttf",
                   .color = "#000000"},
       {.title = "N",
        .fontFace = std::string(kBrandFontFace),
        .fontStack = std::string(kBrandFontStack),
        .idleTop = std::string(kLogo),
        .waiting = "W",
        .disconnected = "D"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same full check runs for every brand, so the script and the look-back controls are
    // verified along with the parts that vary.
    expectPage(ViewerPage::html(c.brand), c.expected);
  }
}

TEST(ViewerPageTest, HasNoContentSecurityPolicyAndLoadsNothingFromElsewhere) {
  // The image and the font are given as web addresses so that a page which copied either of them
  // would contain the searched text.
  const std::string page = ViewerPage::html(
      BrandConfig{.name = "N", .image = "https://example.com/x.png", .font = "http://f"});
  // Unlike the help, join and upload pages, this one is expected to carry no policy of its own.
  EXPECT_EQ(page.find("Content-Security-Policy"), std::string::npos);
  // The bare prefix covers both http and https, and the search runs over the script as well, whose
  // requests must therefore use relative paths.
  EXPECT_EQ(page.find("http"), std::string::npos);  // brand paths never reach the page
}

}  // namespace
}  // namespace vantorel
