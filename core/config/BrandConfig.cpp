/*
 * Checks the form of a brand colour and makes copies of the brand record with home-folder paths
 * expanded.
 */
#include "core/config/BrandConfig.h"

#include "core/support/UserFolders.h"

namespace vantorel {

bool BrandConfig::isValidColor(std::string_view color) {
  // The length test comes first, so an empty view never reaches color[0].
  if (color.size() != 7 || color[0] != '#') return false;
  for (char c : color.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

BrandConfig BrandConfig::expandingPaths() const {
  BrandConfig copy = *this;
  if (copy.image) copy.image = expandingTilde(*copy.image);
  if (copy.font) copy.font = expandingTilde(*copy.font);
  return copy;
}

}  // namespace vantorel
