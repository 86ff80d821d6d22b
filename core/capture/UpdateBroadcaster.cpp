#include "core/capture/UpdateBroadcaster.h"

#include <utility>

namespace vantorel {

UpdateBroadcaster::SubscriptionId UpdateBroadcaster::subscribe(Sink sink) {
  SubscriptionId id = 0;
  {
    MutexLock guard(lock_);
    id = nextId_++;
    sinks_.emplace(id, std::move(sink));
  }
  requestKey();
  return id;
}

void UpdateBroadcaster::unsubscribe(SubscriptionId id) {
  Sink removed;  // released outside the lock
  MutexLock guard(lock_);
  auto entry = sinks_.find(id);
  if (entry == sinks_.end()) return;
  removed = std::move(entry->second);
  sinks_.erase(entry);
  stalled_.erase(id);
}

void UpdateBroadcaster::setStalled(SubscriptionId id, bool stalled) {
  MutexLock guard(lock_);
  if (!stalled) {
    stalled_.erase(id);
  } else if (sinks_.contains(id)) {
    stalled_.insert(id);
  }
}

std::int64_t UpdateBroadcaster::activeViewerCount() const {
  MutexLock guard(lock_);
  return static_cast<std::int64_t>(sinks_.size() - stalled_.size());
}

void UpdateBroadcaster::publish(Message message) {
  if (!message) return;
  MutexLock guard(lock_);
  if (message->kind == UpdateMessage::Kind::key) {
    keyBytes_.store(message->size(), std::memory_order_relaxed);
  }
  for (const auto& [id, sink] : sinks_) {
    if (sink) sink(message);
  }
}

std::int64_t UpdateBroadcaster::viewerCount() const {
  MutexLock guard(lock_);
  return static_cast<std::int64_t>(sinks_.size());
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
