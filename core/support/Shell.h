// The desktop's shell, as far as the menu needs it: the clipboard, the default browser, the file
// manager and the folder chooser.
//
// Implementations: GtkShell (platform/linux, on GTK's own thread) and a fake for tests.
// Thread-safety: every member may be called from any thread and returns at once; the work
// happens on the implementation's own thread. Failures of the desktop (no browser, no file
// manager) are the implementation's to log; callers have nothing to handle.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantorel {

class Shell {
 public:
  virtual ~Shell() = default;

  // Puts `text` on the clipboard as plain text, replacing what was there. The program keeps
  // owning the clipboard while it runs.
  virtual void copyToClipboard(std::string text) = 0;

  // Opens `url` in the user's default browser.
  virtual void openURL(std::string url) = 0;

  // Shows `folder` in the file manager, selected in its parent's window.
  virtual void showFolder(std::filesystem::path folder) = 0;

  // Asks the user for a folder: folders only, new folders allowed, one choice, confirmed with
  // "Use This Folder", opening at `start`. `done` is called once, on the implementation's
  // thread, with the chosen folder or nothing when the user cancelled.
  virtual void chooseFolder(std::filesystem::path start,
                            std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace vantorel
