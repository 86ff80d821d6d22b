// An update presenter for tests: records what would have been shown. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/updates/UpdatePresenter.h"

namespace vantorel::testing {

class RecordingUpdatePresenter : public UpdatePresenter {
 public:
  void showUpdate(const UpdateFeed& feed) override {
    std::lock_guard guard(lock_);
    updates_.push_back(feed);
  }
  void showNewestVersion(const std::string& currentVersion) override {
    std::lock_guard guard(lock_);
    newest_.push_back(currentVersion);
  }
  void showCheckFailed(const UpdateCheckError& error) override {
    std::lock_guard guard(lock_);
    failures_.push_back(error.description());
  }

  std::vector<UpdateFeed> updates() const {
    std::lock_guard guard(lock_);
    return updates_;
  }
  std::vector<std::string> newest() const {
    std::lock_guard guard(lock_);
    return newest_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard guard(lock_);
    return failures_;
  }
  // Everything shown so far, of every kind.
  std::size_t shown() const {
    std::lock_guard guard(lock_);
    return updates_.size() + newest_.size() + failures_.size();
  }

 private:
  mutable std::mutex lock_;
  std::vector<UpdateFeed> updates_;    // guarded by lock_
  std::vector<std::string> newest_;    // guarded by lock_
  std::vector<std::string> failures_;  // guarded by lock_
};

}  // namespace vantorel::testing
