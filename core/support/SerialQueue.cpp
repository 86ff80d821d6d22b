#include "core/support/SerialQueue.h"

#include <asio/defer.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vantorel {

asio::thread_pool& sharedThreadPool() {
  static asio::thread_pool* pool = [] {
    const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
    // Never destroyed: queues and timers may still be used while static objects are torn down.
    return new asio::thread_pool(threads);
  }();
  return *pool;
}

struct TaskHandle::State {
  explicit State(const SerialQueue::Strand& strand) : timer(strand) {}
  // Set once by cancel(); read by the task before every run, on the task's queue.
  std::atomic<bool> cancelled{false};
  // Touched only on the task's queue.
  asio::steady_timer timer;
  std::function<void()> work;
  std::chrono::steady_clock::duration interval{};
};

void TaskHandle::cancel() const {
  if (!state_) return;
  if (state_->cancelled.exchange(true)) return;
  // The timer belongs to its queue: cancel it there, which also drops the stored work.
  auto state = state_;
  asio::post(state->timer.get_executor(), [state] {
    state->timer.cancel();
    state->work = nullptr;
  });
}

bool TaskHandle::isCancelled() const { return state_ && state_->cancelled.load(); }

namespace {

std::chrono::steady_clock::duration toDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  const double capped = std::min(seconds, 1.0e9);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(capped));
}

void arm(const std::shared_ptr<TaskHandle::State>& state) {
  state->timer.async_wait([state](const std::error_code& error) {
    if (error || state->cancelled.load() || !state->work) return;
    state->work();
    if (state->interval == std::chrono::steady_clock::duration::zero()) {
      state->work = nullptr;
      return;
    }
    if (state->cancelled.load()) return;
    state->timer.expires_at(state->timer.expiry() + state->interval);
    arm(state);
  });
}

#ifndef NDEBUG
// What the debug check in sync() needs to know about hand-offs. A hand-off made on a pool thread
// sits in that thread's private queue until the item running on the thread returns; asio keeps
// that queue in its scheduler's per-thread record (a detail of asio, read only in debug builds).
class HandOffRecord : asio::detail::thread_context {
 public:
  // Whether the calling thread holds work that waits for its current item to finish.
  static bool holdsWork() {
    auto& scheduler = asio::use_service<asio::detail::scheduler>(sharedThreadPool());
    auto* info =
        static_cast<asio::detail::scheduler_thread_info*>(thread_call_stack::contains(&scheduler));
    return info && !info->private_op_queue.empty();
  }

  // Notes a hand-off to `strand` by the calling thread. Entries from earlier items (when the
  // thread held no work before this one) have left the thread already and are forgotten.
  static void note(const SerialQueue::Strand& strand) {
    if (!holdsWork()) targets().clear();
    targets().push_back(strand);
  }

  // Whether the calling thread's current item handed off to `strand`, and that work still waits.
  static bool waitsFor(const SerialQueue::Strand& strand) {
    if (!holdsWork()) return false;
    for (const auto& target : targets()) {
      if (target == strand) return true;
    }
    return false;
  }

 private:
  static std::vector<SerialQueue::Strand>& targets() {
    thread_local std::vector<SerialQueue::Strand> handedOff;
    return handedOff;
  }
};
#endif

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), strand_(asio::make_strand(sharedThreadPool().get_executor())) {}

bool SerialQueue::isCurrent() const { return strand_.running_in_this_thread(); }

void SerialQueue::async(std::function<void()> fn) const { asio::post(strand_, std::move(fn)); }

void SerialQueue::handOff(const Strand& strand, std::function<void()> fn) {
  // A continuation stays in the calling pool thread's own queue: no wake-up, and the work runs
  // where the data it touches is still in the cache. Off the pool it is an ordinary post. (defer,
  // not post: post asks the executor for a fork, which would override a continuation.)
#ifndef NDEBUG
  HandOffRecord::note(strand);
#endif
  asio::defer(strand, std::move(fn));
}

void SerialQueue::sync(const std::function<void()>& fn) const {
  assert(!isCurrent() && "SerialQueue::sync called from its own queue");
#ifndef NDEBUG
  if (HandOffRecord::waitsFor(strand_)) {
    std::fprintf(stderr,
                 "SerialQueue::sync on %s from an item that handed work off to it: that work "
                 "waits for the item, the item would wait for it\n",
                 label_.c_str());
    std::abort();
  }
#endif
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(strand_, [&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

namespace {

[[noreturn]] void failQueueCheck(const char* function, const std::string& queue) {
  std::fprintf(stderr, "%s called off its queue: it must run on %s\n", function, queue.c_str());
  std::abort();
}

}  // namespace

void assertOnQueue(const SerialQueue& queue, const char* function) {
  if (!queue.isCurrent()) failQueueCheck(function, queue.label());
}

void assertOnQueue(const SerialQueue::Strand& queue, const char* function) {
  if (!queue.running_in_this_thread()) failQueueCheck(function, "its serial queue");
}

TaskHandle SerialQueue::after(double seconds, std::function<void()> fn) const {
  return schedule(seconds, std::chrono::steady_clock::duration::zero(), std::move(fn));
}

TaskHandle SerialQueue::repeating(double firstDelay, double interval,
                                  std::function<void()> fn) const {
  return schedule(firstDelay,
                  std::max<std::chrono::steady_clock::duration>(toDuration(interval),
                                                                std::chrono::milliseconds(1)),
                  std::move(fn));
}

TaskHandle SerialQueue::schedule(double firstDelay, std::chrono::steady_clock::duration interval,
                                 std::function<void()> fn) const {
  auto state = std::make_shared<TaskHandle::State>(strand_);
  state->work = std::move(fn);
  state->interval = interval;
  const auto delay = toDuration(firstDelay);
  asio::post(strand_, [state, delay] {
    if (state->cancelled.load()) return;
    state->timer.expires_after(delay);
    arm(state);
  });
  return TaskHandle(state);
}

}  // namespace vantorel
