/*
 * Keeps screens in a vector, oldest first, with a running byte total that must change with every
 * insertion and removal. A new screen goes in at the back, possibly replacing the newest, and then
 * the front is trimmed to the limits.
 */
#include "core/lookback/ScreenHistory.h"

#include <algorithm>
#include <utility>

#include "core/lookback/JPEGHeader.h"

namespace vantorel {

namespace {

std::int64_t sizeOf(const Frame& jpeg) { return static_cast<std::int64_t>(jpeg->size()); }

}  // namespace

ScreenHistory::ScreenHistory() : ScreenHistory(Limits{}) {}

std::optional<std::string> ScreenHistory::keep(Frame jpeg, double changedFraction,
                                               std::chrono::system_clock::time_point time) {
  if (!jpeg) return std::nullopt;
  // Parsed before the lock is taken, so readers do not wait for it.
  const auto header = JPEGHeader::read(*jpeg);
  if (!header) return std::nullopt;
  MutexLock guard(lock_);
  // Read under the lock: a setEnabled(false) that has stored the flag clears after this screen.
  if (!isEnabled()) return std::nullopt;
  // A fraction of 0.004 replaces the newest screen; exactly 0.01 adds one.
  if (!screens_.empty() && changedFraction < kNewScreenFraction) {
    bytes_ -= sizeOf(screens_.back().jpeg);
    screens_.pop_back();
  }
  Screen screen{std::to_string(nextId_++), time, header->width, header->height, std::move(jpeg)};
  const std::string id = screen.id;
  bytes_ += sizeOf(screen.jpeg);
  screens_.push_back(std::move(screen));
  dropOldestBeyondLimits();
  // The new screen is last, so it is dropped only after all the others; an empty list means it
  // went too.
  if (screens_.empty()) return std::nullopt;
  return id;
}

void ScreenHistory::dropOldestBeyondLimits() {
  std::size_t drop = 0;
  // Counts on local copies first, so the vector shifts once: 301 small screens under a limit of
  // 300 give a drop of 1.
  std::int64_t bytes = bytes_;
  while (drop < screens_.size() &&
         (screens_.size() - drop > limits_.screens || bytes > limits_.bytes)) {
    bytes -= sizeOf(screens_[drop].jpeg);
    ++drop;
  }
  screens_.erase(screens_.begin(), screens_.begin() + static_cast<std::ptrdiff_t>(drop));
  bytes_ = bytes;
}

std::vector<ScreenHistory::Screen> ScreenHistory::screens() const {
  MutexLock guard(lock_);
  return screens_;
}

std::optional<ScreenHistory::Screen> ScreenHistory::find(const std::string& id) const {
  MutexLock guard(lock_);
  const auto found =
      std::find_if(screens_.begin(), screens_.end(), [&](const Screen& s) { return s.id == id; });
  if (found == screens_.end()) return std::nullopt;
  return *found;
}

std::int64_t ScreenHistory::bytes() const {
  MutexLock guard(lock_);
  return bytes_;
}

void ScreenHistory::setEnabled(bool enabled) {
  // The flag goes first: were the screens cleared before it, a keep() running in between would
  // leave one behind.
  enabled_.store(enabled);
  if (!enabled) clear();
}

void ScreenHistory::clear() {
  MutexLock guard(lock_);
  screens_.clear();
  bytes_ = 0;
}

}  // namespace vantorel
