// The update presenter of the tray application: small GTK dialogs.
//
// A newer version opens "Vantorel <version> is available" with the notes and two buttons,
// "Download" (opens the feed's page in the browser) and "Later". A check the user started also
// reports "Vantorel <version> is the newest version", or the failure. Only one update dialog is
// open at a time: a new result replaces the one still shown. Dialogs have no parent window (the
// application has none) and never block: the answer arrives as a GTK signal.
//
// Threading: the show members may be called from any thread (the updater calls them on the main
// queue); each posts its work to the GTK thread, where every GTK call is made. The presenter must
// outlive the work it has posted (it lives as long as the application).
#pragma once

#include <memory>
#include <string>

#include "core/support/Shell.h"
#include "core/updates/UpdatePresenter.h"
#include "platform/linux/desktop/GtkThread.h"

typedef struct _GtkWidget GtkWidget;

namespace vantorel {

class GtkUpdatePresenter : public UpdatePresenter {
 public:
  // The dialogs' window title.
  static constexpr const char* kUpdateTitle = "Software Update";

  // Dialogs about the running `currentVersion`, on `gtk`; "Download" opens the page with `shell`.
  GtkUpdatePresenter(std::string currentVersion, std::shared_ptr<GtkThread> gtk,
                     std::shared_ptr<Shell> shell);
  ~GtkUpdatePresenter() override;
  GtkUpdatePresenter(const GtkUpdatePresenter&) = delete;
  GtkUpdatePresenter& operator=(const GtkUpdatePresenter&) = delete;

  void showUpdate(const UpdateFeed& feed) override;
  void showNewestVersion(const std::string& currentVersion) override;
  void showCheckFailed(const UpdateCheckError& error) override;

 private:
  // On the GTK thread: replaces the open dialog with a new one.
  void present(GtkWidget* dialog);
  void dialogClosed(GtkWidget* dialog);

  // Constant after construction.
  const std::string currentVersion_;
  const std::shared_ptr<GtkThread> gtk_;
  const std::shared_ptr<Shell> shell_;

  // GTK thread only.
  GtkWidget* open_ = nullptr;
};

}  // namespace vantorel
