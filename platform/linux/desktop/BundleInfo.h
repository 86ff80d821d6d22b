// What the installed application knows about itself: its resources folder, version, build and
// update feed.
//
// Installed, the binary is <prefix>/bin/vantorel and its resources are <prefix>/share/vantorel.
// Run from a build tree (no such folder next to it), the source tree's resources/ folder is used.
// Thread-safety: every member may be called from any thread; values are computed once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantorel::BundleInfo {

// The resources folder, or nothing when neither the installed nor the source folder exists.
[[nodiscard]] const std::optional<std::filesystem::path>& resourcesFolder();

// The resources folder for a binary at `executable`: <prefix>/share/vantorel when that folder
// exists, else `sourceResources` when that exists, else nothing.
[[nodiscard]] std::optional<std::filesystem::path> resourcesFolder(
    const std::filesystem::path& executable, const std::filesystem::path& sourceResources);

// The vendor profile folder: resourcesFolder() / "Profile", or nothing without resources.
[[nodiscard]] std::optional<std::filesystem::path> profileFolder();

// The application's identifier, "com.kelvaro.vantorel": its own windows are never offered.
[[nodiscard]] const std::string& identifier();

// The version ("0.1.0") and build number ("1") this binary was built with; "0" when unknown.
[[nodiscard]] const std::string& version();
[[nodiscard]] const std::string& build();

// The update feed address built in (the VANTOREL_FEED_URL build setting); empty when none.
[[nodiscard]] const std::string& feedURL();

}  // namespace vantorel::BundleInfo
