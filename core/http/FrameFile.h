// One stream part held in an anonymous in-memory file, for sending with sendfile.
//
// The part's header block with its Content-Length, the JPEG bytes and the stream trailer
// (MJPEGFramer::trailer) are written once, when the first viewer needs the frame, into a sealed
// memfd; each layout of the stream is one range of it (the JPEG and the trailer for browsers, the
// header block, the JPEG and "\r\n" for everyone else); every streaming connection then sends the
// part with sendfile, so the kernel hands the same pages to each socket and no viewer costs a copy
// in user space. The file is never written again, which is what makes sharing its pages with many
// sockets safe. Immutable once made; safe to share between threads.
#pragma once

#include <cstddef>
#include <memory>

#include "core/http/MJPEGFramer.h"
#include "core/support/Bytes.h"

namespace vantorel {

class FrameFile {
 public:
  // The part of `frame` as a file (followed by the stream trailer unless `withTrailer` is false:
  // an updates message body is sent as it is), or null when the system cannot make one (no
  // memfd, no memory); callers then send the frame buffer (and the trailer) themselves.
  [[nodiscard]] static std::shared_ptr<const FrameFile> make(const Frame& frame,
                                                             bool withTrailer = true);

  ~FrameFile();
  FrameFile(const FrameFile&) = delete;
  FrameFile& operator=(const FrameFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  // The whole file: for a stream part the part's header block, the JPEG and the trailer; for an
  // updates message its body alone.
  [[nodiscard]] std::size_t size() const { return headSize_ + jpegSize_ + trailerSize_; }

  // The bytes of the file that make the frame's part in `layout` (files with the trailer).
  struct Range {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  [[nodiscard]] Range range(MJPEGFramer::Layout layout) const;
  // The frame's own bytes: a stream part's JPEG alone (what a motion message of the updates
  // stream carries), or an updates body as it is.
  [[nodiscard]] Range frameBytes() const { return {headSize_, jpegSize_}; }

  // Makes at most one file per frame for a run of lookups: the file of the most recent frames
  // asked for is kept, so every viewer of one publication shares one file. Not thread-safe:
  // each of the server's send lanes has its own, used on its queue only (a file per lane also
  // keeps lanes on different CPUs from contending for the same pages).
  class Cache {
   public:
    // A cache of files with the stream trailer, or without it.
    explicit Cache(bool withTrailer = true) : withTrailer_(withTrailer) {}

    // The file of `frame` (made on first use), or null when it cannot be made.
    [[nodiscard]] std::shared_ptr<const FrameFile> fileFor(const Frame& frame);

   private:
    static constexpr std::size_t kKept = 2;
    struct Entry {
      Frame frame;  // held, so its address cannot be reused by a later frame while kept
      std::shared_ptr<const FrameFile> file;
    };
    const bool withTrailer_;
    Entry entries_[kKept];
    std::size_t next_ = 0;
  };

 private:
  FrameFile(int fd, std::size_t headSize, std::size_t jpegSize, std::size_t trailerSize)
      : fd_(fd), headSize_(headSize), jpegSize_(jpegSize), trailerSize_(trailerSize) {}

  const int fd_;
  const std::size_t headSize_;
  const std::size_t jpegSize_;
  const std::size_t trailerSize_;
};

}  // namespace vantorel
