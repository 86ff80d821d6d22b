#include "Vantorel/HeadlessPrinter.h"

namespace vantorel {

std::vector<HeadlessPrinter::Line> HeadlessPrinter::menuLines() {
  using Text = std::optional<std::string>;
  return {
      {"status", [](const AppModel& m) -> Text { return m.statusLine(); }},
      {"stream", [](const AppModel& m) -> Text { return m.streamLine(); }},
      {"name", [](const AppModel& m) -> Text { return m.nameURL() ? m.nameURL() : m.nameError(); }},
      {"server",
       [](const AppModel& m) -> Text {
         if (m.serverURL()) return m.serverURL();
         if (m.serverError()) return m.serverError();
         return "Starting server\u2026";
       }},
      {"accessCode", [](const AppModel& m) -> Text { return m.accessCodeLine(); }},
      {"joinPage",
       [](const AppModel& m) -> Text {
         if (auto url = m.joinPageURL()) return "Join page: " + *url;
         return std::nullopt;
       }},
      {"permissionHint", [](const AppModel& m) -> Text { return m.permissionHint(); }},
      {"captureError", [](const AppModel& m) -> Text { return m.captureError(); }},
      {"uploadStatusLine", [](const AppModel& m) -> Text { return m.uploadStatusLine(); }},
      {"uploadLastLine", [](const AppModel& m) -> Text { return m.uploadLastLine(); }},
      {"uploadError", [](const AppModel& m) -> Text { return m.uploadError(); }},
  };
}

HeadlessPrinter::HeadlessPrinter(AppModel& model, std::function<void(const std::string&)> print)
    : model_(model), print_(std::move(print)), lines_(menuLines()), printed_(lines_.size()) {
  token_ = model_.changes().addObserver([this](std::string_view) { printChanges(); });
  printChanges();
}

HeadlessPrinter::~HeadlessPrinter() { model_.changes().removeObserver(token_); }

void HeadlessPrinter::printChanges() {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::optional<std::string> text = lines_[i].text(model_);
    if (text == printed_[i]) continue;
    if (text) print_(*text);
    printed_[i] = std::move(text);
  }
}

}  // namespace vantorel
