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
// Thread-safe: every member may be called from any thread, except abort() (not from the sink's
// own queue). Completions run on the sink's queue; onStall runs on the shared pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/support/Bytes.h"
#include "core/support/FileDescriptor.h"
#include "core/support/Logger.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

struct UploadSinkError {
  enum class Kind { ioFailure, closed };
  Kind kind;
  std::string text;  // ioFailure: the system's text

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

  // Appends the whole chunk at the file's current position. The completion gets `closed` after
  // finish/abort/stall, ioFailure when the write fails (the sink stays open), or nothing.
  void write(Bytes chunk, Completion completion);

  // Closes the sink, flushes the data to stable storage (fdatasync) and closes the file. The
  // completion gets `closed` when already closed, ioFailure when the flush or the close fails.
  void finish(Completion completion);

  // Closes the sink and the file (errors ignored; not flushed, since the partial file is deleted
  // next) and returns when done. A second abort, or an abort after finish, does nothing. Must
  // not be called from the sink's own queue.
  void abort();

  std::int64_t bytesWritten() const;
  const SerialQueue& queue() const { return queue_; }

 private:
  UploadSink(int fd, std::filesystem::path path, Options options, std::function<void()> onStall);
  void start();
  void checkStall();  // on queue_
  // Starts the disk writing every kWritebackBytes written (on queue_).
  void startWriteback(std::int64_t written);
  static constexpr std::int64_t kWritebackBytes = 8 * 1024 * 1024;
  void closeFile(bool flush, std::optional<UploadSinkError>* error);  // on queue_
  double now() const;

  // Constant after construction.
  SerialQueue queue_;
  const std::filesystem::path path_;
  const Options options_;
  const std::function<void()> onStall_;
  const Logger logger_{"upload"};
  double startedAt_ = 0;

  // Touched only on queue_ (the destructor runs when nothing else refers to the sink).
  int fd_;
  double lastByteAt_ = 0;
  std::int64_t writebackOffset_ = 0;  // bytes handed to the disk so far
  std::int64_t unflushedBytes_ = 0;   // written since the last hand-over
  TaskHandle timer_;
  bool closed_ = false;
  bool stallReported_ = false;

  mutable std::mutex bytesLock_;
  std::int64_t bytesWritten_ = 0;  // guarded by bytesLock_
};

}  // namespace vantorel
