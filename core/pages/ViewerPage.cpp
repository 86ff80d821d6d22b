#include "core/pages/ViewerPage.h"

namespace vantorel::ViewerPage {
namespace {

constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
    "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";

constexpr std::string_view kStyles =
    "; }\n"
    "  body { display: flex; align-items: center; justify-content: center; }\n"
    "  img#screen { width: 100vw; height: 100vh; object-fit: contain; display: block; }\n"
    "  img#screen.down { visibility: hidden; }\n"
    "  #idle { position: fixed; inset: 0; display: flex; flex-direction: column; align-items: "
    "center; justify-content: center; gap: 28px; text-align: center; }\n"
    "  #idle[hidden] { display: none; }\n"
    "  #logo { width: min(240px, 30vw); height: auto; }\n"
    "  #name { font-size: 28px; font-weight: 600; letter-spacing: 0.04em; }\n"
    "  #hint { font-size: 20px; color: rgba(255, 255, 255, 0.7); padding: 0 24px; }\n"
    "</style>\n</head>\n<body>\n<img id=\"screen\" src=\"/stream\" alt=\"\">\n<div "
    "id=\"idle\">\n  ";

// Shows the idle block until a frame is painted. When the stream breaks it hides the image, shows
// the disconnected text and asks for the stream again two seconds later, under a new address each
// time, for as long as the page is open.
//
// A browser does not always report the break: chromium fires neither "error" nor "load" when a
// multipart image that has already shown a frame (or already received its first part head) loses
// its connection, and would keep the last picture forever. So the page also asks for "/status"
// every two seconds; when that request fails at the network level, the stream is treated as
// broken too. Only one retry is pending at any time.
//
// The first stream gets a new address too, once the listeners are in place: Firefox joins a
// second load of "/stream" within one profile (a reload, a second tab) to the earlier image
// request, which has already delivered its frames, so the page would stay idle on a still screen
// until the next frame. A fresh request gets the latest frame from the server at once. The address
// in the markup is replaced before Firefox sends it; chromium has already sent it and cancels it.
constexpr std::string_view kScript =
    "<script>\n"
    "(function () {\n"
    "  var screen = document.getElementById(\"screen\");\n"
    "  var idle = document.getElementById(\"idle\");\n"
    "  var hint = document.getElementById(\"hint\");\n"
    "  var retryPending = false;\n"
    "  function broken() {\n"
    "    screen.classList.add(\"down\");\n"
    "    hint.textContent = hint.getAttribute(\"data-disconnected\");\n"
    "    idle.hidden = false;\n"
    "    if (retryPending) return;\n"
    "    retryPending = true;\n"
    "    setTimeout(function () {\n"
    "      retryPending = false;\n"
    "      screen.src = \"/stream?\" + Date.now();\n"
    "    }, 2000);\n"
    "  }\n"
    "  screen.addEventListener(\"load\", function () {\n"
    "    screen.classList.remove(\"down\");\n"
    "    idle.hidden = true;\n"
    "  });\n"
    "  screen.addEventListener(\"error\", broken);\n"
    "  setInterval(function () {\n"
    "    if (retryPending) return;\n"
    "    fetch(\"/status\", { cache: \"no-store\" }).catch(function () {\n"
    "      if (!retryPending) broken();\n"
    "    });\n"
    "  }, 2000);\n"
    "  screen.src = \"/stream?\" + Date.now();\n"
    "})();\n"
    "</script>";

std::string orDefault(const std::optional<BrandConfig>& brand,
                      std::optional<std::string> BrandConfig::*field, std::string_view fallback) {
  if (brand && (*brand).*field) return escape(*((*brand).*field));
  return std::string(fallback);
}

std::string idleTop(const std::optional<BrandConfig>& brand) {
  if (!brand) return {};
  if (brand->image) return "<img id=\"logo\" src=\"/brand/image\" alt=\"\">";
  if (!brand->name) return {};
  // The colour goes in unescaped: only a value that passed the check is ever used.
  const std::string_view color = brand->color && BrandConfig::isValidColor(*brand->color)
                                     ? std::string_view(*brand->color)
                                     : std::string_view("#ccc");
  std::string top = "<div id=\"name\" style=\"color: ";
  top += color;
  top += "\">";
  top += escape(*brand->name);
  top += "</div>";
  return top;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string_view fontFaceRule(const std::optional<BrandConfig>& brand) {
  if (brand && brand->font) {
    return "@font-face { font-family: \"Brand\"; src: url(/brand/font); font-display: swap; }\n"
           "      ";
  }
  return {};
}

std::string_view fontStack(const std::optional<BrandConfig>& brand) {
  if (brand && brand->font) return "\"Brand\", -apple-system, system-ui, sans-serif";
  return "-apple-system, system-ui, sans-serif";
}

std::string html(const std::optional<BrandConfig>& brand) {
  const std::string title = orDefault(brand, &BrandConfig::name, "Vantorel");
  const std::string waiting = orDefault(brand, &BrandConfig::waiting, defaultWaiting);
  const std::string disconnected =
      orDefault(brand, &BrandConfig::disconnected, defaultDisconnected);

  std::string page;
  page.reserve(3072 + 2 * waiting.size() + disconnected.size() + title.size());
  page += kHead;
  page += title;
  page += "</title>\n<style>\n  ";
  page += fontFaceRule(brand);
  page += "html, body { margin: 0; height: 100%; background: #111; color: #ccc; font: 14px ";
  page += fontStack(brand);
  page += kStyles;
  page += idleTop(brand);
  page += "\n  <div id=\"hint\" data-waiting=\"";
  page += waiting;
  page += "\" data-disconnected=\"";
  page += disconnected;
  page += "\">";
  page += waiting;
  page += "</div>\n</div>\n";
  page += kScript;
  page += "\n</body>\n</html>";
  return page;
}

}  // namespace vantorel::ViewerPage
