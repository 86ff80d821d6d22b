/*
 * Checks the menu that MenuModel::build makes from a plain Input value, without a coordinator or a
 * desktop. A test fills an Input, in most cases starting from listening(), builds the menu and
 * then compares either the text lines that shown() makes of one level or single entries looked up
 * by key. The tests share no state, so they can run in any order. entry() and submenu() return
 * references into the menu they are given, so that menu has to be a named variable that lives as
 * long as the result is used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Vantorel/MenuModel.h"

namespace vantorel {
namespace {

using Entry = MenuModel::Entry;
using Input = MenuModel::Input;
using ActionKind = MenuModel::Action::Kind;

// Both strings are taken by value and moved into the result, so the literals in the tables below
// are not copied a second time.
CaptureSource source(std::string id, CaptureSource::Kind kind, std::string title) {
  return {.id = std::move(id), .kind = kind, .title = std::move(title)};
}

// The shown entries of one level as a presenter reads them: "Start Sharing (off)",
// "[x] Uploads", "(*) Display 1", "---", "Source >".
std::vector<std::string> shown(const std::vector<Entry>& entries) {
  std::vector<std::string> lines;
  for (const Entry& entry : entries) {
    // Hidden entries leave no line at all. A full list comparison therefore also proves which
    // entries are hidden, while entry() still finds them.
    if (!entry.shown) continue;
    std::string line;
    switch (entry.type) {
      case Entry::Type::separator:
        lines.push_back("---");
        // This continues the for loop, not the switch, so a separator never reaches the " (off)"
        // suffix below, whatever its enabled flag says.
        continue;
      case Entry::Type::toggle:
        line = std::string(entry.checked ? "[x] " : "[ ] ") + entry.label;
        break;
      case Entry::Type::choice:
        line = std::string(entry.checked ? "(*) " : "( ) ") + entry.label;
        break;
      case Entry::Type::header:
        line = "# " + entry.label;
        break;
      case Entry::Type::submenu:
        line = entry.label + " >";
        break;
      case Entry::Type::text:
      case Entry::Type::item:
        line = entry.label;
        break;
    }
    // Texts and headers cannot be chosen, so their enabled flag is left out of the line; a test
    // that cares about it has to read the entry itself. Submenus do count as selectable: a
    // disabled one would read "Source > (off)".
    const bool selectable = entry.type != Entry::Type::text && entry.type != Entry::Type::header;
    if (selectable && !entry.enabled) line += " (off)";
    lines.push_back(line);
  }
  return lines;
}

// Searches the top level only and returns the first match, hidden or not. A missing key throws,
// which fails the test with the key in the message instead of returning a reference to nothing.
const Entry& entry(const MenuModel::Menu& menu, std::string_view key) {
  for (const Entry& e : menu.entries) {
    if (e.key == key) return e;
  }
  throw std::runtime_error("no entry " + std::string(key));
}

// Gives the raw children, hidden ones included, so an index into them can differ from an index
// into shown(). An entry without children gives an empty list, but an unknown key throws.
const std::vector<Entry>& submenu(const MenuModel::Menu& menu, std::string_view key) {
  return entry(menu, key).children;
}

// The common starting point: the server has an address, one display is listed and selected, and
// nothing is shared yet. Tests change only the fields they are about. Since a copy is returned, no
// change leaks into another test.
Input listening() {
  Input input;
  input.serverURL = "http://10.0.0.5:8080/";
  input.sources = {source("display-1", CaptureSource::Kind::display, "Display 1")};
  input.selectedID = "display-1";
  input.uploadFolder = "/home/ann/Pictures/Vantorel Uploads/2025-03-14";
  return input;
}

// Only the upload folder is set, so this list also pins the defaults of Input: looking back is on,
// while uploads, sharing and update checks are off. The address is missing without an error, which
// is what makes the second line say that the server is starting.
TEST(MenuModelTest, JustLaunchedShowsStartingServerAndDisablesWhatNeedsTheServer) {
  Input input;
  input.uploadFolder = "/home/ann/Pictures/Vantorel Uploads/2025-03-14";
  const MenuModel::Menu menu = MenuModel::build(input);
  EXPECT_EQ(shown(menu.entries), (std::vector<std::string>{
                                     "Not sharing",
                                     "Starting server\u2026",
                                     "Show Join Page (off)",
                                     "---",
                                     "Source >",
                                     "Start Sharing (off)",
                                     "[x] Let Viewers Look Back",
                                     "Forget Earlier Screens",
                                     "---",
                                     "[ ] Uploads (off)",
                                     "Upload Folder >",
                                     "---",
                                     "Check for Updates\u2026 (off)",
                                     "Vantorel Help (off)",
                                     "Quit Vantorel",
                                 }));
  // Without sources there are no sections, yet the separator in front of "Refresh Sources" stays,
  // so the submenu begins with it.
  EXPECT_EQ(shown(submenu(menu, "source")), (std::vector<std::string>{"---", "Refresh Sources"}));
  EXPECT_EQ(shown(submenu(menu, "uploadFolder")),
            (std::vector<std::string>{"/home/ann/Pictures/Vantorel Uploads/2025-03-14",
                                      "Choose Folder\u2026", "Show in Files", "---",
                                      "[ ] One Folder per Participant"}));
  EXPECT_EQ(menu.iconName, "vantorel-idle-symbolic");
  EXPECT_EQ(menu.title, "Vantorel");
  EXPECT_EQ(menu.tooltip, "Not sharing");
}

// The switch itself has to stay, now unticked, or looking back could not be turned on again. Only
// the entry that depends on it goes away. The lines are searched rather than compared as a whole,
// so changes elsewhere in the menu don't break this test.
TEST(MenuModelTest, LookBackOffHidesForgetEarlierScreens) {
  Input input = listening();
  input.lookBack = false;
  const auto entries = shown(MenuModel::build(input).entries);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "[ ] Let Viewers Look Back"), entries.end());
  EXPECT_EQ(std::find(entries.begin(), entries.end(), "Forget Earlier Screens"), entries.end());
}

// Fills nearly every optional line at once to pin their order: the name address comes before the
// numeric one, and the access code before the address that contains it. The update entry stays off
// because canCheckForUpdates keeps its default.
TEST(MenuModelTest, SharingShowsTheStreamLineTheCopyItemsAndStopSharing) {
  Input input = listening();
  input.isSharing = true;
  input.statusLine = "Sharing Display 1 \u00b7 2 viewers";
  input.streamLine = "Wi-Fi \u00b7 8 fps \u00b7 2 viewers \u00b7 1 Mbps";
  input.nameURL = "http://vantorel.local:8080/";
  input.uploadsEnabled = true;
  input.uploadURL = "http://vantorel.local:8080/upload/";
  input.uploadStatusLine = "Uploads: 1 file, 5 MB, 1 participant";
  input.uploadLastLine = "Last: Sam (1 file)";
  input.uploadPerParticipant = true;
  input.accessCodeLine = "Access code: 482913";
  input.codeURL = "http://10.0.0.5:8080/?code=482913";
  const MenuModel::Menu menu = MenuModel::build(input);
  EXPECT_EQ(shown(menu.entries), (std::vector<std::string>{
                                     "Sharing Display 1 \u00b7 2 viewers",
                                     "Wi-Fi \u00b7 8 fps \u00b7 2 viewers \u00b7 1 Mbps",
                                     "Copy http://vantorel.local:8080/",
                                     "Copy http://10.0.0.5:8080/",
                                     "Access code: 482913",
                                     "Copy http://10.0.0.5:8080/?code=482913",
                                     "Show Join Page",
                                     "---",
                                     "Source >",
                                     "Stop Sharing",
                                     "[x] Let Viewers Look Back",
                                     "Forget Earlier Screens",
                                     "---",
                                     "[x] Uploads",
                                     "Uploads: 1 file, 5 MB, 1 participant",
                                     "Last: Sam (1 file)",
                                     "Copy http://vantorel.local:8080/upload/",
                                     "Upload Folder >",
                                     "---",
                                     "Check for Updates\u2026 (off)",
                                     "Vantorel Help",
                                     "Quit Vantorel",
                                 }));
  // The switch is the last child of the submenu, so back() finds it without counting the entries
  // before it.
  EXPECT_EQ(shown(submenu(menu, "uploadFolder")).back(), "[x] One Folder per Participant");
  EXPECT_EQ(menu.iconName, "vantorel-sharing-symbolic");
  // Starting and stopping share the key "sharing"; the state changes the label and the action, not
  // the entry.
  EXPECT_EQ(entry(menu, "sharing").action.kind, ActionKind::stopSharing);
  EXPECT_TRUE(entry(menu, "sharing").prominent);
  // The argument is the bare address. The "Copy " in front of it belongs to the label only and
  // must not reach the clipboard.
  EXPECT_EQ(entry(menu, "copyCodeURL").action,
            (MenuModel::Action{ActionKind::copy, "http://10.0.0.5:8080/?code=482913"}));
  EXPECT_EQ(entry(menu, "joinPage").action.kind, ActionKind::openJoinPage);
  EXPECT_EQ(entry(menu, "copyName").action,
            (MenuModel::Action{ActionKind::copy, "http://vantorel.local:8080/"}));
}

// Sections come in the fixed order displays, apps, windows, however the sources are listed, and a
// kind without sources gets neither a header nor a separator. Within a section the listed order is
// kept.
TEST(MenuModelTest, SourceSectionsFollowTheKindsInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<CaptureSource> sources;
    std::optional<std::string> selected;
    std::vector<std::string> expected;
  };
  using K = CaptureSource::Kind;
  // In the second case the input order is window, app, display and the menu order is display, app,
  // window, so the builder has to group by kind rather than walk the list once. In the last case
  // "display-9" is selected but not listed: no choice is ticked and none is made up for it.
  const Case cases[] = {
      {"displays and windows, no app",
       {source("display-1", K::display, "Display 1"), source("display-2", K::display, "Display 2"),
        source("window-7", K::window, "Files: Home"), source("window-9", K::window, "Term: ~")},
       "window-9",
       {"# Displays", "( ) Display 1", "( ) Display 2", "---", "# Windows", "( ) Files: Home",
        "(*) Term: ~", "---", "Refresh Sources"}},
      {"all three kinds, listed out of section order",
       {source("window-7", K::window, "Files: Home"), source("app-42", K::app, "Files (app)"),
        source("display-1", K::display, "Display 1")},
       "app-42",
       {"# Displays", "( ) Display 1", "---", "# Apps", "(*) Files (app)", "---", "# Windows",
        "( ) Files: Home", "---", "Refresh Sources"}},
      {"a selection that is not listed checks nothing",
       {source("display-1", K::display, "Display 1")},
       "display-9",
       {"# Displays", "( ) Display 1", "---", "Refresh Sources"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input input = listening();
    input.sources = c.sources;
    input.selectedID = c.selected;
    const MenuModel::Menu menu = MenuModel::build(input);
    EXPECT_EQ(shown(submenu(menu, "source")), c.expected);
  }
  // The menu is kept in a variable because choice refers to one of its entries; a temporary would
  // be gone before the checks below.
  const MenuModel::Menu menu = MenuModel::build(listening());
  // Child 0 is the "# Displays" header, so the first source is child 1.
  const Entry& choice = submenu(menu, "source")[1];
  // The action carries the bare source id, while the key puts "source:" in front of it, which
  // keeps source keys apart from those of other entries.
  EXPECT_EQ(choice.action, (MenuModel::Action{ActionKind::selectSource, "display-1"}));
  EXPECT_EQ(choice.key, "source:display-1");
}

// Each row changes one copy of listening() and looks at a single entry, so a row lists just what
// differs from a listening server with a selected display.
TEST(MenuModelTest, EntriesFollowTheirConditions) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    const char* key;
    bool shown;
    // The defaults let a row for a hidden entry end after false, since its label and state are not
    // compared.
    std::string label = "";
    bool enabled = false;
  };
  // The rows for "sharing" show the rule: starting needs both an address and a selection, but
  // "Cancel" and "Stop Sharing" stay enabled without them, or a running session could not be ended
  // once the server or the source list is gone. Help is enabled by an address or by a server
  // error. With neither, the server is still starting and help waits.
  const Case cases[] = {
      {"selection but no server address (server failed)",
       [](Input& i) {
         i.serverURL.reset();
         i.serverError = "Can't listen on port 80: Permission denied";
       },
       "sharing", true, "Start Sharing", false},
      {"the server error in place of the address",
       [](Input& i) {
         i.serverURL.reset();
         i.serverError = "Can't listen on port 80: Permission denied";
       },
       "serverError", true, "Can't listen on port 80: Permission denied", false},
      {"no Starting server line after a failure",
       [](Input& i) {
         i.serverURL.reset();
         i.serverError = "Can't listen on port 80: Permission denied";
       },
       "startingServer", false},
      {"server address but no selection", [](Input& i) { i.selectedID.reset(); }, "sharing", true,
       "Start Sharing", false},
      {"server address and a listed selection", [](Input&) {}, "sharing", true, "Start Sharing",
       true},
      // A start waiting for the desktop's answer is cancelled with the same item.
      {"a start waiting for its answer", [](Input& i) { i.isStarting = true; }, "sharing", true,
       "Cancel", true},
      {"a start waiting for its answer without a server address",
       [](Input& i) {
         i.isStarting = true;
         i.serverURL.reset();
       },
       "sharing", true, "Cancel", true},
      {"sharing with an emptied source list",
       [](Input& i) {
         // The selection stays set while the list is emptied, as when the shared source
         // disappears.
         i.isSharing = true;
         i.sources.clear();
       },
       "sharing", true, "Stop Sharing", true},
      {"uploads on without any address",
       [](Input& i) {
         i.serverURL.reset();
         i.uploadsEnabled = true;
         i.uploadURL.reset();
       },
       "copyUpload", false},
      {"uploads off hide the upload copy item",
       [](Input& i) { i.uploadURL = "http://10.0.0.5:8080/upload/"; }, "copyUpload", false},
      {"the name error in place of the name copy item",
       [](Input& i) { i.nameError = "Name taken"; }, "nameError", true, "Name taken", false},
      {"no name copy item with a name error", [](Input& i) { i.nameError = "Name taken"; },
       "copyName", false},
      {"the numeric copy item stays with a name error",
       [](Input& i) { i.nameError = "Name taken"; }, "copyServer", true,
       "Copy http://10.0.0.5:8080/", true},
      {"a registered name hides an old error",
       [](Input& i) {
         // With both set, the registered name wins and the error is hidden.
         i.nameURL = "http://vantorel.local:8080/";
         i.nameError = "Name taken";
       },
       "nameError", false},
      {"the permission hint", [](Input& i) { i.permissionHint = "Allow screen capture"; },
       "permissionHint", true, "Allow screen capture", false},
      {"the capture error", [](Input& i) { i.captureError = "Sharing stopped: gone"; },
       "captureError", true, "Sharing stopped: gone", false},
      {"the upload error", [](Input& i) { i.uploadError = "Can't use upload folder /x: denied"; },
       "uploadError", true, "Can't use upload folder /x: denied", false},
      {"updates can be checked", [](Input& i) { i.canCheckForUpdates = true; }, "checkForUpdates",
       true, "Check for Updates\u2026", true},
      {"help waits while the server starts", [](Input& i) { i.serverURL.reset(); }, "help", true,
       "Vantorel Help", false},
      {"help explains a failed server (from its copy)",
       [](Input& i) {
         i.serverURL.reset();
         i.serverError =
             "Can't listen on port 80: permission denied. Set \"port\": 8080 in "
             "~/.config/Vantorel/config.json, or see Vantorel Help.";
       },
       "help", true, "Vantorel Help", true},
      {"the Uploads switch needs the server address after a failure",
       [](Input& i) {
         i.serverURL.reset();
         i.serverError = "Can't listen on port 80: permission denied.";
       },
       "uploads", true, "Uploads", false},
      {"no fallback port, no notice", [](Input&) {}, "serverNotice", false},
      {"the Uploads switch needs the server address", [](Input& i) { i.serverURL.reset(); },
       "uploads", true, "Uploads", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input input = listening();
    c.change(input);
    const MenuModel::Menu menu = MenuModel::build(input);
    // entry() throws on an unknown key, so even the rows that expect a hidden entry require it to
    // be in the menu with shown set to false. Leaving it out of the list would fail them.
    const Entry& e = entry(menu, c.key);
    EXPECT_EQ(e.shown, c.shown);
    if (!e.shown) continue;  // a hidden entry's label and state are nobody's
    EXPECT_EQ(e.label, c.label);
    EXPECT_EQ(e.enabled, c.enabled);
  }
}

// The notice is not an error: it takes the second line, above the copy items, and disables
// nothing. The address in listening() already has the fallback port, so the copy item offers 8080
// as well.
TEST(MenuModelTest, OnAFallbackPortTheSecondLineSaysSoAndEverythingStaysUsable) {
  Input input = listening();
  input.serverNotice = "Port 80 is not available; using 8080";
  const MenuModel::Menu menu = MenuModel::build(input);
  const std::vector<std::string> lines = shown(menu.entries);
  // Ends the test here if lines are missing, because the checks below index up to lines[2].
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Not sharing");
  EXPECT_EQ(lines[1], "Port 80 is not available; using 8080");
  EXPECT_EQ(lines[2], "Copy http://10.0.0.5:8080/");
  for (const char* key : {"sharing", "uploads", "joinPage", "help"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(entry(menu, key).enabled);
  }
}

// Entries are hidden rather than removed, so both menus have the same keys and types at the same
// positions, although one shows "Start Sharing" and the other "Stop Sharing", a name error and
// uploads switched on. A presenter can then update entries in place instead of rebuilding the
// menu. Only the top level is compared.
TEST(MenuModelTest, KeysStayTheSameWhileOnlyTheStateChanges) {
  Input before = listening();
  Input after = listening();
  after.isSharing = true;
  after.nameError = "Name taken";
  after.uploadsEnabled = true;
  const MenuModel::Menu a = MenuModel::build(before);
  const MenuModel::Menu b = MenuModel::build(after);
  // Must stop the test on a mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    SCOPED_TRACE(a.entries[i].key);
    EXPECT_EQ(a.entries[i].key, b.entries[i].key);
    EXPECT_EQ(a.entries[i].type, b.entries[i].type);
  }
}

}  // namespace
}  // namespace vantorel
