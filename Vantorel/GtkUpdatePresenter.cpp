/*
 * Shows the result of an update check as a GTK dialog that doesn't block. Each show method copies
 * what it needs and posts a task that builds the dialog, adds its buttons and passes it to
 * present(). From there the signals take over: "response" acts on the chosen button and destroys
 * the dialog, and "destroy" clears open_. As open_ is used only on the GTK thread, it needs no
 * lock.
 */
#include "Vantorel/GtkUpdatePresenter.h"

#include <gtk/gtk.h>

namespace vantorel {

namespace {

// GTK's own response codes are negative, so these positive ids can't be mistaken for one. Closing
// the window by its frame therefore never counts as a download.
constexpr int kDownload = 1;
constexpr int kLater = 2;

GtkWidget* messageDialog(GtkMessageType type, const std::string& primary,
                         const std::string& secondary) {
  // The texts go through "%s" because GTK takes a printf format here; a percent sign in release
  // notes would otherwise be read as a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", primary.c_str());
  if (!secondary.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), GtkUpdatePresenter::kUpdateTitle);
  gtk_window_set_icon_name(GTK_WINDOW(dialog), "com.kelvaro.vantorel");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

}  // namespace

GtkUpdatePresenter::GtkUpdatePresenter(std::string currentVersion, std::shared_ptr<GtkThread> gtk,
                                       std::shared_ptr<Shell> shell)
    : currentVersion_(std::move(currentVersion)), gtk_(std::move(gtk)), shell_(std::move(shell)) {}

GtkUpdatePresenter::~GtkUpdatePresenter() = default;

void GtkUpdatePresenter::showUpdate(const UpdateFeed& feed) {
  // The feed is captured by value, since the caller's reference may be gone when the task runs.
  gtk_->post([this, feed] {
    std::string secondary = "You have Vantorel " + currentVersion_ + ".";
    if (!feed.notes.empty()) secondary += "\n\n" + feed.notes;
    // Version "0.2.0" with build "2" reads "Vantorel 0.2.0 (build 2) is available"; an empty build
    // drops the brackets.
    std::string primary = "Vantorel " + feed.version;
    if (!feed.build.empty()) primary += " (build " + feed.build + ")";
    GtkWidget* dialog = messageDialog(GTK_MESSAGE_INFO, primary + " is available", secondary);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Later", kLater);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Download", kDownload);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kDownload);
    // The dialog owns this copy of the address and frees it with g_free when it goes, so no member
    // has to remember which address belongs to which dialog.
    g_object_set_data_full(G_OBJECT(dialog), "vantorel-url", g_strdup(feed.url.c_str()), g_free);
    present(dialog);
  });
}

void GtkUpdatePresenter::showNewestVersion(const std::string& currentVersion) {
  gtk_->post([this, currentVersion] {
    GtkWidget* dialog = messageDialog(GTK_MESSAGE_INFO,
                                      "Vantorel " + currentVersion + " is the newest version", "");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", kLater);
    present(dialog);
  });
}

void GtkUpdatePresenter::showCheckFailed(const UpdateCheckError& error) {
  gtk_->post([this, description = error.description()] {
    GtkWidget* dialog = messageDialog(GTK_MESSAGE_WARNING, "The update check failed", description);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", kLater);
    present(dialog);
  });
}

void GtkUpdatePresenter::present(GtkWidget* dialog) {
  // Destroying the old dialog runs its "destroy" handler, which sets open_ to null. The new dialog
  // must therefore be stored afterwards.
  if (open_ != nullptr) gtk_widget_destroy(open_);
  open_ = dialog;
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
        auto* presenter = static_cast<GtkUpdatePresenter*>(data);
        const auto* url =
            static_cast<const char*>(g_object_get_data(G_OBJECT(self), "vantorel-url"));
        // The address belongs to the dialog, so it is used before the dialog is destroyed. The
        // dialogs with only an "OK" button carry no address.
        if (response == kDownload && url != nullptr) presenter->shell_->openURL(url);
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      this);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* self, gpointer data) {
                     static_cast<GtkUpdatePresenter*>(data)->dialogClosed(self);
                   }),
                   this);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkUpdatePresenter::dialogClosed(GtkWidget* dialog) {
  // Clears the pointer only for the dialog it refers to, so a late signal from a replaced one
  // can't make present() lose track of its successor.
  if (open_ == dialog) open_ = nullptr;
}

}  // namespace vantorel
