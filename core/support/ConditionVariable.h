// A condition variable to wait on with a Mutex (core/support/Mutex.h) held, in a form clang's
// thread-safety analysis checks.
//
// It is std::condition_variable_any, which waits on any lockable, so it takes the Mutex itself
// rather than a std::unique_lock. The caller holds the mutex with a MutexLock and checks its
// condition in its own loop around the wait, where the analysis sees every guarded read:
//
//   MutexLock hold(lock_);
//   while (!done_) {
//     if (changed_.waitUntil(lock_, deadline) == std::cv_status::timeout) break;
//   }
//
// Kept apart from Mutex.h, which nearly every file includes, so only waiters pay for <chrono>.
// Thread-safe, like the std type it wraps.
#pragma once

#include <chrono>
#include <condition_variable>

#include "core/support/Mutex.h"

namespace vantorel {

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Releases `mutex` until notified, until `deadline` or spuriously, then holds it again; timeout
  // when the deadline has passed.
  std::cv_status waitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline)
      VANTOREL_REQUIRES(mutex) {
    return condition_.wait_until(mutex, deadline);
  }

  void notifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable_any condition_;
};

}  // namespace vantorel
