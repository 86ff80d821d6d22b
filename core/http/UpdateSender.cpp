/*
 * Sends a stream of update messages to one viewer over a non-blocking socket, dropping what a slow
 * viewer no longer needs. Messages come through the lane to take(), which filters them; queueUp()
 * stores them and starts sending when idle. One message is in flight at a time: write() pushes it
 * out, waits for writability when the socket is full, and finished() moves on to the next. A
 * viewer too far behind loses its backlog and skips everything until a new key arrives.
 */
#include "core/http/UpdateSender.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace vantorel {

namespace {

// What a waiting message adds to how far behind its viewer is: a key puts it level again, so only
// what waits besides keys counts.
std::size_t behindBytes(const UpdateMessage& message) {
  return message.kind == UpdateMessage::Kind::key ? 0 : message.size();
}

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<UpdateSender> UpdateSender::create(std::shared_ptr<FrameSender::Lane> lane,
                                                   int socket,
                                                   std::shared_ptr<UpdateBroadcaster> updates,
                                                   std::function<void()> onFailure) {
  // A duplicate lets this object close its descriptor without closing the caller's. Both refer to
  // the same socket, so the options and the non-blocking mode set here hold for the original too.
  const int descriptor = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return nullptr;
  // The socket reports itself writable only while its unsent data is below this mark. The backlog
  // therefore stays in waiting_, where it can still be dropped, not in the kernel.
  const int unsent = kUnsentBytes;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  return std::shared_ptr<UpdateSender>(
      new UpdateSender(std::move(lane), descriptor, std::move(updates), std::move(onFailure)));
}

UpdateSender::UpdateSender(std::shared_ptr<FrameSender::Lane> lane, int descriptor,
                           std::shared_ptr<UpdateBroadcaster> updates,
                           std::function<void()> onFailure)
    : lane_(std::move(lane)),
      updates_(std::move(updates)),
      onFailure_(std::move(onFailure)),
      descriptor_(lane_->queue().executor(), descriptor) {
  std::error_code ignored;
  descriptor_.non_blocking(true, ignored);
}

void UpdateSender::enqueue(Message message) {
  lane_->deliverUpdate(shared_from_this(), std::move(message));
}

void UpdateSender::stop() {
  lane_->queue().async([self = shared_from_this()] { self->close(); });
}

double UpdateSender::stillFor(double now) const {
  const double movedAt = movedAt_.load(std::memory_order_relaxed);
  // A negative time means nothing is in flight, so an idle viewer never looks stalled. The lower
  // bound covers a `now` read just before the latest progress.
  return movedAt < 0 ? 0.0 : std::max(0.0, now - movedAt);
}

void UpdateSender::noteProgress() { movedAt_.store(steadyNow(), std::memory_order_relaxed); }

void UpdateSender::take(Message message, std::shared_ptr<const FrameFile> file) {
  if (stopped_ || !message) return;
  const bool key = message->kind == UpdateMessage::Kind::key;
  if (key) {
    // A viewer that is up to date skips a key unless it is meant for all.
    if (!awaitingKey_ && !message->forAll) return;
    awaitingKey_ = false;
    // The key replaces everything still waiting; the message in flight is left to finish, since
    // part of it may be out already.
    waiting_.clear();
    waitingBytes_ = 0;
  } else if (awaitingKey_) {
    return;
  } else if (message->kind == UpdateMessage::Kind::motion) {
    // A motion message displaces waiting messages back to the last key: key, A, B becomes key,
    // motion.
    while (!waiting_.empty() && waiting_.back().message->kind != UpdateMessage::Kind::key) {
      waitingBytes_ -= behindBytes(*waiting_.back().message);
      waiting_.pop_back();
    }
  }
  queueUp(Waiting{std::move(message), std::move(file)});
}

void UpdateSender::queueUp(Waiting waiting) {
  waitingBytes_ += behindBytes(*waiting.message);
  waiting_.push_back(std::move(waiting));
  const std::size_t limit = std::max(updates_->keyBytes(), kMinResyncBytes);
  // With a limit of 300,000, 250,000 bytes waiting and 60,000 more make 310,000, and the backlog
  // is dropped. An idle sender skips this test, so a single large message still goes out.
  if (inFlight_ && waitingBytes_ > limit) {
    // Fallen behind: start over from the next key.
    waiting_.clear();
    waitingBytes_ = 0;
    awaitingKey_ = true;
    updates_->requestKey();
    return;
  }
  if (!inFlight_) sendNext();
}

void UpdateSender::sendNext() {
  if (waiting_.empty()) return;
  inFlight_ = std::move(waiting_.front());
  waiting_.pop_front();
  waitingBytes_ -= behindBytes(*inFlight_->message);
  const UpdateMessage& message = *inFlight_->message;
  // Numbers are given at sending, so messages dropped while waiting leave no gap in the sequence.
  const auto header = message.header(nextSequence_++);
  lead_.assign(header.begin(), header.end());
  if (message.image) lead_.insert(lead_.end(), message.body->begin(), message.body->end());
  offset_ = 0;
  noteProgress();
  write();
}

void UpdateSender::write() {
  const Bytes& shared = *inFlight_->message->shared();
  const std::size_t total = lead_.size() + shared.size();
  const int fd = descriptor_.native_handle();
  while (offset_ < total) {
    ssize_t sent = 0;
    // offset_ runs across both parts. With 40 lead bytes and 1,000 shared ones, offset 240 means
    // 200 shared bytes are sent and 800 remain. MSG_MORE lets the kernel join the lead with what
    // follows.
    if (offset_ < lead_.size()) {
      sent = ::send(fd, lead_.data() + offset_, lead_.size() - offset_, MSG_NOSIGNAL | MSG_MORE);
    } else if (inFlight_->file) {
      // Passing a position leaves the file's own offset alone, so senders sharing the descriptor
      // do not disturb each other.
      auto position =
          static_cast<off_t>(inFlight_->file->frameBytes().offset + (offset_ - lead_.size()));
      sent = ::sendfile(fd, inFlight_->file->fd(), &position, total - offset_);
    } else {
      sent = ::send(fd, shared.data() + (offset_ - lead_.size()), total - offset_, MSG_NOSIGNAL);
    }
    if (sent > 0) {
      offset_ += static_cast<std::size_t>(sent);
      noteProgress();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      descriptor_.async_wait(Descriptor::wait_write,
                             [self = shared_from_this()](const std::error_code& waited) {
                               // close() has emptied inFlight_, which write() would dereference.
                               if (self->stopped_) return;
                               if (waited) {
                                 self->finished(waited.value());
                               } else {
                                 self->write();
                               }
                             });
      return;
    }
    // Zero bytes sent means no progress is possible, for instance at the end of the file, so it
    // counts as a broken connection.
    finished(sent < 0 ? errno : EPIPE);
    return;
  }
  finished(0);
}

void UpdateSender::finished(int error) {
  movedAt_.store(-1.0, std::memory_order_relaxed);
  if (error != 0) {
    // Closed before the callback, so the owner finds the sender already stopped. A plain stop()
    // does not call onFailure_.
    close();
    if (onFailure_) onFailure_();
    return;
  }
  updates_->countSent(inFlight_->message->size());
  inFlight_.reset();
  sendNext();
}

void UpdateSender::close() {
  // Both stop() and a failed send lead here, in either order; the second call does nothing.
  if (stopped_) return;
  stopped_ = true;
  waiting_.clear();
  waitingBytes_ = 0;
  inFlight_.reset();
  movedAt_.store(-1.0, std::memory_order_relaxed);
  std::error_code ignored;
  descriptor_.close(ignored);
}

}  // namespace vantorel
