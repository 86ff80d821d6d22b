// The update presenter without a desktop (--headless): log lines (category "updater") where the
// tray application shows dialogs. Thread-safe, like the logger.
#pragma once

#include "core/support/Logger.h"
#include "core/updates/UpdatePresenter.h"

namespace vantorel {

class HeadlessUpdatePresenter : public UpdatePresenter {
 public:
  // "Vantorel 0.2.0 (build 2) is available: <url>", and "release notes: <notes>" when it has any.
  void showUpdate(const UpdateFeed& feed) override;
  // "Vantorel 0.1.0 is the newest version".
  void showNewestVersion(const std::string& currentVersion) override;
  // "The update check failed: <description>".
  void showCheckFailed(const UpdateCheckError& error) override;

 private:
  const Logger logger_{"updater"};
};

}  // namespace vantorel
