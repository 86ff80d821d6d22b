// A path monitor for unit tests: the test sets the current path and reports changes by hand.
// Thread-safe.
#pragma once

#include <mutex>

#include "core/presence/PathMonitor.h"

namespace vantorel::testing {

class FakePathMonitor : public PathMonitor, public std::enable_shared_from_this<FakePathMonitor> {
 public:
  explicit FakePathMonitor(Path initial = {}) : path_(std::move(initial)) {}

  // Makes `path` current and delivers it on the monitor's queue (once started).
  void report(Path path) {
    std::lock_guard guard(lock_);
    path_ = std::move(path);
    if (queue_ && !cancelled_) {
      post(path_);
    }
  }

  void start(std::shared_ptr<SerialQueue> queue, Handler handler) override {
    std::lock_guard guard(lock_);
    queue_ = std::move(queue);
    handler_ = std::move(handler);
    post(path_);
  }

  void cancel() override {
    std::lock_guard guard(lock_);
    cancelled_ = true;
  }

  // Deliveries that reached the handler.
  int deliveries() const {
    std::lock_guard guard(lock_);
    return deliveries_;
  }

 private:
  // Called with lock_ held.
  void post(Path path) {
    queue_->async([weak = weak_from_this(), path = std::move(path)] {
      if (auto self = weak.lock()) self->deliver(path);
    });
  }

  void deliver(const Path& path) {
    Handler handler;
    {
      std::lock_guard guard(lock_);
      if (cancelled_) return;
      handler = handler_;
      ++deliveries_;
    }
    handler(path);
  }

  mutable std::mutex lock_;
  // Guarded by lock_.
  Path path_;
  std::shared_ptr<SerialQueue> queue_;
  Handler handler_;
  bool cancelled_ = false;
  int deliveries_ = 0;
};

}  // namespace vantorel::testing
