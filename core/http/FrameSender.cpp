/*
 * Carries frames from callers on any thread to one viewer's socket by way of a serial lane queue.
 * enqueue() puts a frame in the lane's inbox, drain() passes it to take() on the lane, and send()
 * writes it with sendfile, or with a gather write when it has no file. Both ways end in sent(),
 * which starts the waiting frame, writes the closing delimiter or reports a failure. The sender's
 * flags and waiting frame need no lock, because the code that touches them is posted to the lane
 * or completes on it.
 */
#include "core/http/FrameSender.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <utility>

#include "core/capture/UpdateMessage.h"
#include "core/http/MJPEGFramer.h"
#include "core/http/UpdateSender.h"

namespace vantorel {

FrameSender::Lane::Lane(std::string label) : queue_(std::move(label)) {}

// The call that finds the inbox empty posts a drain; later ones join its batch. If 60 viewers are
// handed a frame before the drain starts, that is 60 deliveries but one run of the queue.
void FrameSender::Lane::deliver(std::shared_ptr<FrameSender> sender, Frame frame) {
  bool first = false;
  {
    MutexLock guard(lock_);
    first = inbox_.empty();
    inbox_.push_back(Delivery{std::move(sender), std::move(frame)});
  }
  if (first) queue_.async([self = shared_from_this()] { self->drain(); });
}

void FrameSender::Lane::drain() {
  std::vector<Delivery> batch;
  {
    MutexLock guard(lock_);
    // Swapping under the lock that guards the push loses nothing: the next push finds the inbox
    // empty and posts a new run. The sends below then hold up no caller.
    batch.swap(inbox_);
  }
  // One publication reaches the lane's viewers as one run: one file lookup for all of them.
  Frame frame;
  std::shared_ptr<const FrameFile> file;
  for (Delivery& delivery : batch) {
    // Compares with the previous delivery alone, so frames A, A, B cost two lookups and A, B, A
    // three.
    if (delivery.frame != frame) {
      frame = delivery.frame;
      file = files_.fileFor(frame);
    }
    delivery.sender->take(std::move(delivery.frame), file);
  }
}

// Frames and updates have separate inboxes and runs, so order holds within each kind but not
// between the two.
void FrameSender::Lane::deliverUpdate(std::shared_ptr<UpdateSender> sender,
                                      std::shared_ptr<const UpdateMessage> message) {
  bool first = false;
  {
    MutexLock guard(lock_);
    first = updateInbox_.empty();
    updateInbox_.push_back(UpdateDelivery{std::move(sender), std::move(message)});
  }
  if (first) queue_.async([self = shared_from_this()] { self->drainUpdates(); });
}

void FrameSender::Lane::drainUpdates() {
  std::vector<UpdateDelivery> batch;
  {
    MutexLock guard(lock_);
    batch.swap(updateInbox_);
  }
  std::shared_ptr<const UpdateMessage> message;
  std::shared_ptr<const FrameFile> file;
  for (UpdateDelivery& delivery : batch) {
    if (delivery.message != message) {
      message = delivery.message;
      file = message->image ? files_.fileFor(message->image) : updateFiles_.fileFor(message->body);
    }
    delivery.sender->take(std::move(delivery.message), file);
  }
}

std::shared_ptr<FrameSender> FrameSender::create(std::shared_ptr<Lane> lane, int socket,
                                                 MJPEGFramer::Layout layout,
                                                 std::function<void()> onFailure) {
  // The duplicate shares the socket's file status flags, so the constructor's switch to
  // non-blocking mode reaches the caller's descriptor too.
  const int descriptor = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return nullptr;
  return std::shared_ptr<FrameSender>(
      new FrameSender(std::move(lane), descriptor, layout, std::move(onFailure)));
}

// `lane_` is declared before `descriptor_`, so it is set by the time the executor is read from it;
// the parameter `lane` has been moved from by then.
FrameSender::FrameSender(std::shared_ptr<Lane> lane, int descriptor, MJPEGFramer::Layout layout,
                         std::function<void()> onFailure)
    : lane_(std::move(lane)),
      layout_(layout),
      onFailure_(std::move(onFailure)),
      descriptor_(lane_->queue().executor(), descriptor) {
  std::error_code ignored;
  // In blocking mode a full socket would hold sendfile, and with it every other viewer on the
  // lane.
  descriptor_.non_blocking(true, ignored);
}

void FrameSender::enqueue(Frame frame) { lane_->deliver(shared_from_this(), std::move(frame)); }

void FrameSender::take(Frame frame, std::shared_ptr<const FrameFile> file) {
  if (stopped_ || finished_) return;
  // With frame 1 in flight, frames 2 and 3 leave just 3 waiting. Its file is not kept; sent()
  // looks it up again.
  if (sendInFlight_) {
    pendingFrame_ = std::move(frame);  // an older waiting frame is dropped
    return;
  }
  send(std::move(frame), std::move(file));
}

void FrameSender::stop() {
  lane_->queue().async([self = shared_from_this()] { self->close(); });
}

void FrameSender::finish(std::function<void()> done) {
  lane_->queue().async([self = shared_from_this(), done = std::move(done)]() mutable {
    // A second finish() while the first still waits also lands here, so its `done` runs before the
    // stream has ended.
    if (self->stopped_ || self->finished_) {
      if (done) done();
      return;
    }
    self->pendingFrame_ = nullptr;
    // `finished_` doubles as the "finishing" flag, and an empty function would read as false,
    // hence the no-op.
    self->finished_ = done ? std::move(done) : [] {};
    // A delimiter written now would land inside the part in flight; sent() writes it once that
    // part is out.
    if (!self->sendInFlight_) self->writeClosing();
  });
}

void FrameSender::writeClosing() {
  const std::string_view closing = MJPEGFramer::closing(layout_);
  // The last bytes of the stream: a full socket buffer (a viewer that stopped reading) only
  // loses them, it never holds up the end.
  [[maybe_unused]] const ssize_t sent = ::send(descriptor_.native_handle(), closing.data(),
                                               closing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close();
}

double FrameSender::stillFor(double now) const {
  const double movedAt = movedAt_.load(std::memory_order_relaxed);
  return movedAt < 0 ? 0.0 : std::max(0.0, now - movedAt);
}

void FrameSender::noteProgress() {
  movedAt_.store(
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
}

void FrameSender::close() {
  if (stopped_) return;
  // Completion handlers check this flag and return without calling sent(), so a send ended by
  // stop() does not run `onFailure_`.
  stopped_ = true;
  pendingFrame_ = nullptr;
  movedAt_.store(-1.0, std::memory_order_relaxed);
  std::error_code ignored;
  descriptor_.close(ignored);  // a wait in flight completes with operation_aborted
  if (finished_) {
    std::function<void()> done = std::move(finished_);
    finished_ = nullptr;
    done();
  }
}

void FrameSender::send(Frame frame, std::shared_ptr<const FrameFile> file) {
  // Set before writing starts, because sendPart() can complete at once and reach sent(), which
  // clears it, before this call returns.
  sendInFlight_ = true;
  noteProgress();
  if (file) {
    sendPart(std::move(file), 0);
  } else {
    writeFrame(std::move(frame));
  }
}

void FrameSender::sendPart(std::shared_ptr<const FrameFile> file, std::size_t offset) {
  std::error_code error;
  const FrameFile::Range range = file->range(layout_);
  while (offset < range.size) {
    // `offset` counts within the range: for a range at 100 of 5000 bytes with 2000 sent, the next
    // call reads 3000 bytes from 2100. Passing a position leaves the file's own offset alone, so
    // senders can share one descriptor.
    auto position = static_cast<off_t>(range.offset + offset);
    const ssize_t sent =
        ::sendfile(descriptor_.native_handle(), file->fd(), &position, range.size - offset);
    if (sent > 0) {
      offset += static_cast<std::size_t>(sent);
      noteProgress();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The handler holds `file`, keeping it open during the wait, and resumes at the same
      // `offset`.
      descriptor_.async_wait(Descriptor::wait_write, [self = shared_from_this(), file,
                                                      offset](const std::error_code& waited) {
        if (self->stopped_) return;
        if (waited) {
          self->sent(waited);
        } else {
          self->sendPart(file, offset);
        }
      });
      return;
    }
    // A return of 0 with bytes still due means the file ended early; errno is not set then, so
    // EPIPE is reported.
    error = std::error_code(sent < 0 ? errno : EPIPE, std::system_category());
    break;
  }
  sent(error);
}

void FrameSender::writeFrame(Frame frame) {
  // One gather write around the shared JPEG bytes, which are not copied: the static trailer
  // behind them, or the part's own header block before them and "\r\n" behind.
  auto head = std::make_shared<const std::string>(layout_ == MJPEGFramer::Layout::selfDelimited
                                                      ? MJPEGFramer::partHead(frame->size())
                                                      : std::string());
  const std::string_view tail = layout_ == MJPEGFramer::Layout::selfDelimited
                                    ? MJPEGFramer::trailer.substr(0, 2)
                                    : MJPEGFramer::trailer;
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(*head),
                                                  asio::buffer(frame->data(), frame->size()),
                                                  asio::buffer(tail.data(), tail.size())};
  std::weak_ptr<FrameSender> weak = weak_from_this();
  asio::async_write(
      descriptor_, buffers,
      [weak, moved = std::size_t{0}](const std::error_code& error,
                                     std::size_t transferred) mutable -> std::size_t {
        // Runs on the lane after each partial write: bytes leaving count as movement.
        if (auto self = weak.lock(); self && transferred > moved) self->noteProgress();
        // `transferred` is a running total. asio also asks once before the first write, with 0,
        // which is not movement.
        moved = transferred;
        return error ? 0 : asio::transfer_all()(error, transferred);
      },
      [self = shared_from_this(), frame, head](const std::error_code& error, std::size_t) {
        if (!self->stopped_) self->sent(error);
      });
}

void FrameSender::sent(const std::error_code& error) {
  sendInFlight_ = false;
  movedAt_.store(-1.0, std::memory_order_relaxed);
  if (error) {
    // Closing first means `onFailure_` sees a stopped sender; a pending finish() gets its `done`
    // before that.
    close();
    if (onFailure_) onFailure_();
    return;
  }
  if (finished_) {
    writeClosing();
    return;
  }
  if (pendingFrame_) {
    Frame next = std::move(pendingFrame_);
    pendingFrame_ = nullptr;
    std::shared_ptr<const FrameFile> file = lane_->fileFor(next);
    send(std::move(next), std::move(file));
  }
}

}  // namespace vantorel
