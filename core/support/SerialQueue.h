// Serial queues, timers and the one process-wide thread pool they all run on.
//
// Every serial dispatch queue of the program is a SerialQueue: an asio strand on the shared pool,
// with a "com.kelvaro.vantorel..." label. Work posted to one queue runs one item at a time, in the
// order it was posted; different queues run in parallel. Thread-safe: every member may be called
// from any thread.
#pragma once

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vantorel {

// VANTOREL_ASSERT_ON(queue): the first line of a member that must run on one serial queue (a
// SerialQueue, or the Strand of one). In debug builds a call from any other thread aborts with the
// function's name and the queue's label; release builds check nothing.
#ifdef NDEBUG
#define VANTOREL_ASSERT_ON(queue) static_cast<void>(sizeof(queue))
#else
#define VANTOREL_ASSERT_ON(queue) ::vantorel::assertOnQueue((queue), __func__)
#endif

// The process-wide pool ("the global concurrent queue"). Created on first use with at least four
// threads, so a sync() from one queue onto another never starves the pool.
asio::thread_pool& sharedThreadPool();

// A handle on a scheduled timer or repeating task. Copyable; every copy controls the same task.
// cancel() is idempotent and safe from any thread. When it is called on the task's own queue the
// task is guaranteed not to run afterwards; from another thread a run already started finishes.
class TaskHandle {
 public:
  TaskHandle() = default;

  void cancel() const;
  [[nodiscard]] bool isCancelled() const;
  [[nodiscard]] bool isValid() const { return state_ != nullptr; }

  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class SerialQueue {
 public:
  using Strand = asio::strand<asio::thread_pool::executor_type>;

  // `label` names the queue in log fields, for example "com.kelvaro.vantorel.server".
  explicit SerialQueue(std::string label);

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // The strand, for asio objects (sockets, timers) whose handlers must run on this queue.
  const Strand& executor() const { return strand_; }

  // True when the calling thread is running an item of this queue.
  [[nodiscard]] bool isCurrent() const;

  // Runs `fn` later on this queue; returns at once.
  void async(std::function<void()> fn) const;

  // async() for the next step of a chain that the calling item hands over and then ends (an
  // upload chunk written on its disk queue going back to the server queue): when called on a
  // pool thread, `fn` is left to that thread to run once its current item has finished, instead
  // of waking another thread for it. Order and serialisation are those of async(). Since `fn`
  // waits for the calling thread, the calling item must not go on to sync() with that queue, or
  // with a queue that waits for it; a direct sync() of that kind asserts (see sync()).
  void handOff(std::function<void()> fn) const { handOff(strand_, std::move(fn)); }
  static void handOff(const Strand& strand, std::function<void()> fn);

  // Runs `fn` on this queue and waits until it has finished. Calling it from this queue itself
  // would deadlock, and so would calling it from an item that has handed work off to this queue
  // (that work waits for the item to finish): both are programming errors and assert.
  void sync(const std::function<void()>& fn) const;

  // Runs `fn` on this queue once `seconds` have passed (negative or NaN: as soon as possible),
  // unless the returned handle is cancelled first.
  TaskHandle after(double seconds, std::function<void()> fn) const;

  // Runs `fn` on this queue after `firstDelay` seconds and then every `interval` seconds (measured
  // from the planned start of the previous run, so it does not drift) until cancelled. An interval
  // that is not positive is treated as one millisecond.
  TaskHandle repeating(double firstDelay, double interval, std::function<void()> fn) const;

 private:
  // Arms a timer that runs `fn` after `firstDelay` seconds, then every `interval` when that is
  // not zero.
  TaskHandle schedule(double firstDelay, std::chrono::steady_clock::duration interval,
                      std::function<void()> fn) const;

  // Constant after construction.
  const std::string label_;
  Strand strand_;
};

// VANTOREL_ASSERT_ON's check: aborts unless the calling thread runs an item of `queue`.
void assertOnQueue(const SerialQueue& queue, const char* function);
void assertOnQueue(const SerialQueue::Strand& queue, const char* function);

}  // namespace vantorel
