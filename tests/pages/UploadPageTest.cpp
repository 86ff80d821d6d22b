/*
 * Checks the upload page in two halves. The first test compares everything up to the top of the
 * body byte for byte for several brands and then requires the rest to be identical to that of the
 * page without a brand. The second test looks into that common rest for the form, the list of
 * accepted files and the single script. Together they show that a brand changes the title, the
 * fonts and the top of the page and nothing after it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/pages/UploadPage.h"

namespace vantorel {
namespace {

// Written out here and not taken from the page's own code, so a file type added to or removed from
// the page has to be changed here too. The order counts, because the whole attribute is compared
// as one string.
constexpr std::string_view kAcceptList =
    ".nef,.nrw,.cr2,.cr3,.arw,.raf,.dng,.3fr,.fff,.orf,.rw2,.pef,.iiq,.srw,.x3f,.jpg,.jpeg,.heic,"
    ".heif,.tif,.tiff,.png";

// The document up to and including the top of the page, written out piece by piece.
std::string expectedHead(std::string_view title, std::string_view fontFace,
                         std::string_view fontStack, std::string_view top) {
  // The arguments go in exactly as passed, so title and top must already be escaped by the caller.
  // The style rules are literal text, and a change of one space in the page's style sheet fails
  // every brand case. With kStack the first rule ends in "font: 14px -apple-system, system-ui,
  // sans-serif; }".
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
         "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src "
         "'self'; font-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
         "connect-src 'self'\">"
         "\n<title>" +
         std::string(title) + "</title>\n<style>\n  " + std::string(fontFace) +
         "html, body { margin: 0; min-height: 100%; background: #111; color: #ccc; font: 14px " +
         std::string(fontStack) +
         "; }"
         "\n  body { display: flex; flex-direction: column; align-items: center; padding: 24px "
         "16px 48px; box-sizing: border-box; gap: 16px; }"
         "\n  #logo { width: min(160px, 40vw); height: auto; }"
         "\n  #brandname { font-size: 18px; font-weight: 600; letter-spacing: 0.04em; }"
         "\n  h1 { font-size: 22px; font-weight: 600; margin: 0; }"
         "\n  #closed { color: #e2791b; font-size: 15px; text-align: center; }"
         "\n  #closed[hidden] { display: none; }"
         "\n  #form { width: min(480px, 100%); display: flex; flex-direction: column; gap: 12px; }"
         "\n  label { font-size: 13px; color: rgba(255, 255, 255, 0.7); }"
         "\n  #name { font: inherit; background: #1c1c1c; color: #eee; border: 1px solid #333; "
         "border-radius: 6px; padding: 8px 10px; }"
         "\n  #drop { border: 2px dashed #444; border-radius: 10px; padding: 28px 16px; "
         "text-align: center; }"
         "\n  #drop.over { border-color: #6aa9ff; }"
         "\n  #drop.disabled { opacity: 0.5; }"
         "\n  #pick { font: inherit; background: #2a2a2a; color: #eee; border: 1px solid #444; "
         "border-radius: 6px; padding: 6px 12px; cursor: pointer; }"
         "\n  #queue { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: "
         "column; gap: 8px; }"
         "\n  #queue li { display: flex; flex-direction: column; gap: 4px; background: #1a1a1a; "
         "border-radius: 6px; padding: 8px 10px; }"
         "\n  #queue .label { font-size: 13px; word-break: break-all; }"
         "\n  #queue progress { width: 100%; }"
         "\n  #queue .status { font-size: 12px; color: rgba(255, 255, 255, 0.6); }"
         "\n  #total { font-size: 13px; color: rgba(255, 255, 255, 0.6); }"
         "\n  #total[hidden] { display: none; }"
         "\n</style>\n</head>\n<body>\n" +
         std::string(top);
}

TEST(UploadPageTest, BuildsTheHeadAndTopForEachBrandVariant) {
  // Ends with a line break and six spaces because the rule for html and body follows directly
  // after it. Without a font the empty string takes its place and that rule stands right after the
  // opening indentation.
  constexpr std::string_view kFace =
      "@font-face { font-family: \"Brand\"; src: url(/brand/font); font-display: swap; }\n      ";
  constexpr std::string_view kBrandStack = "\"Brand\", -apple-system, system-ui, sans-serif";
  constexpr std::string_view kStack = "-apple-system, system-ui, sans-serif";
  constexpr std::string_view kLogo = "<img id=\"logo\" src=\"/brand/image\" alt=\"\">";
  // The expected head is a complete string built for each case, so a case states both its input
  // and every piece that the input changes.
  struct Case {
    const char* label;
    std::optional<BrandConfig> brand;
    std::string head;
  };
  // A page without a name has an empty top and the product's name in its title. A colour is
  // accepted but does not show. An image replaces the name at the top while the title keeps it.
  // The hostile name contains a closing title tag and both kinds of quote, so it would break out
  // of the title if it were copied as it is.
  const std::vector<Case> cases = {
      {"no brand block", std::nullopt, expectedHead("Vantorel", "", kStack, "")},
      {"empty brand block", BrandConfig{}, expectedHead("Vantorel", "", kStack, "")},
      {"name, and no colour even when one is set", BrandConfig{.name = "A&B", .color = "#ff0000"},
       expectedHead("A&amp;B", "", kStack, "<div id=\"brandname\">A&amp;B</div>")},
      {"image wins over the name", BrandConfig{.name = "N", .image = "logo.png"},
       expectedHead("N", "", kStack, kLogo)},
      {"font", BrandConfig{.font = "f.woff2"}, expectedHead("Vantorel", kFace, kBrandStack, "")},
      {"hostile name", BrandConfig{.name = "</title><script>x()</script>\"'"},
       expectedHead("&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;&quot;&#39;", "", kStack,
                    "<div id=\"brandname\">&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;&quot;"
                    "&#39;</div>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string page = UploadPage::html(c.brand);
    // Comparing a prefix of the expected length keeps a failure in the head apart from one in the
    // body.
    EXPECT_EQ(page.substr(0, c.head.size()), c.head);
    // Whatever the brand, the body that follows is the same.
    EXPECT_EQ(
        page.substr(c.head.size()),
        UploadPage::html(std::nullopt).substr(expectedHead("Vantorel", "", kStack, "").size()));
  }
}

TEST(UploadPageTest, BodyHoldsTheFormTheScriptAndNothingFromElsewhere) {
  const std::string page = UploadPage::html(std::nullopt);
  // Cut at the body so that a fragment cannot be satisfied by something in the head. If the tag
  // were missing, find would return npos and substr would throw.
  const std::string body = page.substr(page.find("<body>\n"));
  // The fragments are searched one by one and their order is not checked. The closed notice, the
  // total and the file input are expected to be hidden in the markup as it is sent.
  for (const std::string& fragment : std::vector<std::string>{
           "<h1>Send your photos</h1>",
           "<div id=\"closed\" hidden>Uploads are closed right now, ask your Pro to open "
           "them</div>",
           "<label for=\"name\">Your name</label>",
           "<input id=\"name\" type=\"text\" autocomplete=\"name\">",
           "<div id=\"drop\">Drop photos here or <button id=\"pick\" type=\"button\">Choose "
           "photos</button>",
           "<input id=\"file-input\" type=\"file\" multiple accept=\"" + std::string(kAcceptList) +
               "\" hidden>",
           "<ul id=\"queue\"></ul>",
           "<div id=\"total\" hidden></div>",
       }) {
    SCOPED_TRACE(fragment);
    EXPECT_NE(body.find(fragment), std::string::npos);
  }
  EXPECT_TRUE(page.ends_with("\n</script>\n</body>\n</html>"));
  // The first plain opening tag and the last opening of any script tag must be at the same place.
  // That leaves exactly one script, and one without attributes such as a source address, because
  // the second search omits the closing bracket.
  EXPECT_EQ(page.find("<script>"), page.rfind("<script"));
  // Both schemes are searched in the whole page including the script, so an absolute web address
  // in a style, a link or a request would be found.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
}

}  // namespace
}  // namespace vantorel
