/*
 * Prints the menu as text lines, each one only when it changes. A fixed table pairs each line with
 * a function that reads its text from a freshly built menu or from the model. On any change the
 * whole table is evaluated and compared with the texts remembered in printed_. The menu is
 * searched by entry key, so a key renamed in the menu must be renamed in the table too, or its
 * line falls silent.
 */
#include "Vantorel/HeadlessPrinter.h"

#include "Vantorel/MenuController.h"

namespace vantorel {

namespace {

using Text = std::optional<std::string>;

// The first shown entry among `keys`: a copy item's address, else the entry's label.
std::function<Text(const AppModel&, const MenuModel::Menu&)> entry(
    std::vector<std::string_view> keys) {
  return [keys = std::move(keys)](const AppModel&, const MenuModel::Menu& menu) -> Text {
    // The keys form the outer loop, so their order decides and not the menu's: "copyServer" wins
    // over "serverError" whenever both are shown. Only top-level entries are searched, not
    // submenus.
    for (std::string_view key : keys) {
      for (const MenuModel::Entry& e : menu.entries) {
        if (e.key != key || !e.shown) continue;
        if (e.action.kind == MenuModel::Action::Kind::copy) return e.action.argument;
        return e.label;
      }
    }
    return std::nullopt;
  };
}

}  // namespace

std::vector<HeadlessPrinter::Line> HeadlessPrinter::menuLines() {
  return {
      {"status", entry({"status"})},
      {"serverNotice", entry({"serverNotice"})},
      {"stream", entry({"stream"})},
      {"name", entry({"copyName", "nameError"})},
      {"server", entry({"copyServer", "serverError", "startingServer"})},
      {"configError", entry({"configError"})},
      {"accessCode", entry({"accessCode"})},
      {"joinPage",
       [](const AppModel& m, const MenuModel::Menu&) -> Text {
         if (auto url = m.joinPageURL()) return "Join page: " + *url;
         return std::nullopt;
       }},
      {"permissionHint", entry({"permissionHint"})},
      {"captureError", entry({"captureError"})},
      {"uploadStatusLine", entry({"uploadStatus"})},
      {"uploadLastLine", entry({"uploadLast"})},
      {"uploadError", entry({"uploadError"})},
  };
}

HeadlessPrinter::HeadlessPrinter(AppModel& model, std::function<void(const std::string&)> print)
    : model_(model), print_(std::move(print)), lines_(menuLines()), printed_(lines_.size()) {
  token_ = model_.changes().addObserver([this](std::string_view) { printChanges(); });
  printChanges();
}

HeadlessPrinter::~HeadlessPrinter() { model_.changes().removeObserver(token_); }

void HeadlessPrinter::printChanges() {
  const MenuModel::Menu menu = MenuModel::build(MenuController::snapshot(model_));
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::optional<std::string> text = lines_[i].text(model_, menu);
    if (text == printed_[i]) continue;
    if (text) print_(*text);
    // An absent text is remembered as well: a line that goes from "A" to nothing and back to "A"
    // is printed again.
    printed_[i] = std::move(text);
  }
}

}  // namespace vantorel
