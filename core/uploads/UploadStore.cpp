#include "core/uploads/UploadStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <tuple>

#include "core/uploads/UploadNaming.h"

namespace vantorel {
namespace fs = std::filesystem;

std::string UploadStoreError::description() const {
  switch (kind) {
    case Kind::pathEscapesRoot:
      return "resolved path \"" + value + "\" is outside the upload root";
    case Kind::collisionExhausted:
      return "could not find a free name for \"" + value + "\"";
    case Kind::rootUnavailable:
      return "could not create or use upload root \"" + value + "\"";
    case Kind::moveFailed:
      return value;
    case Kind::partialUnavailable:
      return "could not open " + value + " for writing";
  }
  return value;
}

std::string UploadStoreError::fullDescription() const {
  const char* name = "moveFailed";
  switch (kind) {
    case Kind::pathEscapesRoot:
      name = "pathEscapesRoot";
      break;
    case Kind::collisionExhausted:
      name = "collisionExhausted";
      break;
    case Kind::rootUnavailable:
      name = "rootUnavailable";
      break;
    case Kind::partialUnavailable:
      name = "partialUnavailable";
      break;
    case Kind::moveFailed:
      break;
  }
  return std::string(name) + "(\"" + value + "\")";
}

namespace {

fs::path normalizedAbsolute(const fs::path& location) {
  std::error_code error;
  fs::path absolute = location.is_absolute() ? location : fs::absolute(location, error);
  if (error) absolute = fs::path("/") / location;
  // "/x/" and "/x/." normalise to "/x/"; drop the trailing separator so that every spelling of a
  // folder compares equal to the parent path of the files inside it.
  fs::path normalized = absolute.lexically_normal();
  while (!normalized.has_filename() && normalized != normalized.root_path()) {
    normalized = normalized.parent_path();
  }
  return normalized;
}

// One plain name inside a folder: no separator, not "." or "..".
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string partialName(const std::string& finalName) { return "." + finalName + ".partial"; }

bool isPartialName(std::string_view name) {
  return name.size() > 9 && name.starts_with(".") && name.ends_with(".partial");
}

// Whether anything, even a dangling symbolic link, has this name in the folder.
bool entryExists(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Opens the folder at `path` (the presenter's own choice of folder, so links on its way count).
FileDescriptor openFolder(const fs::path& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Moves `from` to `to` inside `folder` without ever replacing an existing `to`. Returns 0 or an
// errno value (EEXIST when `to` is taken).
int moveNoReplace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int renameError = errno;
  if (renameError != EINVAL && renameError != ENOSYS && renameError != ENOTSUP) {
    return renameError;
  }
  // The file system refuses the flag: link (which fails on an existing name), then unlink.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, from.c_str(), 0);
  return 0;
}

// The partial files being written by uploads of this process, in any store: (device, inode of the
// folder, name). A store that scans a folder never removes them, and a reservation never takes a
// name whose partial file is among them (a replaced store may still be finishing it).
class OwnedPartials {
 public:
  using Key = std::tuple<dev_t, ino_t, std::string>;

  static OwnedPartials& shared() {
    static OwnedPartials partials;
    return partials;
  }
  static std::optional<Key> keyOf(int folder, const std::string& name) {
    struct stat info {};
    if (::fstat(folder, &info) != 0) return std::nullopt;
    return Key{info.st_dev, info.st_ino, name};
  }
  void add(int folder, const std::string& name) {
    if (auto key = keyOf(folder, name)) {
      MutexLock guard(lock_);
      keys_.insert(std::move(*key));
    }
  }
  void remove(int folder, const std::string& name) {
    if (auto key = keyOf(folder, name)) {
      MutexLock guard(lock_);
      keys_.erase(*key);
    }
  }
  bool contains(int folder, const std::string& name) const {
    const auto key = keyOf(folder, name);
    MutexLock guard(lock_);
    return key && keys_.contains(*key);
  }

 private:
  mutable Mutex lock_;
  std::set<Key> keys_ VANTOREL_GUARDED_BY(lock_);
};

// Calls `visit(name, info)` for every entry of `folder` but "." and "..", with its own (never
// followed) attributes; `info` is null when they cannot be read. Nothing when it cannot be listed.
template <typename Visit>
void forEachEntry(int folder, Visit visit) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    const bool known = ::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    visit(name, known ? &info : nullptr);
  }
  ::closedir(dir);
}

std::int64_t sizeOf(const struct stat* info) {
  return info && S_ISREG(info->st_mode) ? static_cast<std::int64_t>(info->st_size) : 0;
}

std::pair<UploadStore::Stats, std::map<std::string, std::int64_t>> scanFolder(int root,
                                                                              bool perParticipant) {
  UploadStore::Stats stats;
  std::map<std::string, std::int64_t> counts;
  forEachEntry(root, [&](const std::string& name, const struct stat* info) {
    if (name.starts_with(".")) return;
    const bool isFolder = info && S_ISDIR(info->st_mode);
    if (!perParticipant) {
      if (!isFolder) {
        ++stats.files;
        stats.bytes += sizeOf(info);
      }
      return;
    }
    if (!isFolder) return;  // loose files (and links) in the root are not counted
    const FileDescriptor folder(
        ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isOpen()) return;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    forEachEntry(folder.get(), [&](const std::string& inner, const struct stat* innerInfo) {
      if (inner.starts_with(".") || (innerInfo && S_ISDIR(innerInfo->st_mode))) return;
      ++files;
      bytes += sizeOf(innerInfo);
    });
    if (files > 0) {
      ++stats.participants;
      counts[name] = files;
      stats.files += files;
      stats.bytes += bytes;
    }
  });
  return {stats, counts};
}

double secondsSince(const struct timespec& time) {
  const auto then = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
  return std::chrono::duration<double>(std::chrono::system_clock::now() - then).count();
}

}  // namespace

UploadStore::UploadStore(fs::path root, bool perParticipant, FileDescriptor rootFolder)
    : root_(std::move(root)),
      perParticipant_(perParticipant),
      rootFolder_(std::make_shared<const FileDescriptor>(std::move(rootFolder))) {}

Result<std::shared_ptr<UploadStore>, UploadStoreError> UploadStore::create(fs::path root,
                                                                           bool perParticipant) {
  const fs::path normalized = normalizedAbsolute(root);
  std::error_code error;
  fs::create_directories(normalized, error);
  FileDescriptor folder = openFolder(normalized);
  if (!folder.isOpen()) {
    return failure(UploadStoreError{UploadStoreError::Kind::rootUnavailable, normalized.string()});
  }
  const int rootFd = folder.get();
  std::shared_ptr<UploadStore> store(
      new UploadStore(normalized, perParticipant, std::move(folder)));
  store->removeStalePartials(rootFd, perParticipant);
  auto [stats, counts] = scanFolder(rootFd, perParticipant);
  MutexLock guard(store->lock_);  // not shared yet; the lock only satisfies the analysis
  store->stats_ = std::move(stats);
  store->participantFileCounts_ = std::move(counts);
  return store;
}

std::pair<UploadStore::Stats, std::map<std::string, std::int64_t>> UploadStore::scan(
    const fs::path& root, bool perParticipant) {
  const FileDescriptor folder = openFolder(root);
  if (!folder.isOpen()) return {};
  return scanFolder(folder.get(), perParticipant);
}

void UploadStore::removeStalePartials(int folder, bool withSubfolders) const {
  forEachEntry(folder, [&](const std::string& name, const struct stat* info) {
    if (!info) return;
    if (S_ISDIR(info->st_mode)) {
      if (!withSubfolders || name.starts_with(".")) return;
      const FileDescriptor inner(
          ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner.isOpen()) removeStalePartials(inner.get(), false);
      return;
    }
    if (!isPartialName(name) || secondsSince(info->st_mtim) < kStalePartialSeconds) return;
    if (OwnedPartials::shared().contains(folder, name)) return;
    if (::unlinkat(folder, name.c_str(), 0) == 0) {
      logger_.notice("removed stale partial file %{public}s", name);
    }
  });
}

std::shared_ptr<const FileDescriptor> UploadStore::currentRoot() {
  struct stat held {};
  struct stat atPath {};
  if (::fstat(rootFolder_->get(), &held) == 0 && ::stat(root_.c_str(), &atPath) == 0 &&
      S_ISDIR(atPath.st_mode) && held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino) {
    return rootFolder_;
  }
  // The folder was removed (or replaced) behind our back: make it again and count what it holds.
  std::error_code error;
  fs::create_directories(root_, error);
  FileDescriptor folder = openFolder(root_);
  if (!folder.isOpen()) return nullptr;
  logger_.notice("upload folder %{public}s was gone; created it again", root_.string());
  removeStalePartials(folder.get(), perParticipant_);
  std::tie(stats_, participantFileCounts_) = scanFolder(folder.get(), perParticipant_);
  rootFolder_ = std::make_shared<const FileDescriptor>(std::move(folder));
  return rootFolder_;
}

Result<std::shared_ptr<const FileDescriptor>, UploadStoreError> UploadStore::participantFolder(
    const FileDescriptor& root, const std::string& label) {
  const std::string path = (root_ / label).string();
  if (::mkdirat(root.get(), label.c_str(), 0755) != 0 && errno != EEXIST) {
    return failure(UploadStoreError{UploadStoreError::Kind::rootUnavailable, path});
  }
  // O_NOFOLLOW on the one component: a symbolic link planted under the label is refused, not
  // followed out of the root; so is anything else that is not a folder.
  FileDescriptor folder(
      ::openat(root.get(), label.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.isOpen()) {
    return failure(UploadStoreError{UploadStoreError::Kind::rootUnavailable, path});
  }
  return std::make_shared<const FileDescriptor>(std::move(folder));
}

Result<fs::path, UploadStoreError> UploadStore::standardizedInsideRoot(
    const fs::path& location) const {
  const fs::path normalized = normalizedAbsolute(location);
  std::string rootText = normalizedAbsolute(root_).string();
  if (!rootText.ends_with("/")) rootText += "/";
  const std::string text = normalized.string();
  if (!text.starts_with(rootText) || text.size() == rootText.size()) {
    return failure(UploadStoreError{UploadStoreError::Kind::pathEscapesRoot, text});
  }
  return normalized;
}

Result<UploadStore::Reservation, UploadStoreError> UploadStore::reserve(
    const std::string& participant, const std::string& filename) {
  MutexLock guard(lock_);
  fs::path directory = root_;
  std::string baseName = participant + "-" + filename;
  if (perParticipant_) {
    auto inside = standardizedInsideRoot(root_ / participant);
    if (!inside) return failure(inside.error());
    if (!isPlainName(participant) || inside->parent_path() != root_) {
      return failure(UploadStoreError{UploadStoreError::Kind::pathEscapesRoot, inside->string()});
    }
    directory = *inside;
    baseName = filename;
  }
  const std::shared_ptr<const FileDescriptor> root = currentRoot();
  if (!root) {
    return failure(UploadStoreError{UploadStoreError::Kind::rootUnavailable, root_.string()});
  }
  std::shared_ptr<const FileDescriptor> folder = root;
  if (perParticipant_) {
    auto opened = participantFolder(*root, participant);
    if (!opened) return failure(opened.error());
    folder = std::move(*opened);
  }
  // Past the jump to the largest suffix in use, names are taken only by files appearing behind
  // the store's back; a folder where kMaxAttempts more are taken one after another is refused.
  std::int64_t attempt = 1;
  for (std::int64_t tried = 0; tried < 2 * kMaxAttempts;
       ++tried, attempt = nextAttempt(attempt, folder->get(), directory, baseName)) {
    const std::string name = UploadNaming::collisionName(baseName, attempt);
    auto candidate = standardizedInsideRoot(directory / name);
    if (!candidate) return failure(candidate.error());
    // The candidate must stay a direct child of the directory, whatever the names held.
    if (!isPlainName(name) || candidate->parent_path() != directory) {
      return failure(
          UploadStoreError{UploadStoreError::Kind::pathEscapesRoot, candidate->string()});
    }
    if (entryExists(folder->get(), name) || reservedPaths_.contains(candidate->string()) ||
        OwnedPartials::shared().contains(folder->get(), partialName(name))) {
      continue;
    }
    reservedPaths_.insert(candidate->string());
    Reservation reservation;
    reservation.participant = participant;
    reservation.finalURL = *candidate;
    reservation.partialURL = directory / partialName(name);
    reservation.directory = directory;
    reservation.baseName = baseName;
    reservation.attempt = attempt;
    reservation.folder = folder;
    return reservation;
  }
  return failure(UploadStoreError{UploadStoreError::Kind::collisionExhausted, baseName});
}

Result<FileDescriptor, UploadStoreError> UploadStore::createPartial(
    const Reservation& reservation) {
  const int folder = reservation.folder->get();
  const std::string name = reservation.partialURL.filename().string();
  const auto unavailable = [&] {
    return failure(UploadStoreError{UploadStoreError::Kind::partialUnavailable,
                                    reservation.partialURL.string()});
  };
  // O_NONBLOCK: even a FIFO that slipped in between the removal and the open cannot block.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  FileDescriptor file(::openat(folder, name.c_str(), kFlags, 0644));
  if (!file.isOpen() && errno == EEXIST) {
    // A link, a FIFO, a hard link to a file elsewhere or a partial left by an earlier run: remove
    // the name itself (what it points to stays untouched) and create the file anew.
    struct stat info {};
    if (OwnedPartials::shared().contains(folder, name) ||
        ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode) ||
        ::unlinkat(folder, name.c_str(), 0) != 0) {
      return unavailable();
    }
    file = FileDescriptor(::openat(folder, name.c_str(), kFlags, 0644));
  }
  struct stat created {};
  if (!file.isOpen() || ::fstat(file.get(), &created) != 0 || !S_ISREG(created.st_mode)) {
    return unavailable();
  }
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  OwnedPartials::shared().add(folder, name);
  return file;
}

Result<fs::path, UploadStoreError> UploadStore::commit(const Reservation& reservation,
                                                       std::int64_t bytes) {
  auto placed = [&] {
    MutexLock guard(lock_);
    auto moved = moveIntoPlace(reservation, bytes);
    reservedPaths_.erase(reservation.finalURL.string());
    return moved;
  }();
  // Without this a crash right after the reply could leave the upload under its hidden partial
  // name. The file is already in place, so a failed flush is logged, not reported as a failed
  // upload (a participant retrying would only store it twice). Outside the lock: a slow disk
  // delays only this upload's reply, not other uploads or a stats read.
  if (placed && ::fsync(reservation.folder->get()) != 0) {
    logger_.error("could not flush folder %{public}s: %{public}s", reservation.directory.string(),
                  std::generic_category().message(errno));
  }
  return placed;
}

Result<fs::path, UploadStoreError> UploadStore::moveIntoPlace(const Reservation& reservation,
                                                              std::int64_t bytes) {
  const int folder = reservation.folder->get();
  const std::string from = reservation.partialURL.filename().string();
  std::int64_t attempt = reservation.attempt;
  std::int64_t tried = 0;
  fs::path target = reservation.finalURL;
  for (;;) {
    const std::string name = target.filename().string();
    if (!entryExists(folder, name)) {
      const int error = moveNoReplace(folder, from, name);
      if (error == 0) break;
      if (error != EEXIST) {
        return failure(UploadStoreError{UploadStoreError::Kind::moveFailed,
                                        "could not move \"" + reservation.partialURL.string() +
                                            "\" to \"" + target.string() +
                                            "\": " + std::generic_category().message(error)});
      }
    }
    if (++tried >= 2 * kMaxAttempts) {
      return failure(
          UploadStoreError{UploadStoreError::Kind::collisionExhausted, reservation.baseName});
    }
    attempt = nextAttempt(attempt, folder, reservation.directory, reservation.baseName);
    auto next = standardizedInsideRoot(reservation.directory /
                                       UploadNaming::collisionName(reservation.baseName, attempt));
    if (!next) return failure(next.error());
    target = *next;
  }
  OwnedPartials::shared().remove(folder, from);
  recordCommit(reservation.participant, bytes);
  logger_.notice("committed %{public}s (%{public}lld bytes) for %{public}s",
                 target.filename().string(), bytes, reservation.participant);
  return target;
}

std::int64_t UploadStore::largestAttempt(int folder, const fs::path& directory,
                                         const std::string& baseName) const {
  std::int64_t largest = 1;
  const auto note = [&](std::string_view name) {
    if (isPartialName(name)) name = name.substr(1, name.size() - 9);
    if (const auto found = UploadNaming::collisionAttempt(baseName, name)) {
      largest = std::max(largest, *found);
    }
  };
  forEachEntry(folder, [&](const std::string& name, const struct stat*) { note(name); });
  for (const std::string& reserved : reservedPaths_) {
    const fs::path path(reserved);
    if (path.parent_path() == directory) note(path.filename().string());
  }
  return largest;
}

std::int64_t UploadStore::nextAttempt(std::int64_t attempt, int folder, const fs::path& directory,
                                      const std::string& baseName) const {
  if (attempt != kMaxAttempts) return attempt + 1;
  return std::max(kMaxAttempts, largestAttempt(folder, directory, baseName)) + 1;
}

void UploadStore::recordCommit(const std::string& participant, std::int64_t bytes) {
  ++stats_.files;
  stats_.bytes += bytes;
  auto [entry, inserted] = participantFileCounts_.try_emplace(participant, 0);
  ++entry->second;
  if (inserted) ++stats_.participants;
  stats_.lastParticipant = participant;
  stats_.lastParticipantFiles = entry->second;
}

void UploadStore::abort(const Reservation& reservation) {
  releaseName(reservation);
  removePartial(reservation);
  logger_.notice("aborted %{public}s for %{public}s", reservation.finalURL.filename().string(),
                 reservation.participant);
}

void UploadStore::releaseName(const Reservation& reservation) {
  MutexLock guard(lock_);
  reservedPaths_.erase(reservation.finalURL.string());
}

void UploadStore::removePartial(const Reservation& reservation) {
  const int folder = reservation.folder->get();
  const std::string name = reservation.partialURL.filename().string();
  OwnedPartials::shared().remove(folder, name);
  ::unlinkat(folder, name.c_str(), 0);
}

Result<UploadStore::Placement, UploadStoreError> UploadStore::place(const Reservation& reservation,
                                                                    std::int64_t bytes,
                                                                    const ContentDigest& digest) {
  MutexLock guard(completedLock_);
  CompletedKey key{reservation.participant, reservation.baseName, bytes, digest};
  if (const auto earlier = completed_.find(key); earlier != completed_.end()) {
    struct stat info {};
    if (::fstatat(reservation.folder->get(), earlier->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) ==
            0 &&
        S_ISREG(info.st_mode) && info.st_size == bytes) {
      releaseName(reservation);
      removePartial(reservation);
      logger_.notice("%{public}s is already stored as %{public}s for %{public}s; not stored again",
                     reservation.finalURL.filename().string(), earlier->second,
                     reservation.participant);
      return Placement{reservation.directory / earlier->second, true};
    }
    completed_.erase(earlier);  // moved or deleted since: store this copy
  }
  auto committed = commit(reservation, bytes);
  if (!committed) return failure(committed.error());
  completed_.emplace(std::move(key), committed->filename().string());
  return Placement{*committed, false};
}

std::optional<std::int64_t> UploadStore::freeSpace() const {
  // While the root is missing, the volume it will be created on.
  fs::path at = root_;
  struct statvfs info {};
  while (::statvfs(at.c_str(), &info) != 0) {
    if (errno != ENOENT || at == at.root_path()) return std::nullopt;
    at = at.parent_path();
  }
  const std::uint64_t unit = info.f_frsize == 0 ? 1 : info.f_frsize;
  const std::uint64_t blocks = info.f_bavail;
  if (blocks > static_cast<std::uint64_t>(INT64_MAX) / unit) return INT64_MAX;
  return static_cast<std::int64_t>(blocks * unit);
}

UploadStore::Stats UploadStore::stats() const {
  MutexLock guard(lock_);
  return stats_;
}

}  // namespace vantorel
