// A pool of same-sized image buffers for one capture stream: X shared-memory segments that the
// server writes grabs into, or plain heap memory (no MIT-SHM, or frames that are scaled after
// the grab).
//
// A slot taken with acquire() is handed out as a PixelBuffer; when the last owner of that buffer
// lets go (on any thread), the slot goes back to the pool, or is freed when the pool has been
// shut down. At most `capacity` slots exist, so a receiver that holds on to buffers throttles
// the grabs. acquire() and shutdown() talk to the server: call them on the connection's queue.
// Giving a slot back is thread-safe.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/capture/PixelBuffer.h"
#include "core/support/Mutex.h"
#include "platform/linux/x11/X11Connection.h"

namespace vantorel {

class X11ShmPool : public std::enable_shared_from_this<X11ShmPool> {
 public:
  // One buffer's memory.
  struct Slot {
    std::uint8_t* data = nullptr;
    std::size_t bytesPerRow = 0;
    // Shared-memory slots only: the image the server fills, and its segment.
    XImage* image = nullptr;
    XShmSegmentInfo segment{};
    bool attached = false;  // the server has the segment attached
    std::unique_ptr<std::uint8_t[]> heap;
  };

  // `shared`: segments the server can write into; else heap memory. A size below 1 pixel or a
  // capacity below 1 gives a pool that never hands anything out.
  static std::shared_ptr<X11ShmPool> make(int width, int height, int capacity, bool shared);
  ~X11ShmPool();

  int width() const { return width_; }
  int height() const { return height_; }
  bool isShared() const { return shared_; }

  // A free slot (made on first use), or null when `capacity` slots are out, when the memory
  // or the server's attach failed, or after shutdown. Owning queue only.
  Slot* acquire(X11Connection& connection);
  // Gives an acquired slot back unused. Any thread.
  void giveBack(Slot* slot);
  // The acquired slot as a buffer of width() x height(); the slot comes back when the buffer
  // is released. Any thread.
  std::shared_ptr<PixelBuffer> wrap(Slot* slot);

  // Detaches every segment from the server (the memory of buffers still alive stays valid) and
  // stops handing out slots. Owning queue only; safe on a dead connection; idempotent.
  void shutdown(X11Connection& connection);

 private:
  X11ShmPool(int width, int height, int capacity, bool shared);
  std::unique_ptr<Slot> makeSlot(X11Connection& connection);
  static void freeSlot(Slot& slot);

  // Constant after construction.
  const int width_;
  const int height_;
  const int capacity_;
  const bool shared_;

  mutable Mutex lock_;
  std::vector<std::unique_ptr<Slot>> slots_ VANTOREL_GUARDED_BY(lock_);  // every slot made
  std::vector<Slot*> free_ VANTOREL_GUARDED_BY(lock_);
  bool isShutDown_ VANTOREL_GUARDED_BY(lock_) = false;
};

}  // namespace vantorel
