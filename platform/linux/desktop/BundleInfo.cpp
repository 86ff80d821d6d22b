/*
 * Answers where the program's resources are and which version, build and feed address were
 * compiled in. The build may define the macros below, and each has a fallback. The folder is
 * worked out from the running binary's path once and then kept, and the profile folder is derived
 * from it.
 */
#include "platform/linux/desktop/BundleInfo.h"

namespace vantorel::BundleInfo {

namespace fs = std::filesystem;

#ifndef VANTOREL_VERSION
#define VANTOREL_VERSION "0"
#endif
#ifndef VANTOREL_BUILD
#define VANTOREL_BUILD "0"
#endif
#ifndef VANTOREL_FEED_URL
#define VANTOREL_FEED_URL ""
#endif
#ifndef VANTOREL_SOURCE_RESOURCES
#define VANTOREL_SOURCE_RESOURCES ""
#endif

std::optional<fs::path> resourcesFolder(const fs::path& executable,
                                        const fs::path& sourceResources) {
  std::error_code ec;
  if (!executable.empty()) {
    // Two steps up from the file: /opt/x/bin/vantorel gives /opt/x/share/vantorel.
    const fs::path installed = executable.parent_path().parent_path() / "share" / "vantorel";
    // With the error code, a folder that cannot be examined counts as absent instead of throwing.
    if (fs::is_directory(installed, ec)) return installed;
  }
  if (!sourceResources.empty() && fs::is_directory(sourceResources, ec)) return sourceResources;
  return std::nullopt;
}

const std::optional<fs::path>& resourcesFolder() {
  static const std::optional<fs::path> folder = [] {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the empty path skips the installed folder and leaves the source
    // one.
    return resourcesFolder(ec ? fs::path() : executable, VANTOREL_SOURCE_RESOURCES);
  }();
  return folder;
}

std::optional<fs::path> profileFolder() {
  const auto& resources = resourcesFolder();
  if (!resources) return std::nullopt;
  return *resources / "Profile";
}

const std::string& identifier() {
  static const std::string value = "com.kelvaro.vantorel";
  return value;
}

const std::string& version() {
  // Covers a macro defined as an empty string, which the #ifndef above does not catch.
  static const std::string value = *VANTOREL_VERSION ? VANTOREL_VERSION : "0";
  return value;
}

const std::string& build() {
  static const std::string value = *VANTOREL_BUILD ? VANTOREL_BUILD : "0";
  return value;
}

const std::string& feedURL() {
  static const std::string value = VANTOREL_FEED_URL;
  return value;
}

}  // namespace vantorel::BundleInfo
