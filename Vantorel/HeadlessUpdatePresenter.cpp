/*
 * Writes each update result straight to the log: a newer version or an up-to-date one as a notice,
 * a failed check as an error.
 */
#include "Vantorel/HeadlessUpdatePresenter.h"

namespace vantorel {

void HeadlessUpdatePresenter::showUpdate(const UpdateFeed& feed) {
  // A feed without a build number logs "(build ?)", which keeps the line's shape the same.
  logger_.notice("Vantorel %{public}s (build %{public}s) is available: %{public}s", feed.version,
                 feed.build.empty() ? std::string("?") : feed.build, feed.url);
  if (!feed.notes.empty()) logger_.notice("release notes: %{public}s", feed.notes);
}

void HeadlessUpdatePresenter::showNewestVersion(const std::string& currentVersion) {
  logger_.notice("Vantorel %{public}s is the newest version", currentVersion);
}

void HeadlessUpdatePresenter::showCheckFailed(const UpdateCheckError& error) {
  logger_.error("The update check failed: %{public}s", error.description());
}

}  // namespace vantorel
