/*
 * Computes the complete menu from an input record, with no state of its own, so equal inputs give
 * equal menus and callers can compare them. Small helpers make one entry of each type, and build()
 * puts them together from top to bottom. The top-level entries have the same keys in the same
 * order for every input: what doesn't apply is hidden or disabled, not left out. Only the source
 * submenu changes in length.
 */
#include "Vantorel/MenuModel.h"

#include <algorithm>
#include <utility>

namespace vantorel {

namespace {

using Entry = MenuModel::Entry;
using Type = Entry::Type;
using Kind = MenuModel::Action::Kind;

// Without a value the entry stays in the list, hidden and with an empty label. A value that is an
// empty string still counts as shown.
Entry text(std::string key, const std::optional<std::string>& label) {
  return {.key = std::move(key),
          .type = Type::text,
          .label = label.value_or(""),
          .shown = label.has_value()};
}

Entry item(std::string key, std::string label, bool enabled, MenuModel::Action action) {
  return {.key = std::move(key),
          .type = Type::item,
          .label = std::move(label),
          .enabled = enabled,
          .action = std::move(action)};
}

// The action carries no target state, only the request to flip. The check mark comes from the
// input, so it moves once the model has changed and not on the click itself.
Entry toggle(std::string key, std::string label, bool on, bool enabled, Kind kind) {
  return {.key = std::move(key),
          .type = Type::toggle,
          .label = std::move(label),
          .enabled = enabled,
          .checked = on,
          .action = {kind, ""}};
}

Entry separator(std::string key) { return {.key = std::move(key), .type = Type::separator}; }

// "Copy <address>", shown only with an address; it copies exactly the address shown.
Entry copyItem(std::string key, const std::optional<std::string>& address) {
  Entry entry = item(std::move(key), "Copy " + address.value_or(""), true,
                     {Kind::copy, address.value_or("")});
  entry.shown = address.has_value();
  return entry;
}

// Groups the sources by kind in the fixed order of kSections and keeps the input's order within a
// group. A source of a kind missing from that table would not be listed.
std::vector<Entry> sourceEntries(const MenuModel::Input& input) {
  static constexpr std::pair<CaptureSource::Kind, const char*> kSections[] = {
      {CaptureSource::Kind::display, "Displays"},
      {CaptureSource::Kind::app, "Apps"},
      {CaptureSource::Kind::window, "Windows"},
  };
  std::vector<Entry> entries;
  for (const auto& [kind, title] : kSections) {
    const bool any = std::any_of(input.sources.begin(), input.sources.end(),
                                 [kind](const CaptureSource& s) { return s.kind == kind; });
    if (!any) continue;
    // Separators go between sections, not before the first. With displays and windows but no apps,
    // the result is the "Displays" header and its choices, "before:Windows", then the "Windows"
    // header and its choices.
    if (!entries.empty()) entries.push_back(separator(std::string("before:") + title));
    entries.push_back(
        {.key = std::string("section:") + title, .type = Type::header, .label = title});
    for (const CaptureSource& source : input.sources) {
      if (source.kind != kind) continue;
      entries.push_back({.key = "source:" + source.id,
                         .type = Type::choice,
                         .label = source.title,
                         .enabled = true,
                         .checked = input.selectedID == source.id,
                         .action = {Kind::selectSource, source.id}});
    }
  }
  entries.push_back(separator("before:refresh"));
  // Added even when no source was found, so the user can look again from an empty list.
  entries.push_back(item("refreshSources", "Refresh Sources", true, {Kind::refreshSources, ""}));
  return entries;
}

std::vector<Entry> uploadFolderEntries(const MenuModel::Input& input) {
  return {
      text("uploadFolderPath", input.uploadFolder),
      item("chooseUploadFolder", "Choose Folder\u2026", true, {Kind::chooseUploadFolder, ""}),
      item("revealUploadFolder", "Show in Files", true, {Kind::revealUploadFolder, ""}),
      separator("before:perParticipant"),
      toggle("uploadPerParticipant", "One Folder per Participant", input.uploadPerParticipant, true,
             Kind::toggleUploadPerParticipant),
  };
}

}  // namespace

MenuModel::Menu MenuModel::build(const Input& input) {
  const bool hasServer = input.serverURL.has_value();
  // A selected id may outlast its source, such as a window that has been closed. With "b" selected
  // and only "a" listed this is false, and sharing can't be started.
  const bool selectionListed =
      input.selectedID &&
      std::any_of(input.sources.begin(), input.sources.end(),
                  [&](const CaptureSource& s) { return s.id == *input.selectedID; });

  std::vector<Entry> entries;
  entries.push_back(text("status", input.statusLine));
  entries.push_back(text("serverNotice", input.serverNotice));
  entries.push_back(text("stream", input.streamLine));
  entries.push_back(copyItem("copyName", input.nameURL));
  // The error gives way to an address, so the copy item and the error line are never shown
  // together. The server's pair below follows the same rule.
  entries.push_back(text("nameError", input.nameURL ? std::nullopt : input.nameError));
  entries.push_back(copyItem("copyServer", input.serverURL));
  entries.push_back(text("serverError", hasServer ? std::nullopt : input.serverError));
  // Exactly one of three entries is shown for the server: the copy item with an address, the error
  // without one, or this line when there is neither. The optional is spelled out because nullopt
  // and a string literal have no common type for the conditional.
  entries.push_back(
      text("startingServer", hasServer || input.serverError
                                 ? std::nullopt
                                 : std::optional<std::string>("Starting server\u2026")));
  entries.push_back(text("configError", input.configError));
  entries.push_back(text("accessCode", input.accessCodeLine));
  entries.push_back(copyItem("copyCodeURL", input.codeURL));
  entries.push_back(item("joinPage", "Show Join Page", hasServer, {Kind::openJoinPage, ""}));
  entries.push_back(separator("before:source"));
  entries.push_back({.key = "source",
                     .type = Type::submenu,
                     .label = "Source",
                     .enabled = true,
                     .children = sourceEntries(input)});
  entries.push_back(text("permissionHint", input.permissionHint));
  entries.push_back(text("captureError", input.captureError));
  // All three states use the key "sharing" and fill the same place in the menu. Sharing is tested
  // before starting, so "Stop Sharing" wins if both are set. "Cancel" sends the same stop action,
  // which means the model's stop has to cover a start still under way.
  if (input.isSharing) {
    entries.push_back(item("sharing", "Stop Sharing", true, {Kind::stopSharing, ""}));
  } else if (input.isStarting) {
    entries.push_back(item("sharing", "Cancel", true, {Kind::stopSharing, ""}));
  } else {
    // Starting needs both a source that is still listed and a server address; if either is missing
    // the item stays visible but disabled.
    entries.push_back(
        item("sharing", "Start Sharing", selectionListed && hasServer, {Kind::startSharing, ""}));
  }
  // Marks the sharing item, whichever branch added it. This must directly follow the branches,
  // because back() refers to the entry added last.
  entries.back().prominent = true;
  entries.push_back(
      toggle("lookBack", "Let Viewers Look Back", input.lookBack, true, Kind::toggleLookBack));
  Entry forget =
      item("forgetScreens", "Forget Earlier Screens", true, {Kind::forgetEarlierScreens, ""});
  // With looking back switched off the entry is hidden, not disabled, yet it keeps its place in
  // the list.
  forget.shown = input.lookBack;
  entries.push_back(std::move(forget));
  entries.push_back(separator("before:uploads"));
  entries.push_back(
      toggle("uploads", "Uploads", input.uploadsEnabled, hasServer, Kind::toggleUploads));
  entries.push_back(text("uploadStatus", input.uploadStatusLine));
  entries.push_back(text("uploadLast", input.uploadLastLine));
  entries.push_back(text("uploadError", input.uploadError));
  // The input may still hold an upload address while uploads are off, so the switch decides
  // whether it is offered for copying.
  entries.push_back(copyItem("copyUpload", input.uploadsEnabled ? input.uploadURL : std::nullopt));
  entries.push_back({.key = "uploadFolder",
                     .type = Type::submenu,
                     .label = "Upload Folder",
                     .enabled = true,
                     .children = uploadFolderEntries(input)});
  entries.push_back(separator("before:updates"));
  entries.push_back(item("checkForUpdates", "Check for Updates\u2026", input.canCheckForUpdates,
                         {Kind::checkForUpdates, ""}));
  // Help stays open when the server failed: its copy explains the fix (AppModel::openHelp).
  entries.push_back(item("help", "Vantorel Help", hasServer || input.serverError.has_value(),
                         {Kind::openHelp, ""}));
  entries.push_back(item("quit", "Quit Vantorel", true, {Kind::quit, ""}));

  // The icon depends on isSharing alone: while a share is still starting, the idle icon stays.
  return {.iconName = input.isSharing ? "vantorel-sharing-symbolic" : "vantorel-idle-symbolic",
          .title = "Vantorel",
          .tooltip = input.statusLine,
          .entries = std::move(entries)};
}

}  // namespace vantorel
