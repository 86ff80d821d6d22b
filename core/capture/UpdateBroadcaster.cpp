/*
 * Passes each published message to the subscribed sinks under one lock, while key requests and
 * byte counts travel through atomics without it. Requests collapse into a single flag, so several
 * viewers asking before the next take cause one key.
 */
#include "core/capture/UpdateBroadcaster.h"

#include <utility>

namespace vantorel {

UpdateBroadcaster::SubscriptionId UpdateBroadcaster::subscribe(Sink sink) {
  SubscriptionId id = 0;
  {
    MutexLock guard(lock_);
    id = nextId_++;
    subscribers_.add(id, std::move(sink));
  }
  // Asked for only after the sink is registered; otherwise the key could be published before this
  // viewer was there to get it.
  requestKey();
  return id;
}

void UpdateBroadcaster::unsubscribe(SubscriptionId id) {
  Sink removed;  // released outside the lock
  // Declared after `removed`, the guard is destroyed first, so the sink's destructor runs
  // unlocked.
  MutexLock guard(lock_);
  removed = subscribers_.remove(id);
}

void UpdateBroadcaster::setStalled(SubscriptionId id, bool stalled) {
  MutexLock guard(lock_);
  subscribers_.setStalled(id, stalled);
}

std::int64_t UpdateBroadcaster::activeViewerCount() const {
  MutexLock guard(lock_);
  return subscribers_.activeCount();
}

void UpdateBroadcaster::publish(Message message) {
  if (!message) return;
  MutexLock guard(lock_);
  if (message->kind == UpdateMessage::Kind::key) {
    // Stored before delivery, so the size is current when the sinks receive the key.
    keyBytes_.store(message->size(), std::memory_order_relaxed);
  }
  subscribers_.deliver(message);
}

std::int64_t UpdateBroadcaster::viewerCount() const {
  MutexLock guard(lock_);
  return subscribers_.count();
}

void UpdateBroadcaster::requestKey() { keyWanted_.store(true, std::memory_order_release); }

bool UpdateBroadcaster::takeKeyRequest() {
  return keyWanted_.exchange(false, std::memory_order_acq_rel);
}

std::size_t UpdateBroadcaster::keyBytes() const {
  return keyBytes_.load(std::memory_order_relaxed);
}

void UpdateBroadcaster::countSent(std::size_t bytes) {
  bytesSent_.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

std::int64_t UpdateBroadcaster::bytesSent() const {
  return bytesSent_.load(std::memory_order_relaxed);
}

}  // namespace vantorel
