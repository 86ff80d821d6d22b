// Shared pieces of the X11 tests: a fresh Xvfb per test, the service on it, a recorder of
// delivered frames, and pixel reading.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/CaptureService.h"
#include "core/support/SerialQueue.h"
#include "platform/linux/x11/X11CaptureService.h"
#include "tests/support/XTestClient.h"
#include "tests/support/XvfbServer.h"

namespace vantorel::testing {

inline double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits for a completion callback's result.
template <typename T>
std::optional<T> await(std::future<T>& future, double seconds = 20) {
  if (future.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready)
    return std::nullopt;
  return future.get();
}

inline Result<ShareableContent, CaptureServiceError> listContent(CaptureService& service) {
  std::promise<Result<ShareableContent, CaptureServiceError>> promise;
  auto future = promise.get_future();
  service.shareableContent({}, [&promise](auto result) { promise.set_value(std::move(result)); });
  auto result = await(future);
  if (!result) {
    return failure(CaptureServiceError{CaptureServiceError::Code::captureFailed, "timed out"});
  }
  return std::move(*result);
}

inline Result<void, CaptureServiceError> startStream(CaptureStream& stream) {
  std::promise<Result<void, CaptureServiceError>> promise;
  auto future = promise.get_future();
  stream.start([&promise](auto result) { promise.set_value(std::move(result)); });
  auto result = await(future);
  if (!result) {
    return failure(CaptureServiceError{CaptureServiceError::Code::captureFailed, "timed out"});
  }
  return *result;
}

inline Result<void, CaptureServiceError> stopStream(CaptureStream& stream) {
  std::promise<Result<void, CaptureServiceError>> promise;
  auto future = promise.get_future();
  stream.stop([&promise](auto result) { promise.set_value(std::move(result)); });
  auto result = await(future);
  if (!result) {
    return failure(CaptureServiceError{CaptureServiceError::Code::captureFailed, "timed out"});
  }
  return *result;
}

// The colour at (x, y) as 0xRRGGBB.
inline std::uint32_t pixelAt(PixelBuffer& buffer, int x, int y) {
  const std::uint8_t* p = buffer.baseAddress() +
                          static_cast<std::size_t>(y) * buffer.bytesPerRow() +
                          static_cast<std::size_t>(x) * 4;
  return (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[0];
}

// Everything a stream delivers, with waiting for it.
class FrameRecorder {
 public:
  struct Stop {
    const CaptureStream* stream;
    CaptureServiceError error;
  };

  FrameRecorder() : queue_(std::make_shared<SerialQueue>("com.kelvaro.vantorel.test.samples")) {}

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

  // `keepBuffers`: hold on to every buffer (to test the queue depth); else only the samples'
  // info and the latest buffer are kept.
  CaptureStreamHandlers handlers(bool keepBuffers = false) {
    return CaptureStreamHandlers{
        [this, keepBuffers](const CaptureSample& sample) {
          std::lock_guard lock(lock_);
          Entry entry{sample.info.value_or(CaptureFrameInfo{}), sample.time, nullptr};
          if (keepBuffers) entry.buffer = sample.buffer;
          latest_ = sample.buffer;
          entries_.push_back(std::move(entry));
          changed_.notify_all();
        },
        [this](const CaptureStream* stream, const CaptureServiceError& error) {
          std::lock_guard lock(lock_);
          stops_.push_back({stream, error});
          changed_.notify_all();
        }};
  }

  struct Entry {
    CaptureFrameInfo info;
    double time;
    std::shared_ptr<PixelBuffer> buffer;
  };

  // Waits until `predicate` holds for the entries (under the lock); false on a timeout.
  bool waitUntil(
      const std::function<bool(const std::vector<Entry>&, const std::vector<Stop>&)>& predicate,
      double seconds = 20) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return predicate(entries_, stops_); });
  }

  // Waits for the `count`-th complete frame (1-based) and returns the latest buffer then.
  std::shared_ptr<PixelBuffer> waitForComplete(std::size_t count, double seconds = 20) {
    if (!waitUntil(
            [count](const auto& entries, const auto&) { return completes(entries) >= count; },
            seconds)) {
      return nullptr;
    }
    std::lock_guard lock(lock_);
    return latest_;
  }

  static std::size_t completes(const std::vector<Entry>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.info.status == CaptureFrameStatus::complete ? 1 : 0;
    return n;
  }

  std::vector<Entry> entries() {
    std::lock_guard lock(lock_);
    return entries_;
  }
  std::vector<Stop> stops() {
    std::lock_guard lock(lock_);
    return stops_;
  }
  std::shared_ptr<PixelBuffer> latest() {
    std::lock_guard lock(lock_);
    return latest_;
  }
  void dropBuffers() {
    std::lock_guard lock(lock_);
    for (auto& e : entries_) e.buffer.reset();
    latest_.reset();
  }

 private:
  const std::shared_ptr<SerialQueue> queue_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::vector<Stop> stops_;
  std::shared_ptr<PixelBuffer> latest_;
};

// A fresh Xvfb, a test client on it and the service.
class X11Test : public ::testing::Test {
 protected:
  void SetUp() override { startServer({}); }

  void startServer(std::vector<std::string> extraArguments) {
    auto server = XvfbServer::start(std::move(extraArguments));
    ASSERT_TRUE(server.has_value()) << server.error();
    xvfb_ = std::move(*server);
    auto client = XTestClient::start(xvfb_->displayName());
    ASSERT_TRUE(client.has_value()) << client.error();
    client_ = std::move(*client);
    // The pointer out of the way of what the tests look at.
    ASSERT_TRUE(client_->send("warp 1919 1079").has_value());
    service_ = X11CaptureService::make(xvfb_->displayName());
  }

  void TearDown() override {
    stream_.reset();
    // Let the stream's teardown and every queued sample run before the recorder goes.
    if (service_) service_->queue()->sync([] {});
    recorder_.queue()->sync([] {});
    if (service_) {
      // The connection closes on the service's queue: let it, before the server goes.
      auto queue = service_->queue();
      service_.reset();
      queue->sync([] {});
    }
    client_.reset();
    xvfb_.reset();
  }

  CaptureStreamConfiguration configuration(int width = 1920, int height = 1080,
                                           double interval = 0.05) {
    CaptureStreamConfiguration c;
    c.width = width;
    c.height = height;
    c.minimumFrameInterval = interval;
    return c;
  }

  CaptureDisplay mainDisplay() {
    auto content = listContent(*service_);
    EXPECT_TRUE(content.has_value());
    if (!content || content->displays.empty()) return {};
    return content->displays.front();
  }

  std::optional<CaptureWindow> windowTitled(const std::string& title) {
    auto content = listContent(*service_);
    if (!content) return std::nullopt;
    for (const auto& w : content->windows) {
      if (w.title == title) return w;
    }
    return std::nullopt;
  }

  // Makes and starts a stream into `recorder_`.
  void startCapture(const CaptureFilter& filter, const CaptureStreamConfiguration& c,
                    bool keepBuffers = false) {
    auto stream =
        service_->makeStream(filter, c, recorder_.queue(), recorder_.handlers(keepBuffers));
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    stream_ = *stream;
    auto started = startStream(*stream_);
    ASSERT_TRUE(started.has_value()) << started.error().message;
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<XTestClient> client_;
  std::shared_ptr<X11CaptureService> service_;
  FrameRecorder recorder_;
  std::shared_ptr<CaptureStream> stream_;
};

}  // namespace vantorel::testing
