// The tray menu as data: a pure function from a snapshot of the coordinator's state to the
// entries of the menu, top to bottom, with their labels, shown and enabled states, toggle states
// and actions. The tray's GtkMenu and the window shown where no tray exists are both drawn from
// it, so neither holds any menu logic of its own.
//
// Plain values and a pure function: safe from any thread. No GTK type appears here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/capture/CaptureSource.h"

namespace vantorel {

struct MenuModel {
  // What the menu reads of the coordinator, copied on the main queue.
  struct Input {
    std::string statusLine = "Not sharing";
    std::optional<std::string> streamLine;
    std::optional<std::string> nameURL;
    std::optional<std::string> nameError;
    std::optional<std::string> serverURL;
    std::optional<std::string> serverError;
    // "Port 80 is not available; using 8080": the menu's second line while set.
    std::optional<std::string> serverNotice;
    // What was wrong with the configuration file, if anything.
    std::optional<std::string> configError;
    // The room's access code ("Access code: 482913") and the address that joins with it; none
    // without a code (and the address none before the server listens).
    std::optional<std::string> accessCodeLine;
    std::optional<std::string> codeURL;
    std::vector<CaptureSource> sources;
    std::optional<std::string> selectedID;
    bool isSharing = false;
    bool isStarting = false;  // a start waits for its answer: the main item cancels it
    std::optional<std::string> permissionHint;
    std::optional<std::string> captureError;
    bool uploadsEnabled = false;
    std::optional<std::string> uploadStatusLine;
    std::optional<std::string> uploadLastLine;
    std::optional<std::string> uploadError;
    std::optional<std::string> uploadURL;
    std::string uploadFolder;
    bool uploadPerParticipant = false;
    // Whether viewers may look back at the kept screens.
    bool lookBack = true;
    // Whether the update scheduler would start a user-initiated check now.
    bool canCheckForUpdates = false;

    friend bool operator==(const Input&, const Input&) = default;
  };

  // What choosing an entry does. `argument` is the text to copy (copy) or the source's id
  // (selectSource), empty otherwise.
  struct Action {
    enum class Kind {
      none,
      copy,
      startSharing,
      stopSharing,
      selectSource,
      refreshSources,
      toggleUploads,
      chooseUploadFolder,
      revealUploadFolder,
      toggleUploadPerParticipant,
      toggleLookBack,
      forgetEarlierScreens,
      checkForUpdates,
      openHelp,
      openJoinPage,
      quit,
    };
    Kind kind = Kind::none;
    std::string argument;

    friend bool operator==(const Action&, const Action&) = default;
  };

  struct Entry {
    enum class Type {
      text,       // a line of text, never enabled
      item,       // an ordinary item
      toggle,     // a switch, shown on when `checked`
      choice,     // one choice of a picker, the chosen one `checked`
      header,     // a section title inside a submenu, never enabled
      separator,  // never enabled
      submenu,    // opens `children`
    };

    // Stable identity of the entry across rebuilds ("status", "copyServer", "source:display-1"),
    // so a front end can update its widgets in place while the keys stay the same.
    std::string key;
    Type type = Type::text;
    std::string label;
    bool shown = true;
    bool enabled = false;
    bool checked = false;
    // The menu's main action (Start / Stop Sharing), drawn as the main button where the menu is
    // shown as a window.
    bool prominent = false;
    Action action;
    std::vector<Entry> children;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The whole menu and the item it opens from.
  struct Menu {
    // The tray item's icon: "vantorel-sharing-symbolic" while sharing, else
    // "vantorel-idle-symbolic" (our own icons, in the resources' icons/ folder).
    std::string iconName;
    // The item's title ("Vantorel") and the text shown with it (the status line).
    std::string title;
    std::string tooltip;
    std::vector<Entry> entries;

    friend bool operator==(const Menu&, const Menu&) = default;
  };

  // The menu for `input`. Every top-level entry is always present, hidden (shown false) while its
  // condition does not hold; the Source submenu lists one section ("Displays", "Apps",
  // "Windows") per kind that has sources, each a header and its choices in the order of
  // `sources`, then a separator and "Refresh Sources".
  [[nodiscard]] static Menu build(const Input& input);
};

}  // namespace vantorel
