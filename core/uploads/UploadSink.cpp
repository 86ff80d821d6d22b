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
#include <utility>

namespace vantorel {
namespace {

// The random source of the sinks' queue names, shared by every sink.
class NameSource {
 public:
  // Two random words, drawn together.
  std::pair<std::uint64_t, std::uint64_t> next() {
    MutexLock guard(lock_);
    const std::uint64_t high = generator_();
    return {high, generator_()};
  }

 private:
  Mutex lock_;
  std::mt19937_64 generator_ VANTOREL_GUARDED_BY(lock_){std::random_device{}()};
};

std::string newUUID() {
  static NameSource source;
  auto [high, low] = source.next();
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

std::shared_ptr<std::uint8_t[]> alignedBuffer() {
  // Not value-initialised: untouched pages cost no resident memory.
  void* memory = ::operator new[](UploadSink::kBufferBytes + UploadSink::kAlignment,
                                  std::align_val_t{UploadSink::kAlignment});
  return std::shared_ptr<std::uint8_t[]>(static_cast<std::uint8_t*>(memory), [](std::uint8_t* p) {
    ::operator delete[](p, std::align_val_t{UploadSink::kAlignment});
  });
}

// A second descriptor of the same open file for direct I/O, or -1 where the file system (or a
// missing /proc) does not allow it; the sink then writes everything through the page cache.
int openDirect(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
}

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
      buffer_(alignedBuffer()),
      fd_(fd),
      directFd_(openDirect(fd)),
      fileBytes_(options_.startOffset) {
  startedAt_ = now();
  lastByteAt_ = startedAt_;
  writebackOffset_ = fileBytes_;
}

UploadSink::~UploadSink() {
  timer_.cancel();
  if (directFd_ >= 0) ::close(directFd_);
  if (fd_ >= 0) ::close(fd_);
}

double UploadSink::steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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
    sink->checkInterval_ = interval;
    sink->lastCheckAt_ = steadySeconds();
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
        int error = 0;
        for (std::size_t done = 0; done < chunk.size() && error == 0;) {
          const std::size_t count = std::min(chunk.size() - done, kBufferBytes);
          std::copy_n(chunk.data() + done, count, self->receiveSpace().bytes.data());
          done += count;
          error = self->append(count);
        }
        self->finishWrite(error, !chunk.empty(), completion);
      });
}

UploadSink::Space UploadSink::receiveSpace() const {
  // The buffer keeps the file's block phase, so that whole blocks sit at aligned addresses.
  const auto phase = static_cast<std::size_t>(fileBytes_) % kAlignment;
  return Space{std::span<std::uint8_t>(buffer_.get() + phase, kBufferBytes), buffer_};
}

void UploadSink::received(std::size_t count, Completion completion) {
  queue_.async([self = shared_from_this(), count, completion = std::move(completion)] {
    if (self->closed_) {
      completion(UploadSinkError{UploadSinkError::Kind::closed, {}});
      return;
    }
    self->finishWrite(self->append(std::min(count, kBufferBytes)), count > 0, completion);
  });
}

UploadSinkError UploadSinkError::ofSystemError(int error) {
  const bool full = error == ENOSPC || error == EDQUOT;
  return {full ? Kind::noSpace : Kind::ioFailure, systemText(error)};
}

void UploadSink::finishWrite(int error, bool wrote, const Completion& completion) {
  {
    MutexLock guard(bytesLock_);
    bytesWritten_ = fileBytes_ - options_.startOffset;
  }
  if (error != 0) {
    completion(UploadSinkError::ofSystemError(error));
    return;
  }
  if (wrote) lastByteAt_ = now();
  completion(std::nullopt);
}

int UploadSink::append(std::size_t count) {
  const std::uint8_t* at = receiveSpace().bytes.data();
  std::int64_t buffered = 0;
  while (count > 0) {
    const auto phase = static_cast<std::size_t>(fileBytes_) % kAlignment;
    // Whole blocks go direct; the partial blocks at either end, or everything when the file
    // system has no direct I/O, through the page cache.
    const bool direct = directFd_ >= 0 && phase == 0 && count >= kAlignment;
    const std::size_t size = direct ? count - count % kAlignment
                                    : std::min(count, phase == 0 ? count : kAlignment - phase);
    const ssize_t n = ::pwrite(direct ? directFd_ : fd_, at, size, fileBytes_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && direct) {
      // The device wants a larger alignment than ours: go on through the page cache.
      ::close(directFd_);
      directFd_ = -1;
      continue;
    }
    if (n < 0) return errno;  // the count stays true to what reached the file
    if (n == 0) return EIO;
    if (!direct) buffered += n;
    if (options_.hasher) options_.hasher->update({at, static_cast<std::size_t>(n)});
    fileBytes_ += n;
    at += n;
    count -= static_cast<std::size_t>(n);
  }
  if (directFd_ < 0) startWriteback(buffered);
  return 0;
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
    if (error) *error = UploadSinkError::ofSystemError(errno);
    return;  // the close is not attempted after a failed flush; the destructor closes
  }
  if (directFd_ >= 0) ::close(directFd_);
  directFd_ = -1;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && flush && error) {
    *error = UploadSinkError::ofSystemError(errno);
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
  // A check that runs far later than due means this process did not run in between (stopped,
  // swapped out, its machine suspended): the participant's bytes may be waiting in the socket
  // all along. That time is the server's, not the participant's, and never counts.
  const double checkedAt = steadySeconds();
  const double late = checkedAt - lastCheckAt_ - checkInterval_;
  lastCheckAt_ = checkedAt;
  if (late > std::max(checkInterval_, 1.0)) {
    logger_.info("stall check %{public}.0fs late (the process did not run); not counted", late);
    lastByteAt_ += late;
    startedAt_ += late;
  }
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
  MutexLock guard(bytesLock_);
  return bytesWritten_;
}

}  // namespace vantorel
