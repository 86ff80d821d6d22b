// Writes the body of one upload into its hidden partial file.
//
// Each sink has its own serial queue ("com.kelvaro.vantorel.upload.<UUID>"), so disk writes never
// run on the network queue and the chunks of one upload are written in order. A repeating timer
// on that queue watches the upload: when no byte has arrived for `stallTimeout` seconds, or the
// average rate of an upload at least 10 seconds old stays below `minBytesPerSecond`, the sink
// closes the file and reports the stall once through `onStall`.
//
// Open (writing, timer running) → closed, by exactly one of finish(), abort() or a stall. After
// closing, writes and finishes complete with `closed`. The partial file is never deleted here:
// that is the store's abort.
//
// The body goes to disk from one aligned buffer of the sink's own (kBufferBytes), which the
// connection receives into (receiveSpace(), received()): no copy in user space. The whole
// blocks of each chunk are written with direct I/O (O_DIRECT, through a second descriptor of
// the file), so they are not copied into the page cache either and leave no dirty pages for the
// kernel to write back later; only the partial blocks at the chunk's two ends go through the
// page cache. Every byte taken is in the file when its completion runs. Where the file system
// refuses direct I/O, everything goes through the page cache and the write-back of every
// kWritebackBytes is started as the upload goes.
//
// Thread-safe: every member may be called from any thread, except abort() (not from the sink's
// own queue). Completions run on the sink's queue; onStall runs on the shared pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/support/Bytes.h"
#include "core/support/FileDescriptor.h"
#include "core/support/Logger.h"
#include "core/support/Mutex.h"
#include "core/support/SerialQueue.h"
#include "core/uploads/ContentHasher.h"

namespace vantorel {

struct UploadSinkError {
  enum class Kind {
    ioFailure,  // the file could not be written
    noSpace,    // the file system is full or out of inodes (ENOSPC, EDQUOT)
    closed,
  };
  Kind kind;
  std::string text;  // ioFailure, noSpace: the system's text

  // The error of a failed write, flush or close with `error` (an errno value).
  [[nodiscard]] static UploadSinkError ofSystemError(int error);

  std::string description() const { return kind == Kind::closed ? "upload sink is closed" : text; }
  bool operator==(const UploadSinkError&) const = default;
};

class UploadSink : public std::enable_shared_from_this<UploadSink> {
 public:
  using Completion = std::function<void(std::optional<UploadSinkError>)>;

  struct Options {
    double stallTimeout = 30.0;
    std::int64_t minBytesPerSecond = 20000;
    // Seconds on a monotonic clock; steady_clock when empty (tests pass their own).
    std::function<double()> clock;
    // Seconds between stall checks; min(stallTimeout × 0.5, 5) when empty.
    std::optional<double> checkInterval;
    // Where in the file the first byte goes: the bytes already there (a resumed upload).
    std::int64_t startOffset = 0;
    // Fed with every byte as it reaches the file, in file order; none: nothing is hashed.
    std::shared_ptr<ContentHasher> hasher;
  };

  // Writes into `file`, the partial file at `partialURL` that the store has just created empty
  // and open for writing (UploadStore::createPartial), and starts the watch. Takes the descriptor
  // over: the sink closes it.
  static std::shared_ptr<UploadSink> create(FileDescriptor file,
                                            const std::filesystem::path& partialURL,
                                            Options options, std::function<void()> onStall);

  ~UploadSink();
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  // The block size direct writes are aligned to, and the room for one chunk.
  static constexpr std::size_t kAlignment = 4096;
  static constexpr std::size_t kBufferBytes = 1024 * 1024;

  // Appends the whole chunk at the file's current position. The completion gets `closed` after
  // finish/abort/stall, ioFailure when the write fails (the sink stays open), or nothing.
  void write(Bytes chunk, Completion completion);

  // Where the next body bytes may be received into: room in the sink's own buffer, owned by the
  // returned pointer's control block (keep it until the receive into it has completed, even if
  // the sink goes away meanwhile). Call only while no write(), received() or finish() of this
  // sink is pending; the space is never empty.
  struct Space {
    std::span<std::uint8_t> bytes;
    std::shared_ptr<void> owner;
  };
  [[nodiscard]] Space receiveSpace() const;

  // Appends the `count` bytes just received at the start of the last receiveSpace(), like
  // write() with those bytes (same completions) but without copying them.
  void received(std::size_t count, Completion completion);

  // Closes the sink, flushes the data to stable storage (fdatasync) and closes the file. The
  // completion gets `closed` when already closed, ioFailure when the flush or the close fails.
  void finish(Completion completion);

  // Closes the sink and the file (errors ignored; not flushed, since the partial file is deleted
  // next) and returns when done. A second abort, or an abort after finish, does nothing. Must not
  // be called from the sink's own queue.
  void abort();

  // Bytes this sink has written (after the start offset).
  std::int64_t bytesWritten() const;
  const SerialQueue& queue() const { return queue_; }

 private:
  UploadSink(int fd, std::filesystem::path path, Options options, std::function<void()> onStall);
  void start();
  void checkStall();  // on queue_
  // The rest run on queue_.
  // Writes the `count` bytes at the start of receiveSpace() at the end of the file. Returns the
  // errno of a failed write (fileBytes_ then counts what reached the file), or 0.
  int append(std::size_t count);
  // Publishes the count and runs the completion of a write or receive.
  void finishWrite(int error, bool wrote, const Completion& completion);
  // Starts the disk writing every kWritebackBytes written through the page cache (when there
  // is no direct I/O).
  void startWriteback(std::int64_t written);
  static constexpr std::int64_t kWritebackBytes = 8 * 1024 * 1024;
  void closeFile(bool flush, std::optional<UploadSinkError>* error);
  double now() const;
  // The real steady clock, even under a test clock: it tells when the process was not running.
  static double steadySeconds();

  // Constant after construction.
  SerialQueue queue_;
  const std::filesystem::path path_;
  const Options options_;
  const std::function<void()> onStall_;
  const Logger logger_{"upload"};
  double startedAt_ = 0;  // moves on by the time the process did not run (see checkStall)

  // Aligned; the receiving connection shares it. Written by a receive only between the
  // sink's operations (see receiveSpace()), and by the sink only on queue_.
  const std::shared_ptr<std::uint8_t[]> buffer_;

  // Touched only on queue_ (the destructor runs when nothing else refers to the sink), and
  // `fileBytes_` read by receiveSpace() between operations.
  int fd_;
  int directFd_;                // the same file opened for direct I/O, or -1
  std::int64_t fileBytes_ = 0;  // bytes in the file
  double lastByteAt_ = 0;
  std::int64_t writebackOffset_ = 0;  // bytes handed to the disk so far
  std::int64_t unflushedBytes_ = 0;   // written since the last hand-over
  TaskHandle timer_;
  double checkInterval_ = 0;  // seconds between stall checks
  double lastCheckAt_ = 0;    // steady-clock seconds of the last check (or of the start)
  bool closed_ = false;
  bool stallReported_ = false;

  mutable Mutex bytesLock_;
  std::int64_t bytesWritten_ VANTOREL_GUARDED_BY(bytesLock_) = 0;  // fileBytes_ − startOffset
};

}  // namespace vantorel
