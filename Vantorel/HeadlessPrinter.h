// Prints the menu's text lines to a stream when they change, for running without a tray.
//
// Each line is one entry of the menu that shows text (status lines, addresses, error texts), in
// menu order, taken from the same MenuModel the tray draws; a copy entry prints the address
// itself, and the join page's address (which the menu opens) is printed as "Join page: <url>". When
// the coordinator reports a change, every line is computed afresh and each one whose text differs
// from what was printed last for it is printed; a line that disappears prints nothing. The current
// lines are printed once at start. Main queue only, like the coordinator it observes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vantorel/AppModel.h"
#include "Vantorel/MenuModel.h"

namespace vantorel {

class HeadlessPrinter {
 public:
  struct Line {
    std::string_view name;
    std::function<std::optional<std::string>(const AppModel&, const MenuModel::Menu&)> text;
  };

  // The menu's text lines, top to bottom.
  [[nodiscard]] static std::vector<Line> menuLines();

  // Starts observing `model` and prints the current lines through `print` (one call per line,
  // without a newline). The printer must not outlive the model.
  HeadlessPrinter(AppModel& model, std::function<void(const std::string&)> print);
  ~HeadlessPrinter();
  HeadlessPrinter(const HeadlessPrinter&) = delete;
  HeadlessPrinter& operator=(const HeadlessPrinter&) = delete;

 private:
  void printChanges();

  AppModel& model_;
  const std::function<void(const std::string&)> print_;
  const std::vector<Line> lines_;
  std::vector<std::optional<std::string>> printed_;  // parallel to lines_
  ChangeRegistry::Token token_;
};

}  // namespace vantorel
