/*
 * Writes a frame once into a sealed memfd, then tells senders which bytes of it to use. The cache
 * calls make on a miss and keeps the result in a small ring, so repeated lookups share one file.
 * The descriptor belongs to the FrameFile and closes with its last owner.
 */
#include "core/http/FrameFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/http/MJPEGFramer.h"

namespace vantorel {

namespace {

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, at, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

std::shared_ptr<const FrameFile> FrameFile::make(const Frame& frame, bool withTrailer) {
  if (!frame) return nullptr;
  const int fd = ::memfd_create("vantorel-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  const std::string head = withTrailer ? MJPEGFramer::partHead(frame->size()) : std::string();
  const std::size_t trailer = withTrailer ? MJPEGFramer::trailer.size() : 0;
  // Sealing comes last, since F_SEAL_WRITE makes later writes fail.
  if (!writeAll(fd, head.data(), head.size()) || !writeAll(fd, frame->data(), frame->size()) ||
      !writeAll(fd, MJPEGFramer::trailer.data(), trailer) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<const FrameFile>(new FrameFile(fd, head.size(), frame->size(), trailer));
}

FrameFile::Range FrameFile::range(MJPEGFramer::Layout layout) const {
  // With a 60-byte head, 1000-byte JPEG and 40-byte trailer, this gives {60, 1040}; the other
  // layout gives {0, 1062}.
  if (layout == MJPEGFramer::Layout::boundaryAhead) {
    return {headSize_, jpegSize_ + trailerSize_};
  }
  // The trailer begins with the "\r\n" that ends a whole part.
  return {0, headSize_ + jpegSize_ + 2};
}

FrameFile::~FrameFile() { ::close(fd_); }

std::shared_ptr<const FrameFile> FrameFile::Cache::fileFor(const Frame& frame) {
  for (const auto& entry : entries_) {
    if (entry.frame == frame) return entry.file;
  }
  Entry& slot = entries_[next_];
  next_ = (next_ + 1) % kKept;
  slot.frame = frame;
  // A failed make is stored as null, so that frame is not tried again until its slot is reused.
  slot.file = make(frame, withTrailer_);
  return slot.file;
}

}  // namespace vantorel
