// One value behind its own lock, for state that one queue writes and other threads read (the
// addresses the server's pages show, written by the coordinator).
//
// Safe from any thread. read() returns a copy, so no lock is held once it returns.
#pragma once

#include <utility>

#include "core/support/Mutex.h"

namespace vantorel {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  void set(T value) {
    MutexLock guard(lock_);
    value_ = std::move(value);
  }

  [[nodiscard]] T read() const {
    MutexLock guard(lock_);
    return value_;
  }

 private:
  mutable Mutex lock_;
  T value_ VANTOREL_GUARDED_BY(lock_);
};

}  // namespace vantorel
