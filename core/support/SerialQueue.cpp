#include "core/support/SerialQueue.h"

#include <asio/execution/relationship.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <cassert>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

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

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), strand_(asio::make_strand(sharedThreadPool().get_executor())) {}

bool SerialQueue::isCurrent() const { return strand_.running_in_this_thread(); }

void SerialQueue::async(std::function<void()> fn) const { asio::post(strand_, std::move(fn)); }

void SerialQueue::handOff(const Strand& strand, std::function<void()> fn) {
  // A continuation stays in the calling pool thread's own queue: no wake-up, and the work runs
  // where the data it touches is still in the cache. Off the pool it is an ordinary post.
  asio::post(asio::prefer(strand, asio::execution::relationship.continuation), std::move(fn));
}

void SerialQueue::sync(const std::function<void()>& fn) const {
  assert(!isCurrent() && "SerialQueue::sync called from its own queue");
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(strand_, [&] {
    fn();
    done.set_value();
  });
  finished.wait();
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
