// The single fan-out point of JPEG frames, between the capture engine and the stream viewers.
//
// The capture engine publishes every encoded frame here; every streaming client connection
// subscribes with a sink and receives each frame published after it subscribed. The broadcaster
// keeps the most recent frame, so that a viewer joining while the screen is still gets a picture at
// once, and it counts the bytes it hands out (frame size times subscriber count), from which the
// coordinator measures the stream's bandwidth. Its subscriber count is the "viewers" number.
//
// There is one broadcaster per process, created by the coordinator and shared (std::shared_ptr)
// with the capture engine and the stream server for the life of the process.
//
// Thread-safety: safe for concurrent use from any thread. Every operation runs under one internal
// mutex, is short and never blocks, so operations are atomic with respect to each other.
//
// The sink rule: sinks are called while that mutex is held, synchronously inside `subscribe` and
// `publish`. This is what gives each subscriber an exact sequence: the latest frame first (handed
// over in the same critical section as the registration), then every later frame in publication
// order, with nothing lost or repeated, and none after `unsubscribe` has returned. A sink must
// therefore be cheap and must not block: in this program it only posts the frame to its
// connection's serial queue. A sink must never call back into the broadcaster (that would
// deadlock); doing so is a programming error and asserts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/capture/Subscribers.h"
#include "core/support/Bytes.h"
#include "core/support/Mutex.h"

namespace vantorel {

class FrameBroadcaster {
 public:
  // Receives one frame: the complete bytes of one JPEG image, shared, never null. Called on
  // whichever thread runs `subscribe` or `publish`, so it must be safe to call from any thread.
  using Sink = std::function<void(const Frame&)>;

  // A subscription identifier: a random (version 4) UUID in its lower-case text form, for example
  // "0f8b1c2e-7d4a-4c1b-9e2f-3a5b6c7d8e9f".
  using SubscriptionId = std::string;

  // No sinks, no latest frame, a zero byte counter.
  FrameBroadcaster() = default;

  FrameBroadcaster(const FrameBroadcaster&) = delete;
  FrameBroadcaster& operator=(const FrameBroadcaster&) = delete;

  // Registers `sink` under a new random identifier and returns it. If a frame has been published,
  // the sink is called once with the latest frame before this returns, in the same critical section
  // as the registration, so no `publish` falls between the two. An empty `sink` is registered like
  // any other (it counts as a viewer) but is never called.
  [[nodiscard]] SubscriptionId subscribe(Sink sink);

  // Removes the subscription `id`. An identifier never issued, or already removed, is ignored.
  // Once this has returned, no later `publish` calls that sink (a call already running on another
  // thread has finished, because it holds the same mutex).
  void unsubscribe(const SubscriptionId& id);

  // Stores `frame` as the latest frame, adds its size times the current number of subscribers to
  // the byte counter (counted once, before any sink runs; no subscribers: no change) and calls
  // every sink once with the same shared buffer, in no promised order between subscribers. A null
  // frame is ignored: nothing is stored, counted or delivered.
  void publish(Frame frame);

  // The number of current subscriptions.
  [[nodiscard]] std::int64_t viewerCount() const;

  // Marks the subscription `id` as stalled (its viewer does not take the frames it is sent) or as
  // watching again. Unknown identifiers are ignored; unsubscribing drops the mark.
  void setStalled(const SubscriptionId& id, bool stalled);

  // The viewers the motion-rate policy counts: the subscriptions not marked stalled. A viewer that
  // reads nothing must not lower the frame rate of everyone else.
  [[nodiscard]] std::int64_t activeViewerCount() const;

  // Total bytes handed to sinks since construction (size times subscribers per frame); never reset.
  [[nodiscard]] std::int64_t bytesSent() const;

  // The last frame published, or null before the first one.
  [[nodiscard]] Frame latest() const;

 private:
  // Asserts that the calling thread is not a sink running inside this broadcaster.
  void checkNotReentered() const;

  mutable Mutex lock_;

  // The thread that holds `lock_` while it calls sinks, or a default id. Atomic because it is
  // read, without the lock, by any thread entering an operation (the re-entry check).
  std::atomic<std::thread::id> deliveringThread_{};

  Subscribers<SubscriptionId, Sink> subscribers_ VANTOREL_GUARDED_BY(lock_);
  Frame latest_ VANTOREL_GUARDED_BY(lock_);
  std::int64_t bytesSent_ VANTOREL_GUARDED_BY(lock_) = 0;
};

}  // namespace vantorel
