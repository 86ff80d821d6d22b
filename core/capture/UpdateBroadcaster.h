// The fan-out of the updates stream's messages, between the capture engine and the viewers of
// "/updates".
//
// The capture engine publishes every message here once; every updates viewer subscribes a sink
// that hands each message on to its own sender, which keeps the viewer's order and numbering and
// decides what that viewer takes (a viewer waiting for a key takes nothing else). A viewer that
// needs a key (a new one, or one that fell behind) asks for it with requestKey(); the engine takes
// the request on its next frame or settle tick and publishes one key for all who wait at that
// moment. The broadcaster remembers the size of the last key, the measure of "one key frame's
// worth" by which a sender decides that its viewer has fallen too far behind.
//
// One per process, made by the coordinator and shared with the capture engine and the stream
// server. Thread-safety: every member may be called from any thread. `lock_` guards the sinks,
// the stalled marks and the next identifier; the key request, the key size and the byte count
// are atomics. Sinks run under `lock_`, inside publish(); they must be cheap and must not call
// back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/capture/Subscribers.h"
#include "core/capture/UpdateMessage.h"
#include "core/support/Mutex.h"

namespace vantorel {

class UpdateBroadcaster {
 public:
  using Message = std::shared_ptr<const UpdateMessage>;
  using Sink = std::function<void(const Message&)>;
  using SubscriptionId = std::uint64_t;

  UpdateBroadcaster() = default;
  UpdateBroadcaster(const UpdateBroadcaster&) = delete;
  UpdateBroadcaster& operator=(const UpdateBroadcaster&) = delete;

  // Registers `sink` (never called when empty) and asks for a key for it.
  [[nodiscard]] SubscriptionId subscribe(Sink sink) VANTOREL_EXCLUDES(lock_);
  // Once this returned, the sink is not called again. Unknown identifiers are ignored.
  void unsubscribe(SubscriptionId id) VANTOREL_EXCLUDES(lock_);

  // Calls every sink with `message` (null is ignored); a key's size becomes keyBytes().
  void publish(Message message) VANTOREL_EXCLUDES(lock_);

  // The viewers, counted with the stream's in the status document, the menu and the motion-rate
  // policy.
  [[nodiscard]] std::int64_t viewerCount() const VANTOREL_EXCLUDES(lock_);
  // Marks a viewer as stalled (it takes nothing it is sent) or watching again; unknown
  // identifiers are ignored, unsubscribing drops the mark.
  void setStalled(SubscriptionId id, bool stalled) VANTOREL_EXCLUDES(lock_);
  // The viewers not marked stalled.
  [[nodiscard]] std::int64_t activeViewerCount() const VANTOREL_EXCLUDES(lock_);

  // A viewer waits for a key.
  void requestKey();
  // Whether a key was asked for since the last call, clearing the request.
  [[nodiscard]] bool takeKeyRequest();
  // The size of the last key published, 0 before the first.
  [[nodiscard]] std::size_t keyBytes() const;

  // Bytes the senders put on the wire, for the bandwidth figure.
  void countSent(std::size_t bytes);
  [[nodiscard]] std::int64_t bytesSent() const;

 private:
  mutable Mutex lock_;
  Subscribers<SubscriptionId, Sink> subscribers_ VANTOREL_GUARDED_BY(lock_);
  SubscriptionId nextId_ VANTOREL_GUARDED_BY(lock_) = 1;

  std::atomic<std::size_t> keyBytes_{0};  // read by every sender for every message
  std::atomic<bool> keyWanted_{false};
  std::atomic<std::int64_t> bytesSent_{0};
};

}  // namespace vantorel
