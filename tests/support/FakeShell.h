// A recording Shell for unit tests: remembers what was copied, opened and shown, and holds the
// folder chooser's completion until the test answers it, as a user would, from another thread.
// Every member may be called from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "core/support/Shell.h"

namespace vantorel::testing {

class FakeShell : public Shell {
 public:
  void copyToClipboard(std::string text) override {
    std::lock_guard guard(lock_);
    copied_.push_back(std::move(text));
  }
  void openURL(std::string url) override {
    std::lock_guard guard(lock_);
    opened_.push_back(std::move(url));
  }
  void showFolder(std::filesystem::path folder) override {
    std::lock_guard guard(lock_);
    shown_.push_back(std::move(folder));
  }
  void chooseFolder(std::filesystem::path start,
                    std::function<void(std::optional<std::filesystem::path>)> done) override {
    std::lock_guard guard(lock_);
    chooserStarts_.push_back(std::move(start));
    chooser_ = std::move(done);
  }

  // Answers the chooser that is open (a folder, or nothing for Cancel); false when none is.
  bool answerChooser(std::optional<std::filesystem::path> folder) {
    std::function<void(std::optional<std::filesystem::path>)> done;
    {
      std::lock_guard guard(lock_);
      done = std::move(chooser_);
      chooser_ = nullptr;
    }
    if (!done) return false;
    done(std::move(folder));
    return true;
  }

  std::vector<std::string> copied() const {
    std::lock_guard guard(lock_);
    return copied_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard guard(lock_);
    return opened_;
  }
  std::vector<std::filesystem::path> shown() const {
    std::lock_guard guard(lock_);
    return shown_;
  }
  std::vector<std::filesystem::path> chooserStarts() const {
    std::lock_guard guard(lock_);
    return chooserStarts_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> copied_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> shown_;
  std::vector<std::filesystem::path> chooserStarts_;
  std::function<void(std::optional<std::filesystem::path>)> chooser_;
};

}  // namespace vantorel::testing
