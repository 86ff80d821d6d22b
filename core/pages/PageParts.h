// Pieces shared by the presenter's pages (help, join) and the code page: the brand name, the
// header with the logo or the name, and the Content-Security-Policy of a page without script.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/BrandConfig.h"

namespace vantorel::PageParts {

// Every page's opening, up to and including the viewport meta element.
inline constexpr std::string_view kDocumentHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
    "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";

// The meta element that allows nothing but the page's own images and fonts and inline styles.
inline constexpr std::string_view kNoScriptPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self'; "
    "font-src 'self'; style-src 'unsafe-inline'\">";

// The escaped brand name, or "Vantorel" without a brand block or a name.
[[nodiscard]] std::string name(const std::optional<BrandConfig>& brand);

// The header's content: the logo ("/brand/image") when the brand sets `image`, else
// "<div id=\"name\">" + name(brand) + "</div>".
[[nodiscard]] std::string headerTop(const std::optional<BrandConfig>& brand);

}  // namespace vantorel::PageParts
