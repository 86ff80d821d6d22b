// The desktop shell on Linux, run on GTK's thread: GtkClipboard for the CLIPBOARD selection (on
// Wayland, while none of our windows has the keyboard focus, `wl-copy` instead: the compositor
// gives the selection only to the focused client; when wl-copy cannot run, the error is logged
// and GTK is tried all the same),
// gtk_show_uri_on_window for addresses (falling back to xdg-open), the file manager's
// org.freedesktop.FileManager1.ShowItems over the session bus for folders (falling back to the
// application registered for inode/directory, else only the log line "No file manager found"),
// and GtkFileChooserNative for the folder chooser (GTK uses the desktop
// portal's chooser where it uses portals, its own dialog elsewhere).
//
// Thread-safety: every member may be called from any thread; the work is posted to the GTK
// thread. The chooser's completion runs on the GTK thread. Failures are logged (category "app").
#pragma once

#include <memory>

#include "core/support/Shell.h"
#include "platform/linux/desktop/GtkThread.h"

namespace vantorel {

class GtkShell final : public Shell {
 public:
  explicit GtkShell(std::shared_ptr<GtkThread> gtk);

  void copyToClipboard(std::string text) override;
  void openURL(std::string url) override;
  void showFolder(std::filesystem::path folder) override;
  void chooseFolder(std::filesystem::path start,
                    std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  const std::shared_ptr<GtkThread> gtk_;
};

}  // namespace vantorel
