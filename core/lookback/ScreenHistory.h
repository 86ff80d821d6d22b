// The settled screens kept for the room while sharing: every full-size frame the engine encodes
// once the screen has been still, so a viewer can look back at an earlier screen, hold one and
// zoom into it, and save them all.
//
// Owned by the coordinator for the life of the process and shared with the stream server, which
// reads it for the /screens routes. The capture engine's sample queue adds screens; the server
// queue lists and finds them; the coordinator clears it. Safe from any thread: every operation
// runs under one internal lock, `lock_`, which guards the screens, their byte count and the next
// id, and is short (no I/O, no encoding; JPEG bytes are shared, never copied).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/support/Bytes.h"
#include "core/support/Mutex.h"

namespace vantorel {

class ScreenHistory {
 public:
  // One kept screen. `id` is unique within a launch (never reused, even after clear()).
  struct Screen {
    std::string id;
    std::chrono::system_clock::time_point time;
    int width = 0;
    int height = 0;
    Frame jpeg;  // never null
  };

  struct Limits {
    std::size_t screens = 300;
    std::int64_t bytes = 256LL * 1024 * 1024;
  };

  // A change of less than this share of the frame since the last kept screen (a blinking cursor,
  // a clock) replaces that screen instead of adding one.
  static constexpr double kNewScreenFraction = 0.01;

  ScreenHistory();  // the default limits: 300 screens, 256 MiB
  explicit ScreenHistory(Limits limits) : limits_(limits) {}
  ScreenHistory(const ScreenHistory&) = delete;
  ScreenHistory& operator=(const ScreenHistory&) = delete;

  // Keeps `jpeg` (a settled full-size frame, taken at `time`; its size is read from its header).
  // `changedFraction` is the share of the frame (0 to 1) that changed since the last kept
  // screen: at least kNewScreenFraction adds a new screen, less replaces the newest one (it gets
  // a new id). Then the oldest screens are dropped until both limits hold; a single screen larger
  // than the byte limit is not kept at all. Returns the new screen's id, or nothing when it was
  // not kept. Nothing is kept while look-back is off, nor a null `jpeg` or one whose header
  // does not read.
  std::optional<std::string> keep(Frame jpeg, double changedFraction,
                                  std::chrono::system_clock::time_point time)
      VANTOREL_EXCLUDES(lock_);

  // Whether viewers may look back (on by default). Turning it off forgets every screen; while it
  // is off the routes answer 404.
  void setEnabled(bool enabled) VANTOREL_EXCLUDES(lock_);
  [[nodiscard]] bool isEnabled() const { return enabled_.load(); }

  // Every kept screen, oldest first.
  [[nodiscard]] std::vector<Screen> screens() const VANTOREL_EXCLUDES(lock_);
  // The screen `id`, or nothing once it has been dropped or cleared (or was never issued).
  [[nodiscard]] std::optional<Screen> find(const std::string& id) const VANTOREL_EXCLUDES(lock_);
  // The kept screens' JPEG bytes together.
  [[nodiscard]] std::int64_t bytes() const VANTOREL_EXCLUDES(lock_);

  // Forgets every screen (sharing stopped, or "Forget Earlier Screens"). Ids go on counting.
  void clear() VANTOREL_EXCLUDES(lock_);

 private:
  void dropOldestBeyondLimits() VANTOREL_REQUIRES(lock_);

  const Limits limits_;
  std::atomic<bool> enabled_{true};
  mutable Mutex lock_;
  std::vector<Screen> screens_ VANTOREL_GUARDED_BY(lock_);  // oldest first
  std::int64_t bytes_ VANTOREL_GUARDED_BY(lock_) = 0;
  std::uint64_t nextId_ VANTOREL_GUARDED_BY(lock_) = 1;
};

}  // namespace vantorel
