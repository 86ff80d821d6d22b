/*
 * Builds the form that asks for the access code and decides which page the browser may return to
 * afterwards. html passes the requested path through isGatedPage before it goes into the hidden
 * field, so the form carries one of four fixed paths. The same markup serves the first visit and a
 * failed try; the notice alone differs.
 */
#include "core/pages/AccessPage.h"

#include <array>

#include "core/pages/PageParts.h"
#include "core/pages/ViewerPage.h"

namespace vantorel::AccessPage {

bool isGatedPage(std::string_view path) {
  // Matching is exact: "/upload/" passes, while "/upload/x" or a path with a query does not.
  constexpr std::array<std::string_view, 4> kPages = {"/", "/index.html", "/upload", "/upload/"};
  for (std::string_view page : kPages) {
    if (path == page) return true;
  }
  return false;
}

std::string html(const std::optional<BrandConfig>& brand, std::string_view next, Notice notice) {
  // An unknown path is replaced, not refused, so "/help" yields a form that returns to "/".
  const std::string_view target = isGatedPage(next) ? next : std::string_view("/");
  std::string page(PageParts::kDocumentHead);
  page += PageParts::kNoScriptPolicy;
  const std::string name = PageParts::name(brand);
  page += "\n<title>" + name + "</title>\n<style>\n  ";
  page +=
      "html, body { margin: 0; height: 100%; background: #111; color: #ddd; font: 18px/1.4 "
      "-apple-system, system-ui, sans-serif; }\n"
      "  main { min-height: 100%; display: flex; flex-direction: column; align-items: center; "
      "justify-content: center; gap: 20px; padding: 24px; box-sizing: border-box; text-align: "
      "center; }\n"
      "  header { display: flex; align-items: center; gap: 16px; }\n"
      "  #name { font-size: 24px; font-weight: 600; letter-spacing: 0.04em; }\n"
      "  h1 { font-size: 22px; font-weight: 600; margin: 0; color: #fff; }\n"
      "  form { display: flex; gap: 10px; flex-wrap: wrap; justify-content: center; }\n"
      "  input[name=code] { font: inherit; font-size: 24px; width: 9em; padding: 8px 12px; "
      "border-radius: 8px; border: 1px solid #444; background: #1a1a1a; color: #fff; "
      "text-align: center; letter-spacing: 0.1em; }\n"
      "  button { font: inherit; font-size: 20px; padding: 8px 20px; border-radius: 8px; border: "
      "0; background: #2d6cdf; color: #fff; }\n"
      "  #wrong { color: #f08080; margin: 0; }\n"
      "</style>\n</head>\n<body>\n<main>\n<header>";
  page += "<div id=\"name\">" + name + "</div></header>\n<h1>";
  page += kPrompt;
  page += "</h1>\n";
  if (notice != Notice::none) {
    page += "<p id=\"wrong\">";
    // Any notice besides none and wrongCode gets the kTooManyTries text, so a new enum value needs
    // its own case here.
    page += notice == Notice::wrongCode ? kWrongCode : kTooManyTries;
    page += "</p>\n";
  }
  // The field's limit of 12 characters matches the longest code the help page documents; a longer
  // code could not be typed in.
  page +=
      "<form method=\"post\" action=\"/access\">\n  <input type=\"hidden\" name=\"next\" "
      "value=\"" +
      ViewerPage::escape(target) +
      "\">\n  <input name=\"code\" autocomplete=\"off\" autocapitalize=\"off\" "
      "spellcheck=\"false\" maxlength=\"12\" required autofocus aria-label=\"Code\">\n  "
      "<button type=\"submit\">Join</button>\n</form>\n</main>\n</body>\n</html>";
  return page;
}

}  // namespace vantorel::AccessPage
