// A mutex and its scoped lock that clang's thread-safety analysis understands, and the
// annotations that name what a mutex guards.
//
// `Mutex` is std::mutex declared as a capability; `MutexLock` holds it for a scope. A field
// declared `VANTOREL_GUARDED_BY(lock_)` may only be read or written while `lock_` is held, a
// function declared `VANTOREL_REQUIRES(lock_)` only called so, and one declared
// `VANTOREL_EXCLUDES(lock_)` (it takes the lock itself) never called with it held: the `clang`
// preset (-Wthread-safety) turns each such mistake into a compile error. To wait for a condition
// under a Mutex, use ConditionVariable (core/support/ConditionVariable.h). Other compilers see
// plain std::mutex and std::lock_guard. Thread-safe, like the std types they wrap.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VANTOREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTOREL_THREAD_ANNOTATION(x)
#endif

#define VANTOREL_CAPABILITY(name) VANTOREL_THREAD_ANNOTATION(capability(name))
#define VANTOREL_SCOPED_CAPABILITY VANTOREL_THREAD_ANNOTATION(scoped_lockable)
#define VANTOREL_GUARDED_BY(mutex) VANTOREL_THREAD_ANNOTATION(guarded_by(mutex))
#define VANTOREL_PT_GUARDED_BY(mutex) VANTOREL_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define VANTOREL_REQUIRES(...) VANTOREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VANTOREL_ACQUIRE(...) VANTOREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VANTOREL_RELEASE(...) VANTOREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VANTOREL_EXCLUDES(...) VANTOREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace vantorel {

class VANTOREL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VANTOREL_ACQUIRE() { mutex_.lock(); }
  void unlock() VANTOREL_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction.
class VANTOREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VANTOREL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() VANTOREL_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace vantorel
