// The update dialogs, shown by real GTK on a real Xvfb, answered by clicking their buttons.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "Vantorel/GtkUpdatePresenter.h"
#include "tests/support/FakeShell.h"
#include "tests/support/TestServer.h"
#include "tests/support/XvfbServer.h"

namespace vantorel {
namespace {

using testing::eventually;
using testing::XvfbServer;

// Walks the tree depth first, each widget before its children. gtk_container_forall also visits a
// container's internal children, which gtk_container_foreach would leave out. The pointers are
// borrowed, so use them on GTK's thread and only while the dialog exists.
void collectWidgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer data) {
          // GTK's callback is a plain function pointer, so the lambda cannot capture; the vector
          // travels as the user data.
          collectWidgets(child, *static_cast<std::vector<GtkWidget*>*>(data));
        },
        &out);
  }
}

// What one open dialog shows.
struct ShownDialog {
  std::string title;
  std::string primary;
  std::string secondary;
  std::vector<std::string> buttons;
  // A dialog can be in the toplevel list before it is mapped, so existing and being on screen are
  // told apart.
  bool mapped = false;
};

// GTK runs on a thread of its own while the tests run on another. Each look at a widget therefore
// goes through onGtk, and what comes back to the test thread is copied strings and flags. A test
// calls the presenter, polls shown() until the dialog is there, then presses a button with
// click().
class GtkUpdatePresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = XvfbServer::start();
    ASSERT_TRUE(started) << started.error();
    xvfb = std::move(*started);
    // GTK opens $DISPLAY; each test runs in a process of its own.
    ::setenv("DISPLAY", xvfb->displayName().c_str(), 1);
    // Must come after the setenv, because the display is looked up by that variable when GTK opens
    // it.
    auto thread = GtkThread::start();
    ASSERT_TRUE(thread) << thread.error();
    gtk = std::move(*thread);
    presenter = std::make_unique<GtkUpdatePresenter>("0.1.0", gtk, shell);
  }

  // GTK's thread runs until the process ends, and GDK ends the process when its X server goes
  // away: the display is closed before the test's Xvfb stops.
  void TearDown() override {
    // Null when SetUp failed before the thread was running; there is no display to close then, and
    // onGtk would dereference it.
    if (!gtk) return;
    onGtk([] {
      // dialogs() returns its own vector, so destroying a window does not disturb the loop. The
      // dialogs go before the display they belong to.
      for (GtkWidget* dialog : dialogs()) gtk_widget_destroy(dialog);
      gdk_display_close(gdk_display_get_default());
      gtk_main_quit();
    });
  }

  // Callers capture locals by reference and read them right after, so this relies on sync()
  // returning only once `fn` has run.
  void onGtk(const std::function<void()>& fn) { gtk->sync(fn); }

  // The message dialogs open now. GTK thread only.
  static std::vector<GtkWidget*> dialogs() {
    std::vector<GtkWidget*> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      if (GTK_IS_MESSAGE_DIALOG(item->data)) found.push_back(GTK_WIDGET(item->data));
    }
    // Frees the list nodes only; the windows in it are not owned by the caller.
    g_list_free(toplevels);
    return found;
  }

  std::vector<ShownDialog> shown() {
    std::vector<ShownDialog> result;
    onGtk([&] {
      for (GtkWidget* dialog : dialogs()) {
        ShownDialog d;
        d.title = gtk_window_get_title(GTK_WINDOW(dialog));
        gchar* primary = nullptr;
        gchar* secondary = nullptr;
        // g_object_get hands out copies of string properties, which is why both are freed below.
        // An unset text comes back null and is reported as empty.
        g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
        d.primary = primary ? primary : "";
        d.secondary = secondary ? secondary : "";
        g_free(primary);
        g_free(secondary);
        std::vector<GtkWidget*> widgets;
        collectWidgets(dialog, widgets);
        for (GtkWidget* widget : widgets) {
          // Buttons without a label are left out, since a null pointer cannot become a
          // std::string.
          if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) != nullptr) {
            d.buttons.push_back(gtk_button_get_label(GTK_BUTTON(widget)));
          }
        }
        d.mapped = gtk_widget_get_mapped(dialog);
        result.push_back(std::move(d));
      }
    });
    return result;
  }

  void click(const std::string& label) {
    onGtk([&] {
      for (GtkWidget* dialog : dialogs()) {
        std::vector<GtkWidget*> widgets;
        collectWidgets(dialog, widgets);
        for (GtkWidget* widget : widgets) {
          if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) == label) {
            gtk_button_clicked(GTK_BUTTON(widget));
            // Stops at the first match: the click may destroy the dialog, and the collected
            // pointers would then dangle. It also skips the failure below, which is meant for a
            // label found nowhere.
            return;
          }
        }
      }
      ADD_FAILURE() << "no button " << label;
    });
  }

  // Members are destroyed in reverse order, so the presenter goes first and the X server last.
  std::unique_ptr<XvfbServer> xvfb;
  std::shared_ptr<GtkThread> gtk;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::unique_ptr<GtkUpdatePresenter> presenter;
};

// The expected texts combine these values with the "0.1.0" given to the presenter in SetUp.
const UpdateFeed kFeed{"0.2.0", "9", "https://example.org/vantorel", "Sharper text."};

TEST_F(GtkUpdatePresenterTest, ANewerVersionOffersDownloadWhichOpensThePage) {
  presenter->showUpdate(kFeed);
  // The dialog need not be up when showUpdate returns, so the test polls for it.
  ASSERT_TRUE(eventually([&] {
    auto d = shown();
    return d.size() == 1 && d[0].mapped;
  }));
  const ShownDialog dialog = shown()[0];
  EXPECT_EQ(dialog.title, "Software Update");
  EXPECT_EQ(dialog.primary, "Vantorel 0.2.0 (build 9) is available");
  EXPECT_EQ(dialog.secondary, "You have Vantorel 0.1.0.\n\nSharper text.");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Later", "Download"}));

  click("Download");
  // No polling here: the click is handled inside onGtk, so its effects must be visible as soon as
  // click() returns.
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(shell->opened(), (std::vector<std::string>{"https://example.org/vantorel"}));
}

TEST_F(GtkUpdatePresenterTest, LaterClosesWithoutOpeningAnything) {
  presenter->showUpdate(kFeed);
  ASSERT_TRUE(eventually([&] { return shown().size() == 1; }));
  click("Later");
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(shell->opened().empty());
}

TEST_F(GtkUpdatePresenterTest, ResultsOfUserChecksAndOneDialogAtATime) {
  struct Case {
    std::function<void(GtkUpdatePresenter&)> show;
    std::string primary;
    std::string secondary;
  };
  const Case kCases[] = {
      {[](GtkUpdatePresenter& p) { p.showNewestVersion("0.1.0"); },
       "Vantorel 0.1.0 is the newest version", ""},
      {[](GtkUpdatePresenter& p) {
         p.showCheckFailed({UpdateCheckError::Code::httpStatus, {}, 404});
       },
       "The update check failed", "update feed answered HTTP 404"},
  };
  // Puts an update dialog up first, so that the first case already has one to replace.
  presenter->showUpdate(kFeed);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.primary);
    c.show(*presenter);
    ASSERT_TRUE(eventually([&] {
      auto d = shown();
      // The count alone would also be met by the previous dialog, so the text must match as well.
      return d.size() == 1 && d[0].primary == c.primary;
    }));
    EXPECT_EQ(shown()[0].secondary, c.secondary);
    EXPECT_EQ(shown()[0].buttons, (std::vector<std::string>{"OK"}));
  }
  // Closes the dialog of the last case; each earlier one was replaced without a click.
  click("OK");
  EXPECT_TRUE(shown().empty());
}

}  // namespace
}  // namespace vantorel
