#include "core/uploads/UploadSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>

namespace vantorel {
namespace {

std::string newUUID() {
  static std::mutex lock;
  static std::mt19937_64 generator(std::random_device{}());
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  {
    std::lock_guard guard(lock);
    high = generator();
    low = generator();
  }
  high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;    // variant 1
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

std::string systemText(int error) { return std::generic_category().message(error); }

}  // namespace

std::shared_ptr<UploadSink> UploadSink::create(FileDescriptor file,
                                               const std::filesystem::path& partialURL,
                                               Options options, std::function<void()> onStall) {
  std::shared_ptr<UploadSink> sink(
      new UploadSink(file.release(), partialURL, std::move(options), std::move(onStall)));
  sink->start();
  return sink;
}

UploadSink::UploadSink(int fd, std::filesystem::path path, Options options,
                       std::function<void()> onStall)
    : queue_("com.kelvaro.vantorel.upload." + newUUID()),
      path_(std::move(path)),
      options_(std::move(options)),
      onStall_(std::move(onStall)),
      fd_(fd) {
  startedAt_ = now();
  lastByteAt_ = startedAt_;
}

UploadSink::~UploadSink() {
  timer_.cancel();
  if (fd_ >= 0) ::close(fd_);
}

double UploadSink::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void UploadSink::start() {
  const double interval =
      options_.checkInterval.value_or(std::min(options_.stallTimeout * 0.5, 5.0));
  std::weak_ptr<UploadSink> weak = weak_from_this();
  // Armed on the queue, which runs this before any write, finish or abort.
  queue_.async([weak, interval] {
    auto sink = weak.lock();
    if (!sink || sink->closed_) return;
    sink->timer_ = sink->queue_.repeating(interval, interval, [weak] {
      if (auto owner = weak.lock()) owner->checkStall();
    });
  });
}

void UploadSink::write(Bytes chunk, Completion completion) {
  queue_.async(
      [self = shared_from_this(), chunk = std::move(chunk), completion = std::move(completion)] {
        if (self->closed_) {
          completion(UploadSinkError{UploadSinkError::Kind::closed, {}});
          return;
        }
        std::size_t done = 0;
        while (done < chunk.size()) {
          const ssize_t n = ::write(self->fd_, chunk.data() + done, chunk.size() - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            {
              // Keep the byte count true to what reached the file.
              std::lock_guard guard(self->bytesLock_);
              self->bytesWritten_ += static_cast<std::int64_t>(done);
            }
            completion(UploadSinkError{UploadSinkError::Kind::ioFailure, systemText(error)});
            return;
          }
          done += static_cast<std::size_t>(n);
        }
        {
          std::lock_guard guard(self->bytesLock_);
          self->bytesWritten_ += static_cast<std::int64_t>(done);
        }
        self->lastByteAt_ = self->now();
        self->startWriteback(static_cast<std::int64_t>(done));
        completion(std::nullopt);
      });
}

void UploadSink::startWriteback(std::int64_t written) {
  unflushedBytes_ += written;
  if (unflushedBytes_ < kWritebackBytes) return;
  // Hands the range to the disk now (without waiting for it), so the final flush has little left
  // and many uploads at once keep the disk busy instead of piling up dirty pages. A failure here
  // is harmless: the final flush reports what matters.
  ::sync_file_range(fd_, writebackOffset_, unflushedBytes_, SYNC_FILE_RANGE_WRITE);
  writebackOffset_ += unflushedBytes_;
  unflushedBytes_ = 0;
}

void UploadSink::closeFile(bool flush, std::optional<UploadSinkError>* error) {
  closed_ = true;
  timer_.cancel();
  timer_ = TaskHandle();
  if (fd_ < 0) return;
  // Only a finished upload is flushed: an aborted or stalled one is deleted right after, and
  // flushing up to 2 GiB there would hold up the caller (the server queue) for nothing.
  if (flush && ::fdatasync(fd_) != 0) {
    if (error) *error = UploadSinkError{UploadSinkError::Kind::ioFailure, systemText(errno)};
    return;  // the close is not attempted after a failed flush; the destructor closes
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && flush && error) {
    *error = UploadSinkError{UploadSinkError::Kind::ioFailure, systemText(errno)};
  }
}

void UploadSink::finish(Completion completion) {
  queue_.async([self = shared_from_this(), completion = std::move(completion)] {
    if (self->closed_) {
      completion(UploadSinkError{UploadSinkError::Kind::closed, {}});
      return;
    }
    std::optional<UploadSinkError> error;
    self->closeFile(true, &error);
    completion(error);
  });
}

void UploadSink::abort() {
  queue_.sync([this] {
    if (closed_) return;
    closeFile(false, nullptr);
  });
}

void UploadSink::checkStall() {
  if (closed_ || stallReported_) return;
  const double current = now();
  const double idle = current - lastByteAt_;
  const double age = current - startedAt_;
  const std::int64_t bytes = bytesWritten();
  const bool stalled =
      idle >= options_.stallTimeout ||
      (age >= 10.0 && age > 0 &&
       static_cast<double>(bytes) / age < static_cast<double>(options_.minBytesPerSecond));
  if (!stalled) return;
  stallReported_ = true;
  logger_.notice("upload stalled: idle %{public}fs, age %{public}fs", idle, age);
  closeFile(false, nullptr);
  if (onStall_) asio::post(sharedThreadPool(), onStall_);
}

std::int64_t UploadSink::bytesWritten() const {
  std::lock_guard guard(bytesLock_);
  return bytesWritten_;
}

}  // namespace vantorel
