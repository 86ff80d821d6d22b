// Sends one "/updates" viewer its messages, on one of the stream server's send lanes.
//
// The viewer's rules:
// - Its first message is a key; until a key reaches it, it takes nothing else. A key is taken
//   only by a viewer waiting for one, or by everyone when it says so (the screen's size changed).
// - Messages go out whole, in the order they were published, numbered 0, 1, 2, ... for this
//   viewer; a message dropped here is never numbered, so the viewer sees no gap.
// - What waits behind the message in flight is dropped when a newer message covers it: a key
//   replaces everything waiting, a motion frame everything after the last waiting key.
// - When more than about one key's worth of patches, motion and refines waits (the size of the
//   broadcaster's last key, at least kMinResyncBytes; a waiting key itself does not count), the
//   viewer has fallen behind: everything waiting is dropped and it waits for the next key, which
//   it asks the broadcaster for. A slow viewer therefore never
//   holds more than about a key and never slows the capture or the others down.
//
// Each message is its 12-byte header (with this viewer's number; a motion message's 16-byte
// rectangle header with it) sent from memory with MSG_MORE, then the shared part (the body, or the
// motion frame's JPEG) with sendfile from the lane's file of it (for motion the very file of that
// stream frame; the buffer when no file can be made), through this sender's own duplicate of the
// socket descriptor, as FrameSender does. The socket keeps at most kUnsentBytes unsent.
//
// Thread-safety: enqueue() and stop() may be called from any thread; everything else, and
// `onFailure`, runs on the lane's queue. Create with create().
#pragma once

#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/capture/UpdateBroadcaster.h"
#include "core/capture/UpdateMessage.h"
#include "core/http/FrameFile.h"
#include "core/http/FrameSender.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

class UpdateSender : public std::enable_shared_from_this<UpdateSender> {
 public:
  using Message = std::shared_ptr<const UpdateMessage>;

  static constexpr std::size_t kMinResyncBytes = 16 * 1024;
  // The most bytes the socket holds that have not yet gone out (TCP_NOTSENT_LOWAT): beyond it the
  // socket counts as full, so a viewer that falls behind shows here, in the waiting messages,
  // instead of as megabytes of stale patches in the kernel; what is in flight is not limited.
  static constexpr int kUnsentBytes = 128 * 1024;

  // A sender on `lane` for the connected socket `socket` (duplicated here). `updates` is asked
  // for keys. `onFailure` runs once, on the lane, when a send fails. Null when the descriptor
  // cannot be duplicated.
  [[nodiscard]] static std::shared_ptr<UpdateSender> create(
      std::shared_ptr<FrameSender::Lane> lane, int socket,
      std::shared_ptr<UpdateBroadcaster> updates, std::function<void()> onFailure);

  UpdateSender(const UpdateSender&) = delete;
  UpdateSender& operator=(const UpdateSender&) = delete;

  // Hands `message` to the lane, where take() applies the viewer's rules.
  void enqueue(Message message);

  // Drops what waits, ends a send in flight and closes the duplicate descriptor.
  void stop();

  // Seconds, at steady-clock time `now`, that the message in flight has not moved; 0 while
  // nothing is in flight. Callable from any thread.
  [[nodiscard]] double stillFor(double now) const;

  // On the lane: `message` arrives, with the lane's file of its body (null when none).
  void take(Message message, std::shared_ptr<const FrameFile> file);

 private:
  using Descriptor = asio::posix::basic_stream_descriptor<SerialQueue::Strand>;
  struct Waiting {
    Message message;
    std::shared_ptr<const FrameFile> file;
  };

  UpdateSender(std::shared_ptr<FrameSender::Lane> lane, int descriptor,
               std::shared_ptr<UpdateBroadcaster> updates, std::function<void()> onFailure);

  // The rest run on the lane's queue.
  void queueUp(Waiting waiting);
  void sendNext();
  // Writes the message in flight from `offset_` on, waiting for the socket when it is full.
  void write();
  void finished(int error);
  void noteProgress();
  void close();

  // Constant after construction.
  const std::shared_ptr<FrameSender::Lane> lane_;
  const std::shared_ptr<UpdateBroadcaster> updates_;
  const std::function<void()> onFailure_;

  // Steady-clock seconds when the message in flight last moved; negative while none is.
  std::atomic<double> movedAt_{-1.0};

  // Touched on the lane's queue only.
  Descriptor descriptor_;
  bool stopped_ = false;
  bool awaitingKey_ = true;
  std::uint32_t nextSequence_ = 0;
  std::deque<Waiting> waiting_;
  std::size_t waitingBytes_ = 0;  // of the waiting messages other than keys
  std::optional<Waiting> inFlight_;
  Bytes lead_;  // what of the message in flight goes from memory: its header, a motion body
  std::size_t offset_ = 0;  // bytes of the message in flight already sent, lead included
};

}  // namespace vantorel
