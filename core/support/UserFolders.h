// Where the current user's folders are: home, application support (configuration) and pictures,
// and the expansion of a leading "~" in paths.
//
// Read from the environment ($HOME, $XDG_CONFIG_HOME) and the XDG user-dirs file on each call;
// nothing is cached. Safe from any thread as long as nobody changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// $HOME when set and not empty, else the password database's home folder, else "/".
[[nodiscard]] std::filesystem::path homeFolder();

// $XDG_CONFIG_HOME when it is an absolute path, else the home folder followed by ".config".
[[nodiscard]] std::filesystem::path applicationSupportFolder();

// XDG_PICTURES_DIR from "user-dirs.dirs" in the application-support folder (the semantics of
// `xdg-user-dir PICTURES`), else the home folder followed by "Pictures".
[[nodiscard]] std::filesystem::path picturesFolder();

// The pictures folder named in the text of a user-dirs.dirs file: the last line of the form
// XDG_PICTURES_DIR="$HOME/sub" or XDG_PICTURES_DIR="/absolute". Lines that are comments, malformed,
// or relative yield nothing.
[[nodiscard]] std::optional<std::filesystem::path> picturesFolder(
    std::string_view userDirsText, const std::filesystem::path& home);

// `path` with a leading "~" (alone or followed by "/") replaced by `home`; anything else unchanged.
[[nodiscard]] std::string expandingTilde(std::string_view path, const std::filesystem::path& home);
// The same with the current user's home folder.
[[nodiscard]] std::string expandingTilde(std::string_view path);

}  // namespace vantorel
