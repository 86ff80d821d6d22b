#include "core/capture/FrameBroadcaster.h"

#include <array>
#include <cassert>
#include <random>
#include <utility>

namespace vantorel {
namespace {

// A version 4 (random) UUID in its canonical lower-case text form. Each thread has its own
// generator, seeded once from the system's random source, so no lock and no system call is needed
// per identifier.
std::string randomUUID() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t word = generator();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

// Marks the calling thread as delivering frames for the lifetime of the guard.
class DeliveryMark {
 public:
  explicit DeliveryMark(std::atomic<std::thread::id>& slot) : slot_(slot) {
    slot_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  ~DeliveryMark() { slot_.store(std::thread::id(), std::memory_order_relaxed); }
  DeliveryMark(const DeliveryMark&) = delete;
  DeliveryMark& operator=(const DeliveryMark&) = delete;

 private:
  std::atomic<std::thread::id>& slot_;
};

}  // namespace

void FrameBroadcaster::checkNotReentered() const {
  assert(deliveringThread_.load(std::memory_order_relaxed) != std::this_thread::get_id() &&
         "a frame sink called back into the FrameBroadcaster");
}

FrameBroadcaster::SubscriptionId FrameBroadcaster::subscribe(Sink sink) {
  checkNotReentered();
  SubscriptionId id = randomUUID();
  MutexLock guard(lock_);
  // A repeat among 122 random bits is practically impossible; never let it replace a subscriber.
  while (subscribers_.contains(id)) id = randomUUID();
  const Sink& added = subscribers_.add(id, std::move(sink));
  if (latest_ && added) {
    DeliveryMark mark(deliveringThread_);
    added(latest_);
  }
  return id;
}

void FrameBroadcaster::unsubscribe(const SubscriptionId& id) {
  checkNotReentered();
  Sink removed;
  {
    MutexLock guard(lock_);
    removed = subscribers_.remove(id);
  }
  // `removed` is destroyed here, outside the lock: whatever the sink captured is released without
  // holding up publishers.
}

void FrameBroadcaster::publish(Frame frame) {
  checkNotReentered();
  if (!frame) return;
  Frame previous;  // released after the lock, like everything a call lets go of
  MutexLock guard(lock_);
  previous = std::exchange(latest_, frame);
  bytesSent_ += static_cast<std::int64_t>(frame->size()) * subscribers_.count();
  DeliveryMark mark(deliveringThread_);
  subscribers_.deliver(latest_);
}

std::int64_t FrameBroadcaster::viewerCount() const {
  checkNotReentered();
  MutexLock guard(lock_);
  return subscribers_.count();
}

void FrameBroadcaster::setStalled(const SubscriptionId& id, bool stalled) {
  checkNotReentered();
  MutexLock guard(lock_);
  subscribers_.setStalled(id, stalled);
}

std::int64_t FrameBroadcaster::activeViewerCount() const {
  checkNotReentered();
  MutexLock guard(lock_);
  return subscribers_.activeCount();
}

std::int64_t FrameBroadcaster::bytesSent() const {
  checkNotReentered();
  MutexLock guard(lock_);
  return bytesSent_;
}

Frame FrameBroadcaster::latest() const {
  checkNotReentered();
  MutexLock guard(lock_);
  return latest_;
}

}  // namespace vantorel
