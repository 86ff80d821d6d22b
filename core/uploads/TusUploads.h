// The resumable uploads of one upload endpoint, by id, from their creation until they complete,
// are terminated or expire.
//
// A resumable upload holds its partial file (a hidden ".tus-<id>.partial" in the folder its file
// will go to), the declared length reserved against the free space, the running hash of its
// bytes and the offset up to which its bytes are written and flushed. No final name is reserved
// until the last byte is there: the name is chosen when the file is committed. An upload nobody
// writes to expires TusUploadsOptions::kExpirySeconds after its last request ended
// (Upload-Expires); the registry then removes its partial file and gives its space back. A
// completed upload stays known (with the name it was stored as) until the same time has passed, so
// a client that lost the last answer can still ask for it. Nothing survives the process: a restart
// starts with none.
//
// Thread-safety: every member and every Upload field on the server queue (the queue given at
// creation, which also runs the expiry sweep).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/support/FileDescriptor.h"
#include "core/support/Logger.h"
#include "core/support/SerialQueue.h"
#include "core/uploads/ContentHasher.h"
#include "core/uploads/UploadController.h"
#include "core/uploads/UploadStore.h"

namespace vantorel {

// How long uploads stay resumable, and the clock they are measured with.
struct TusUploadsOptions {
  static constexpr double kExpirySeconds = 900.0;
  double expirySeconds = kExpirySeconds;
  double sweepInterval = 30.0;    // seconds between looks for expired uploads
  std::function<double()> clock;  // wall-clock seconds; the system clock when empty
};

class TusUploads : public std::enable_shared_from_this<TusUploads> {
 public:
  using Options = TusUploadsOptions;

  struct Upload {
    std::string id;
    std::string label;   // the participant label
    std::string name;    // the safe file name
    std::string client;  // the address that created it
    std::int64_t length = 0;
    std::int64_t offset = 0;  // bytes written and flushed: what HEAD reports
    std::shared_ptr<UploadController> controller;
    std::shared_ptr<UploadStore> store;
    // The folder and the partial file; it reserves no final name (finalURL is empty).
    UploadStore::Reservation partial;
    FileDescriptor file;  // the partial file, open for writing; closed once committed
    std::shared_ptr<ContentHasher> hasher;
    std::int64_t reservedSpace = 0;  // of the controller's reserved bytes: length − offset
    double expiresAt = 0;
    // Set while a PATCH holds the upload: ends that PATCH at once, keeping what it flushed.
    std::function<void()> interruptPatch;
    std::optional<std::string> storedAs;  // completed: the file name that holds its bytes
  };

  static std::shared_ptr<TusUploads> create(std::shared_ptr<const SerialQueue> queue,
                                            Options options = {});
  ~TusUploads();
  TusUploads(const TusUploads&) = delete;
  TusUploads& operator=(const TusUploads&) = delete;

  // Registers a new upload; its expiry starts now.
  void add(std::shared_ptr<Upload> upload);
  // The upload called `id`, or null when there is none (or it has just expired).
  [[nodiscard]] std::shared_ptr<Upload> find(const std::string& id);
  // Forgets a completed upload.
  void forget(const Upload& upload);
  // Ends an unfinished upload: removes its partial file, gives its space back, forgets it.
  void discard(Upload& upload);
  // Unfinished uploads one client address may hold at once: each holds its length of the free
  // space for up to the expiry, so one device must not be able to take it all without sending.
  static constexpr std::size_t kMaxUnfinishedPerClient = 32;
  // The unfinished uploads created from `client`.
  [[nodiscard]] std::size_t unfinishedFrom(const std::string& client) const;
  // Starts the upload's expiry again from now.
  void touch(Upload& upload) const;

  [[nodiscard]] double now() const;
  // A fresh upload id: 32 lower-case hex digits from the system's random source.
  [[nodiscard]] static std::string newUploadID();
  // The file name of a new upload's partial file.
  [[nodiscard]] static std::string partialName(const std::string& id);

  // Discards (or forgets) every upload past its expiry that no PATCH holds. Runs by itself every
  // sweepInterval; tests call it too.
  void sweep();

 private:
  TusUploads(std::shared_ptr<const SerialQueue> queue, Options options);
  bool isExpired(const Upload& upload) const;
  void expire(Upload& upload);

  // Constant after construction.
  const std::shared_ptr<const SerialQueue> queue_;
  const Options options_;
  const Logger logger_{"upload"};

  // On the server queue.
  std::map<std::string, std::shared_ptr<Upload>> uploads_;
  TaskHandle sweeper_;
};

}  // namespace vantorel
