// The update presenter of the tray application: small GTK dialogs.
//
// A newer version opens "Vantorel <version> is available" with the notes and two buttons,
// "Download" (opens the feed's page in the browser) and "Later". A check the user started also
// reports "Vantorel <version> is the newest version", or the failure. Only one update dialog is
// open at a time: a new result replaces the one still shown. Dialogs have no parent window (the
// application has none) and never block: the answer arrives as a GTK signal.
//
// Threading: the show members may be called from any thread (the updater calls them on the main
// queue); each hands its work to the GTK thread through `onGtkThread`, where every GTK call is
// made. The presenter must outlive the work it has handed over (it lives as long as the
// application).
#pragma once

#include <functional>
#include <string>

#include "core/support/Logger.h"
#include "core/updates/UpdatePresenter.h"

typedef struct _GtkWidget GtkWidget;

namespace vantorel {

class GtkUpdatePresenter : public UpdatePresenter {
 public:
  // Runs its argument on the GTK thread, later.
  using GtkThreadPoster = std::function<void(std::function<void()>)>;
  // Opens a web address in the user's browser; called on the GTK thread.
  using URLOpener = std::function<void(const std::string& url)>;

  // The window titles, used to find the dialogs.
  static constexpr const char* kUpdateTitle = "Software Update";

  GtkUpdatePresenter(std::string currentVersion, GtkThreadPoster onGtkThread,
                     URLOpener openURL = openInBrowser);
  ~GtkUpdatePresenter() override;
  GtkUpdatePresenter(const GtkUpdatePresenter&) = delete;
  GtkUpdatePresenter& operator=(const GtkUpdatePresenter&) = delete;

  void showUpdate(const UpdateFeed& feed) override;
  void showNewestVersion(const std::string& currentVersion) override;
  void showCheckFailed(const UpdateCheckError& error) override;

  // gtk_show_uri_on_window; a failure is logged (category "updater").
  static void openInBrowser(const std::string& url);

 private:
  // On the GTK thread: replaces the open dialog with a new one.
  void present(GtkWidget* dialog);
  void dialogClosed(GtkWidget* dialog);

  // Constant after construction.
  const std::string currentVersion_;
  const GtkThreadPoster onGtkThread_;
  const URLOpener openURL_;

  // GTK thread only.
  GtkWidget* open_ = nullptr;
};

}  // namespace vantorel
