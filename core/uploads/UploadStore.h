// The upload folder ("root") on the presenter's disk.
//
// For each incoming upload the store reserves a final file name that is free on disk and unique
// among the uploads in progress, and names the hidden partial file the body is written into
// (UploadSink writes it). On success the partial file is moved to a free final name, never over an
// existing file, and counted; on failure the partial file is deleted and the name given back.
// Running totals are seeded by scanning the folder at creation and only ever grow (until the
// folder is removed: see below).
//
// Layouts:  flat            root/label-file     partial root/.label-file.partial
//           per participant root/label/file     partial root/label/.file.partial
// Taken names move on to the collision names base-2 … base-100 (UploadNaming::collisionName),
// and past those straight to the suffix after the largest one the folder holds, so names never
// run out.
//
// Every file-system step works relative to an open descriptor of the root (and of the participant
// folder), never through a path that a planted name could redirect: participant folders are made
// with mkdirat and opened with O_DIRECTORY | O_NOFOLLOW (an entry that is not a real folder
// refuses the upload), the partial file is created with O_CREAT | O_EXCL | O_NOFOLLOW |
// O_NONBLOCK (a link, FIFO or stale partial under its name is removed, never followed or opened),
// and the final move is renameat2(RENAME_NOREPLACE) inside the folder. No file outside the root is
// ever opened for writing, created, truncated or removed.
//
// When the root has been removed (or replaced) while the program runs, the next reservation
// creates it again and the totals start over from what the new folder holds. Partial files that
// no upload of this process owns and that have not been written for kStalePartialSeconds are
// removed when the store opens a folder (at creation, for the root and every participant folder).
//
// Thread-safe: shared by the coordinator, the controller and every uploading connection. One lock
// serialises reserve, commit, the stats read and the counting; reserve and commit make their
// file-system calls (folder creation, existence checks, the move) while holding it, and commit
// flushes the folder (fsync) after letting it go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/support/FileDescriptor.h"
#include "core/support/Logger.h"
#include "core/support/Mutex.h"
#include "core/support/Result.h"
#include "core/uploads/ContentHasher.h"

namespace vantorel {

struct UploadStoreError {
  enum class Kind {
    pathEscapesRoot,     // value: the normalised path that left the root
    collisionExhausted,  // value: the base name
    rootUnavailable,     // value: the folder's path
    moveFailed,          // value: the file system's description of the failed move
    partialUnavailable,  // value: the partial file's path
  };
  Kind kind;
  std::string value;

  // "resolved path \"…\" is outside the upload root", "could not find a free name for \"…\"",
  // "could not create or use upload root \"…\"", the move's own description, or
  // "could not open <partial path> for writing".
  std::string description() const;
  // The case and its value, for logs: rootUnavailable("/srv/uploads").
  std::string fullDescription() const;
  bool operator==(const UploadStoreError&) const = default;
};

class UploadStore {
 public:
  static constexpr std::int64_t kMaxAttempts = 100;
  // A partial file untouched this long belongs to no upload that can still finish: the sink ends
  // an upload after 30 s without a byte.
  static constexpr double kStalePartialSeconds = 600.0;

  struct Stats {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t participants = 0;
    std::optional<std::string> lastParticipant;  // none until the first commit
    std::int64_t lastParticipantFiles = 0;
    bool operator==(const Stats&) const = default;
  };

  struct Reservation {
    std::string participant;           // the participant label
    std::filesystem::path finalURL;    // reserved final file, normalised, inside the root
    std::filesystem::path partialURL;  // directory / ("." + final name + ".partial")
    std::filesystem::path directory;   // the root, or root/label
    std::string baseName;              // label-file (flat) or file (per participant)
    std::int64_t attempt = 1;          // 1 for the base name, n for "-n"
    // The open folder that holds both; every later step of this upload goes through it.
    std::shared_ptr<const FileDescriptor> folder;
  };

  // Creates the root with any missing parents (an existing folder is fine) and scans it. Fails
  // with rootUnavailable(root) when the folder cannot be created. A relative root is made
  // absolute against the working directory and normalised without a trailing "/" or "/." ("/x/"
  // is "/x").
  static Result<std::shared_ptr<UploadStore>, UploadStoreError> create(std::filesystem::path root,
                                                                       bool perParticipant);

  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  // Reserves the first free of the 100 names for (label, safe file name), else the name after the
  // largest collision suffix in the folder (or reserved); names on disk (even
  // dangling symbolic links), names reserved by uploads in progress and names whose partial file
  // an upload of this process is writing count as taken. Fails with rootUnavailable (the root
  // cannot be created again, or the participant folder cannot be created or is not a real
  // folder), pathEscapesRoot (a name that is not one plain component) or collisionExhausted(base
  // name); nothing stays reserved on failure.
  [[nodiscard]] Result<Reservation, UploadStoreError> reserve(const std::string& participant,
                                                              const std::string& filename);

  // Creates the reservation's partial file, empty, and returns it open for writing. A symbolic
  // link, FIFO, hard link or leftover file under the partial name is removed (never followed,
  // opened or truncated) and the file created anew. Fails with partialUnavailable. The file counts
  // as owned by this process until commit or abort.
  [[nodiscard]] Result<FileDescriptor, UploadStoreError> createPartial(
      const Reservation& reservation);

  // Moves the partial file to the reserved name, or to the next free collision name when a file
  // appeared there meanwhile, and counts it with `bytes`. The move never replaces an existing
  // file, even one created between the check and the move. The name is given back in every case;
  // a failed commit leaves the partial file for the caller's abort. Fails with
  // collisionExhausted, pathEscapesRoot or moveFailed. After the move the folder is flushed so
  // the new name survives a crash; a failed flush is only logged (the file is already in place).
  // On success returns the name actually used.
  [[nodiscard]] Result<std::filesystem::path, UploadStoreError> commit(
      const Reservation& reservation, std::int64_t bytes);

  // Gives the name back and deletes the partial file (a missing file is fine). Never fails.
  void abort(const Reservation& reservation);

  // The two halves of abort, for an upload whose partial file outlives its name (a resumable
  // upload reserves its final name only once its bytes are all there): gives the name back only;
  // deletes the partial file only. Never fail.
  void releaseName(const Reservation& reservation);
  void removePartial(const Reservation& reservation);

  // What place() did.
  struct Placement {
    std::filesystem::path file;  // the file that holds the bytes now
    bool isDuplicate = false;    // an earlier upload already stored these bytes: nothing stored
  };
  // Commits like commit(), unless this participant already completed a file of the same base
  // name, length and content (`digest`) with this store and that file is still there with its
  // length: then the partial file is removed, the name given back, nothing counted, and the
  // earlier file named. A participant who sends a batch again stores each photo once.
  [[nodiscard]] Result<Placement, UploadStoreError> place(const Reservation& reservation,
                                                          std::int64_t bytes,
                                                          const ContentDigest& digest);

  // Bytes available to unprivileged users on the root's volume (statvfs f_bavail × f_frsize),
  // measured at the nearest existing folder on the root's path while the root itself is missing;
  // none when it cannot be read. Takes no lock.
  std::optional<std::int64_t> freeSpace() const;

  Stats stats() const;
  const std::filesystem::path& root() const { return root_; }
  bool perParticipant() const { return perParticipant_; }

  // The totals and per-participant file counts of what `root` already holds (hidden entries
  // skipped, symbolic links never followed; see the layouts above). All zeros when the root
  // cannot be listed.
  static std::pair<Stats, std::map<std::string, std::int64_t>> scan(
      const std::filesystem::path& root, bool perParticipant);

  // `location` normalised lexically; fails with pathEscapesRoot unless it lies below the root.
  Result<std::filesystem::path, UploadStoreError> standardizedInsideRoot(
      const std::filesystem::path& location) const;

 private:
  UploadStore(std::filesystem::path root, bool perParticipant, FileDescriptor rootFolder);
  void recordCommit(const std::string& participant, std::int64_t bytes) VANTOREL_REQUIRES(lock_);
  // commit() but for giving the reserved name back: moves the partial file to the first free
  // name from the reserved one on, and counts it.
  Result<std::filesystem::path, UploadStoreError> moveIntoPlace(const Reservation& reservation,
                                                                std::int64_t bytes)
      VANTOREL_REQUIRES(lock_);
  // The largest collision attempt of `baseName` among the names in `folder` (final or partial)
  // and the names reserved in `directory`; 1 when there is none.
  std::int64_t largestAttempt(int folder, const std::filesystem::path& directory,
                              const std::string& baseName) const VANTOREL_REQUIRES(lock_);
  // The attempt to try after `attempt`: the next one, or past kMaxAttempts the one after the
  // largest in use.
  std::int64_t nextAttempt(std::int64_t attempt, int folder, const std::filesystem::path& directory,
                           const std::string& baseName) const VANTOREL_REQUIRES(lock_);
  // The open root, created again (and counted anew) when the folder at root_ is no longer the
  // one held open. Null when it cannot be created or opened.
  std::shared_ptr<const FileDescriptor> currentRoot() VANTOREL_REQUIRES(lock_);
  // The participant folder `label` below `root`, created when missing. Touches no guarded state.
  Result<std::shared_ptr<const FileDescriptor>, UploadStoreError> participantFolder(
      const FileDescriptor& root, const std::string& label);
  // Removes the stale partial files of the folder `folder` (and, per participant, of its
  // sub-folders). Only at creation and recreation, before the folder is shared.
  void removeStalePartials(int folder, bool withSubfolders) const;

  // Constant after construction.
  const std::filesystem::path root_;
  const bool perParticipant_;
  const Logger logger_{"upload"};

  mutable Mutex lock_;
  std::shared_ptr<const FileDescriptor> rootFolder_ VANTOREL_GUARDED_BY(lock_);
  Stats stats_ VANTOREL_GUARDED_BY(lock_);
  std::set<std::string> reservedPaths_ VANTOREL_GUARDED_BY(lock_);
  std::map<std::string, std::int64_t> participantFileCounts_ VANTOREL_GUARDED_BY(lock_);

  // The files completed with this store, by (participant label, base name, length, digest), and
  // the name each was stored as. place() holds completedLock_ across its look-up, the commit and
  // the record, so two copies finishing at once still store one file; it is taken before lock_,
  // never while holding it.
  using CompletedKey = std::tuple<std::string, std::string, std::int64_t, ContentDigest>;
  Mutex completedLock_;
  std::map<CompletedKey, std::string> completed_ VANTOREL_GUARDED_BY(completedLock_);
};

}  // namespace vantorel
