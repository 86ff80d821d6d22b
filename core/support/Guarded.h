// One value behind its own lock, for state that one queue writes and other threads read (the
// addresses the server's pages show, written by the coordinator).
//
// Safe from any thread. read() returns a copy, so no lock is held once it returns.
#pragma once

#include <mutex>
#include <utility>

namespace vantorel {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

  [[nodiscard]] T read() const {
    std::lock_guard guard(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  T value_;  // guarded by lock_
};

}  // namespace vantorel
