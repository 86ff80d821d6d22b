/*
 * Builds brand-dependent HTML fragments: headerTop() prefers the logo and otherwise wraps name(),
 * whose brand text is already escaped and must not be escaped again.
 */
#include "core/pages/PageParts.h"

#include "core/pages/ViewerPage.h"

namespace vantorel::PageParts {

std::string name(const std::optional<BrandConfig>& brand) {
  if (brand && brand->name) return ViewerPage::escape(*brand->name);
  return "Vantorel";
}

std::string headerTop(const std::optional<BrandConfig>& brand) {
  if (brand && brand->image) return "<img id=\"logo\" src=\"/brand/image\" alt=\"\">";
  return "<div id=\"name\">" + name(brand) + "</div>";
}

}  // namespace vantorel::PageParts
