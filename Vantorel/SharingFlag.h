// The sharing state that threads other than the coordinator's may read: whether the screen is
// shared and the title of the shared source.
//
// Written by the coordinator when sharing starts or stops (both fields in one locked section),
// read by the stream server's status provider on the server's threads. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/support/Mutex.h"

namespace vantorel {

class SharingFlag {
 public:
  struct State {
    bool sharing = false;
    std::optional<std::string> source;
    bool operator==(const State&) const = default;
  };

  // Initially not sharing, no source.
  SharingFlag() = default;
  SharingFlag(const SharingFlag&) = delete;
  SharingFlag& operator=(const SharingFlag&) = delete;

  // Sets both fields at once.
  void set(bool sharing, std::optional<std::string> source) {
    MutexLock guard(lock_);
    sharing_ = sharing;
    source_ = std::move(source);
  }

  // Both fields as one consistent pair.
  [[nodiscard]] State read() const {
    MutexLock guard(lock_);
    return State{sharing_, source_};
  }

 private:
  mutable Mutex lock_;
  bool sharing_ VANTOREL_GUARDED_BY(lock_) = false;
  std::optional<std::string> source_ VANTOREL_GUARDED_BY(lock_);
};

}  // namespace vantorel
