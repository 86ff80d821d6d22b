/*
 * Finds the user's home, configuration and pictures folders from the environment, the password
 * database and `user-dirs.dirs`, and expands a leading tilde. Each lookup falls through to a fixed
 * default, so callers get a path even when nothing is configured. The overloads that take `home`
 * do the text work without looking anything up; the shorter ones supply the real folders.
 */
#include "core/support/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantorel {

namespace fs = std::filesystem;

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

fs::path applicationSupportFolder() {
  // An empty or relative value is ignored, so the result does not come to depend on the working
  // directory.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    return config;
  }
  return homeFolder() / ".config";
}

std::optional<fs::path> picturesFolder(std::string_view userDirsText, const fs::path& home) {
  std::optional<fs::path> found;
  std::istringstream lines{std::string(userDirsText)};
  std::string line;
  constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
  // A later valid entry replaces an earlier one; a malformed one leaves it standing.
  while (std::getline(lines, line)) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
      rest.remove_suffix(1);
    }
    // The size test rejects a lone quote, which is both front and back and would make `size() - 2`
    // wrap.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
    rest = rest.substr(1, rest.size() - 2);
    if (rest == "$HOME") {
      found = home;
    } else if (rest.starts_with("$HOME/")) {
      // Drops the slash too, since joining an absolute path would discard `home`: "$HOME/Bilder"
      // under /home/u gives /home/u/Bilder.
      rest.remove_prefix(6);
      found = home / fs::path(rest);
    } else if (rest.starts_with("/")) {
      found = fs::path(rest);
    }
  }
  return found;
}

fs::path picturesFolder() {
  const fs::path home = homeFolder();
  std::ifstream file(applicationSupportFolder() / "user-dirs.dirs");
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    if (auto named = picturesFolder(text.str(), home)) return *named;
  }
  return home / "Pictures";
}

std::string expandingTilde(std::string_view path, const fs::path& home) {
  if (path == "~") return home.string();
  if (path.starts_with("~/")) {
    std::string base = home.string();
    // With home "/", "~/x" becomes "/x", not "//x".
    if (base.ends_with('/')) base.pop_back();
    return base + std::string(path.substr(1));
  }
  return std::string(path);
}

std::string expandingTilde(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  return expandingTilde(path, homeFolder());
}

}  // namespace vantorel
