/*
 * Hands out reusable image buffers and takes them back from whichever thread drops them last. A
 * slot is made by the first acquire() that finds none free, travels inside a PixelBuffer, and
 * returns through that buffer's deleter. The slot lists and the shutdown flag are shared between
 * threads under lock_, while requests to the X server are made outside it. Slots stay in slots_
 * until the pool is destroyed, so shutdown() ends the server's access without unmapping memory a
 * buffer may still show.
 */
#include "platform/linux/x11/X11ShmPool.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <new>

namespace vantorel {

std::shared_ptr<X11ShmPool> X11ShmPool::make(int width, int height, int capacity, bool shared) {
  return std::shared_ptr<X11ShmPool>(new X11ShmPool(width, height, capacity, shared));
}

X11ShmPool::X11ShmPool(int width, int height, int capacity, bool shared)
    : width_(width), height_(height), capacity_(capacity), shared_(shared) {}

// No wrapped buffer can be alive here, since each holds a reference to the pool. Nothing is sent
// to the server, as this may run on any thread.
X11ShmPool::~X11ShmPool() {
  for (auto& slot : slots_) freeSlot(*slot);
}

// Also used on half-made slots, so each part is checked before it is released.
void X11ShmPool::freeSlot(Slot& slot) {
  if (slot.image != nullptr) {
    // The image's data is the segment, which is not Xlib's to free.
    slot.image->data = nullptr;
    XFree(slot.image);
    slot.image = nullptr;
  }
  if (slot.segment.shmaddr != nullptr && slot.segment.shmaddr != reinterpret_cast<char*>(-1)) {
    shmdt(slot.segment.shmaddr);
    slot.segment.shmaddr = nullptr;
  }
  slot.heap.reset();
  slot.data = nullptr;
}

std::unique_ptr<X11ShmPool::Slot> X11ShmPool::makeSlot(X11Connection& connection) {
  auto slot = std::make_unique<Slot>();
  if (!shared_) {
    slot->bytesPerRow = static_cast<std::size_t>(width_) * 4;
    // The trailing parentheses zero the memory, and nothrow turns exhaustion into a null slot
    // rather than an exception.
    slot->heap.reset(new (std::nothrow)
                         std::uint8_t[slot->bytesPerRow * static_cast<std::size_t>(height_)]());
    if (!slot->heap) return nullptr;
    slot->data = slot->heap.get();
    return slot;
  }
  Display* display = connection.display();
  XImage* image = XShmCreateImage(display, connection.visual(), connection.depth(), ZPixmap,
                                  nullptr, &slot->segment, width_, height_);
  // Buffers are handed out as 4-byte BGRA pixels, so an image of another pixel size is of no use.
  // The segment does not exist yet, so only the image is freed.
  if (image == nullptr || image->bits_per_pixel != 32) {
    if (image != nullptr) XFree(image);
    return nullptr;
  }
  slot->image = image;
  const std::size_t size =
      static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height_);
  slot->segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (slot->segment.shmid < 0) {
    freeSlot(*slot);
    return nullptr;
  }
  slot->segment.shmaddr = static_cast<char*>(shmat(slot->segment.shmid, nullptr, 0));
  if (slot->segment.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(slot->segment.shmid, IPC_RMID, nullptr);
    slot->segment.shmaddr = nullptr;
    freeSlot(*slot);
    return nullptr;
  }
  slot->segment.readOnly = False;
  image->data = slot->segment.shmaddr;
  // XShmAttach only queues a request; a server that cannot reach the segment, such as a remote
  // one, answers with an X error later, which the trap collects.
  connection.beginTrap();
  XShmAttach(display, &slot->segment);
  const bool failed = connection.endTrap(true).has_value();
  // Marked for removal now, so the segment disappears with its last attachment, even after a
  // crash.
  shmctl(slot->segment.shmid, IPC_RMID, nullptr);
  if (failed) {
    freeSlot(*slot);
    return nullptr;
  }
  slot->attached = true;
  slot->data = reinterpret_cast<std::uint8_t*>(slot->segment.shmaddr);
  slot->bytesPerRow = static_cast<std::size_t>(image->bytes_per_line);
  return slot;
}

X11ShmPool::Slot* X11ShmPool::acquire(X11Connection& connection) {
  {
    MutexLock lock(lock_);
    if (isShutDown_ || width_ < 1 || height_ < 1 || capacity_ < 1) return nullptr;
    if (!free_.empty()) {
      Slot* slot = free_.back();
      free_.pop_back();
      return slot;
    }
    // slots_ counts the slots in use as well as the free ones, so this bounds all the memory the
    // pool can hold.
    if (static_cast<int>(slots_.size()) >= capacity_) return nullptr;
  }
  // Made outside the lock; only the owning queue acquires, so no other slot is made meanwhile.
  std::unique_ptr<Slot> made = connection.isAlive() ? makeSlot(connection) : nullptr;
  if (!made) return nullptr;
  MutexLock lock(lock_);
  Slot* slot = made.get();
  slots_.push_back(std::move(made));
  return slot;
}

void X11ShmPool::giveBack(Slot* slot) {
  MutexLock lock(lock_);
  free_.push_back(slot);
}

std::shared_ptr<PixelBuffer> X11ShmPool::wrap(Slot* slot) {
  // The deleter's reference keeps the pool, and with it the slot's memory, alive until the buffer
  // is released, even if the stream has dropped the pool by then.
  auto self = shared_from_this();
  std::shared_ptr<void> keepAlive(
      slot, [self](void* released) { self->giveBack(static_cast<Slot*>(released)); });
  return PixelBuffer::wrap(slot->data, width_, height_, slot->bytesPerRow, PixelBuffer::kFormatBGRA,
                           std::move(keepAlive));
}

void X11ShmPool::shutdown(X11Connection& connection) {
  std::vector<Slot*> attached;
  {
    MutexLock lock(lock_);
    if (isShutDown_) return;
    isShutDown_ = true;
    for (auto& slot : slots_) {
      // The attached flags are cleared under the lock and the detaching is done after it, so a
      // thread giving a slot back does not wait for the server.
      if (slot->attached) attached.push_back(slot.get());
      slot->attached = false;
    }
  }
  if (!connection.isAlive()) return;
  connection.beginTrap();
  for (Slot* slot : attached) XShmDetach(connection.display(), &slot->segment);
  (void)connection.endTrap(true);
}

}  // namespace vantorel
