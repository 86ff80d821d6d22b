/*
 * Turns each shell request into a task on the GTK thread, so the caller returns at once; only
 * chooseFolder() hands back a result, through its completion. The tasks try the desktop's own
 * service first and then a helper from the unnamed namespace, which relies on being run on that
 * thread. The file manager's reply, the end of wl-copy and the dialog's answer arrive later as
 * callbacks on the same main loop. Whatever such a callback needs is put on the heap or reference
 * counted, and released once it has run.
 */
#include "platform/linux/desktop/GtkShell.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <system_error>

#include "core/support/Logger.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger instance{"app"};
  return instance;
}

// Starts `xdg-open target` without waiting for it.
void xdgOpen(const std::string& target) {
  // The target is one argument and no shell is involved, so spaces and quotes in it need no
  // escaping. The list must end with a null pointer.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
  GError* error = nullptr;
  // Success means only that the program was started; its exit status is not looked at.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    logger().error("xdg-open %{public}s failed: %{public}s", target, std::string(error->message));
    g_error_free(error);
  }
}

// The nearest folder at or above `start` that exists, so the chooser opens where it can.
fs::path existingFolder(fs::path start) {
  std::error_code ignored;
  // If /data/shots/new and /data/shots are missing, this climbs to /data. The root is its own
  // parent, so the check inside stops an endless loop there; a relative path with no existing part
  // ends up empty.
  while (!start.empty() && !fs::is_directory(start, ignored)) {
    if (start == start.parent_path()) break;
    start = start.parent_path();
  }
  return start;
}

// Without a FileManager1 service the folder goes only to an application registered for folders
// (inode/directory): xdg-open would hand it to whatever opens file: addresses, often a browser
// showing a directory listing.
void openWithFolderApplication(const std::string& folder) {
  GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (!app) {
    logger().notice("No file manager found");
    return;
  }
  GFile* file = g_file_new_for_path(folder.c_str());
  GList* files = g_list_append(nullptr, file);
  GError* error = nullptr;
  if (!g_app_info_launch(app, files, nullptr, &error)) {
    logger().error("opening %{public}s with %{public}s failed: %{public}s", folder,
                   std::string(g_app_info_get_name(app)), std::string(error->message));
    g_error_free(error);
  }
  // Frees the list nodes only, which is why file is released separately.
  g_list_free(files);
  g_object_unref(file);
  g_object_unref(app);
}

// Whether GTK can own the clipboard now. A Wayland compositor gives the selection only to a
// client with keyboard focus, and a click in the tray menu leaves the focus elsewhere.
bool gtkCanOwnClipboard() {
#ifdef GDK_WINDOWING_WAYLAND
  if (!GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) return true;
  // The list is ours to free, but the windows in it are not.
  GList* windows = gtk_window_list_toplevels();
  bool focused = false;
  for (GList* w = windows; w && !focused; w = w->next)
    focused = gtk_window_is_active(GTK_WINDOW(w->data));
  g_list_free(windows);
  return focused;
#else
  return true;
#endif
}

// Runs when wl-copy exits; a non-zero exit status or a signal counts as failure. It releases the
// reference that wlCopy() left for it.
void wlCopyFinished(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (!g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &error)) {
    logger().error("Couldn't copy to the clipboard: wl-copy failed: %{public}s",
                   std::string(error->message));
    g_error_free(error);
  }
  g_object_unref(source);
}

// Hands `text` to wl-copy (wl-clipboard), which owns the selection through the compositor's
// data-control protocol or a surface of its own. False when wl-copy cannot be started.
bool wlCopy(const std::string& text) {
  GError* error = nullptr;
  GSubprocess* copy = g_subprocess_new(G_SUBPROCESS_FLAGS_STDIN_PIPE, &error, "wl-copy", nullptr);
  if (!copy) {
    logger().error(
        "Couldn't copy to the clipboard: the desktop gives it only to the focused "
        "window, and wl-copy (wl-clipboard) could not be started: %{public}s",
        std::string(error->message));
    g_error_free(error);
    return false;
  }
  // An address is far smaller than a pipe's buffer: the write does not wait for wl-copy.
  GOutputStream* input = g_subprocess_get_stdin_pipe(copy);
  g_output_stream_write_all(input, text.data(), text.size(), nullptr, nullptr, nullptr);
  // Closing the pipe marks the end of the text; without it wl-copy would go on waiting for input.
  g_output_stream_close(input, nullptr, nullptr);
  g_subprocess_wait_check_async(copy, nullptr, wlCopyFinished, nullptr);
  return true;
}

// Carries the folder to the reply callback, since showFolder()'s task is gone by the time the
// answer comes.
struct ShowItemsCall {
  std::string folder;
};

void showItemsAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership first, so the call data is freed on both paths.
  std::unique_ptr<ShowItemsCall> call(static_cast<ShowItemsCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  logger().info("file manager ShowItems failed: %{public}s", std::string(error->message));
  g_error_free(error);
  openWithFolderApplication(call->folder);
}

}  // namespace

GtkShell::GtkShell(std::shared_ptr<GtkThread> gtk) : gtk_(std::move(gtk)) {}

void GtkShell::copyToClipboard(std::string text) {
  gtk_->post([text = std::move(text)] {
    if (!gtkCanOwnClipboard() && wlCopy(text)) return;
    // The length is given in bytes, and GTK makes its own copy, so text may go away with the task.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
  });
}

void GtkShell::openURL(std::string url) {
  gtk_->post([url = std::move(url)] {
    GError* error = nullptr;
    if (gtk_show_uri_on_window(nullptr, url.c_str(), GDK_CURRENT_TIME, &error)) return;
    logger().info("opening %{public}s failed: %{public}s; using xdg-open", url,
                  std::string(error->message));
    g_error_free(error);
    xdgOpen(url);
  });
}

void GtkShell::showFolder(fs::path folder) {
  gtk_->post([folder = std::move(folder)] {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    // Either may be missing: there may be no session bus, and a relative folder has no file URI.
    // Only the bus call fills error.
    if (!bus || !uri) {
      if (error) g_error_free(error);
      g_free(uri);
      if (bus) g_object_unref(bus);
      openWithFolderApplication(folder.string());
      return;
    }
    const gchar* uris[] = {uri, nullptr};
    // The call does not block GTK's loop. After 5000 ms without a reply it fails, and
    // showItemsAnswered() opens the folder the other way. The variant copies the URI, so uri can
    // be freed straight after.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, showItemsAnswered, new ShowItemsCall{folder.string()});
    g_free(uri);
    g_object_unref(bus);
  });
}

void GtkShell::chooseFolder(fs::path start, std::function<void(std::optional<fs::path>)> done) {
  // The lambda is mutable so that done can be moved out of it, which is fine because a posted task
  // runs once.
  gtk_->post([start = std::move(start), done = std::move(done)]() mutable {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Choose Upload Folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Use This Folder",
        "Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_create_folders(files, TRUE);
    gtk_file_chooser_set_select_multiple(files, FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    const fs::path folder = existingFolder(start);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(files, folder.c_str());

    using Done = std::function<void(std::optional<fs::path>)>;
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          // Stays empty when the dialog is cancelled or closed, or when the choice has no local
          // path, so done hears of every answer.
          std::optional<fs::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              chosen = fs::path(name);
              g_free(name);
            }
          }
          (*static_cast<Done*>(data))(std::move(chosen));
          // Gives up the reference from gtk_file_chooser_native_new. The signal connection, and
          // the Done it owns, go with the dialog, so the completion has to run before this.
          g_object_unref(dialog);
        }),
        new Done(std::move(done)),
        [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace vantorel
