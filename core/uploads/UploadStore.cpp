#include "core/uploads/UploadStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/uploads/UploadNaming.h"

namespace vantorel {
namespace fs = std::filesystem;

std::string UploadStoreError::description() const {
  switch (kind) {
    case Kind::pathEscapesRoot:
      return "resolved path \"" + value + "\" is outside the upload root";
    case Kind::collisionExhausted:
      return "could not find a free name for \"" + value + "\" after 100 attempts";
    case Kind::rootUnavailable:
      return "could not create or use upload root \"" + value + "\"";
    case Kind::moveFailed:
      return value;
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

// Whether anything, even a dangling symbolic link, has this name.
bool entryExists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Moves `from` to `to` without ever replacing an existing `to`. Returns 0 or an errno value
// (EEXIST when `to` is taken).
int moveNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int renameError = errno;
  if (renameError != EINVAL && renameError != ENOSYS && renameError != ENOTSUP) {
    return renameError;
  }
  // The file system refuses the flag: link (which fails on an existing name), then unlink.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Flushes the folder's entries (the new name) to the disk. Returns 0 or an errno value.
int syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace

UploadStore::UploadStore(fs::path root, bool perParticipant)
    : root_(std::move(root)), perParticipant_(perParticipant) {}

Result<std::shared_ptr<UploadStore>, UploadStoreError> UploadStore::create(fs::path root,
                                                                           bool perParticipant) {
  const fs::path normalized = normalizedAbsolute(root);
  std::error_code error;
  fs::create_directories(normalized, error);
  if (error || !fs::is_directory(normalized, error)) {
    return failure(UploadStoreError{UploadStoreError::Kind::rootUnavailable, normalized.string()});
  }
  std::shared_ptr<UploadStore> store(new UploadStore(normalized, perParticipant));
  auto [stats, counts] = scan(normalized, perParticipant);
  store->stats_ = std::move(stats);
  store->participantFileCounts_ = std::move(counts);
  return store;
}

std::pair<UploadStore::Stats, std::map<std::string, std::int64_t>> UploadStore::scan(
    const fs::path& root, bool perParticipant) {
  Stats stats;
  std::map<std::string, std::int64_t> counts;
  std::error_code error;
  fs::directory_iterator entries(root, error);
  if (error) return {stats, counts};
  const auto hidden = [](const fs::directory_entry& entry) {
    return entry.path().filename().string().starts_with(".");
  };
  const auto sizeOf = [](const fs::directory_entry& entry) {
    std::error_code sizeError;
    const auto size = entry.file_size(sizeError);
    return sizeError ? std::int64_t{0} : static_cast<std::int64_t>(size);
  };
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *entries;
    if (hidden(entry)) continue;
    std::error_code typeError;
    const bool isFolder = entry.is_directory(typeError);
    if (!perParticipant) {
      if (!isFolder) {
        ++stats.files;
        stats.bytes += sizeOf(entry);
      }
      continue;
    }
    if (!isFolder) continue;  // loose files in the root are not counted
    std::error_code listError;
    fs::directory_iterator inner(entry.path(), listError);
    if (listError) continue;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    for (; inner != fs::directory_iterator(); inner.increment(listError)) {
      if (listError) break;
      if (hidden(*inner)) continue;
      std::error_code innerTypeError;
      if (inner->is_directory(innerTypeError) && !innerTypeError) continue;
      ++files;
      bytes += sizeOf(*inner);
    }
    if (files > 0) {
      ++stats.participants;
      counts[entry.path().filename().string()] = files;
      stats.files += files;
      stats.bytes += bytes;
    }
  }
  return {stats, counts};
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
  std::lock_guard guard(lock_);
  fs::path directory = root_;
  std::string baseName = participant + "-" + filename;
  if (perParticipant_) {
    auto inside = standardizedInsideRoot(root_ / participant);
    if (!inside) return failure(inside.error());
    directory = *inside;
    baseName = filename;
    std::error_code error;
    fs::create_directories(directory, error);
    if (error || !fs::is_directory(directory, error)) {
      return failure(UploadStoreError{UploadStoreError::Kind::rootUnavailable, directory.string()});
    }
  }
  for (std::int64_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    auto candidate =
        standardizedInsideRoot(directory / UploadNaming::collisionName(baseName, attempt));
    if (!candidate) return failure(candidate.error());
    // The candidate must stay a direct child of the directory, whatever the names held.
    if (candidate->parent_path() != directory) {
      return failure(
          UploadStoreError{UploadStoreError::Kind::pathEscapesRoot, candidate->string()});
    }
    if (entryExists(*candidate) || reservedPaths_.contains(candidate->string())) continue;
    reservedPaths_.insert(candidate->string());
    Reservation reservation;
    reservation.participant = participant;
    reservation.finalURL = *candidate;
    reservation.partialURL = directory / ("." + candidate->filename().string() + ".partial");
    reservation.directory = directory;
    reservation.baseName = baseName;
    reservation.attempt = attempt;
    return reservation;
  }
  return failure(UploadStoreError{UploadStoreError::Kind::collisionExhausted, baseName});
}

Result<fs::path, UploadStoreError> UploadStore::commit(const Reservation& reservation,
                                                       std::int64_t bytes) {
  std::lock_guard guard(lock_);
  struct GiveBack {
    UploadStore* store;
    std::string path;
    ~GiveBack() { store->reservedPaths_.erase(path); }
  } giveBack{this, reservation.finalURL.string()};

  std::int64_t attempt = reservation.attempt;
  fs::path target = reservation.finalURL;
  for (;;) {
    if (!entryExists(target)) {
      const int error = moveNoReplace(reservation.partialURL, target);
      if (error == 0) break;
      if (error != EEXIST) {
        return failure(UploadStoreError{UploadStoreError::Kind::moveFailed,
                                        "could not move \"" + reservation.partialURL.string() +
                                            "\" to \"" + target.string() +
                                            "\": " + std::generic_category().message(error)});
      }
    }
    ++attempt;
    if (attempt > kMaxAttempts) {
      return failure(
          UploadStoreError{UploadStoreError::Kind::collisionExhausted, reservation.baseName});
    }
    auto next = standardizedInsideRoot(reservation.directory /
                                       UploadNaming::collisionName(reservation.baseName, attempt));
    if (!next) return failure(next.error());
    target = *next;
  }
  // Without this a crash right after the reply could leave the upload under its hidden partial
  // name. The file is already in place, so a failed flush is logged, not reported as a failed
  // upload (a participant retrying would only store it twice).
  if (const int error = syncFolder(reservation.directory); error != 0) {
    logger_.error("could not flush folder %{public}s: %{public}s", reservation.directory.string(),
                  std::generic_category().message(error));
  }
  recordCommit(reservation.participant, bytes);
  logger_.notice("committed %{public}s (%{public}lld bytes) for %{public}s",
                 target.filename().string(), bytes, reservation.participant);
  return target;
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
  {
    std::lock_guard guard(lock_);
    reservedPaths_.erase(reservation.finalURL.string());
  }
  ::unlink(reservation.partialURL.c_str());
  logger_.notice("aborted %{public}s for %{public}s", reservation.finalURL.filename().string(),
                 reservation.participant);
}

std::optional<std::int64_t> UploadStore::freeSpace() const {
  struct statvfs info {};
  if (::statvfs(root_.c_str(), &info) != 0) return std::nullopt;
  const std::uint64_t unit = info.f_frsize == 0 ? 1 : info.f_frsize;
  const std::uint64_t blocks = info.f_bavail;
  if (blocks > static_cast<std::uint64_t>(INT64_MAX) / unit) return INT64_MAX;
  return static_cast<std::int64_t>(blocks * unit);
}

UploadStore::Stats UploadStore::stats() const {
  std::lock_guard guard(lock_);
  return stats_;
}

}  // namespace vantorel
