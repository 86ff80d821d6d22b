// Sends one streaming viewer's frames, on one of the stream server's send lanes.
//
// Handing a 150 KB frame to one viewer costs tens of microseconds (most of it the kernel's), so
// one queue that sends to every viewer in turn reaches the last of 256 viewers milliseconds after
// the first. The server therefore spreads its viewers over a few send lanes: serial queues that
// only send frames, each with its own frame files. A connection that starts streaming makes one
// sender on its lane, and the broadcaster's sink hands every frame straight to it; everything
// else about the connection stays on the server queue.
//
// The viewer's rule: at most one part is being sent and at most one waits behind it; a newer
// frame replaces the waiting one, so a slow viewer drops intermediate frames, always gets the
// newest next, and never slows the others down.
//
// A sender writes through its own duplicate of the connection's socket descriptor, so the
// connection closing its socket on the server queue can never make a send reach a reused
// descriptor number; the socket is released once both are closed (stop()).
//
// Thread-safety: enqueue() and stop() may be called from any thread; the sending and `onFailure`
// run on the lane's queue. Create with create(); it keeps itself alive while a send is pending.
#pragma once

#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/http/FrameFile.h"
#include "core/http/MJPEGFramer.h"
#include "core/support/Bytes.h"
#include "core/support/Mutex.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

class UpdateSender;
struct UpdateMessage;

class FrameSender : public std::enable_shared_from_this<FrameSender> {
 public:
  // One send lane: a serial queue, the frames handed to its senders and the files of those
  // frames. A frame handed to many senders of one lane at once costs one run of the lane's queue
  // and one file, not one per viewer. Shared by the server and the senders on it (create it with
  // std::make_shared); deliver() and deliverUpdate() may be called from any thread: `lock_`
  // guards the two inboxes they fill, the rest is the lane queue's own.
  class Lane : public std::enable_shared_from_this<Lane> {
   public:
    explicit Lane(std::string label);
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    const SerialQueue& queue() const { return queue_; }

    // Hands `frame` to `sender` on the lane's queue, in the order of the calls.
    void deliver(std::shared_ptr<FrameSender> sender, Frame frame) VANTOREL_EXCLUDES(lock_);

    // The lane's file of `frame`, or null when none can be made. On the lane's queue only.
    [[nodiscard]] std::shared_ptr<const FrameFile> fileFor(const Frame& frame) {
      return files_.fileFor(frame);
    }

    // The same for the updates stream: hands `message` to `sender` in the order of the calls,
    // with one file of its shared part for all the lane's viewers. A motion message's file is
    // the lane's file of that stream frame, the one its stream viewers are sent.
    void deliverUpdate(std::shared_ptr<UpdateSender> sender,
                       std::shared_ptr<const UpdateMessage> message) VANTOREL_EXCLUDES(lock_);

   private:
    struct Delivery {
      std::shared_ptr<FrameSender> sender;
      Frame frame;
    };
    struct UpdateDelivery {
      std::shared_ptr<UpdateSender> sender;
      std::shared_ptr<const UpdateMessage> message;
    };
    void drain() VANTOREL_EXCLUDES(lock_);         // on queue_
    void drainUpdates() VANTOREL_EXCLUDES(lock_);  // on queue_

    // Constant after construction.
    const SerialQueue queue_;

    // Touched on queue_ only.
    FrameFile::Cache files_;
    FrameFile::Cache updateFiles_{false};

    Mutex lock_;
    // A run of drain() (drainUpdates()) is queued while it is not empty.
    std::vector<Delivery> inbox_ VANTOREL_GUARDED_BY(lock_);
    std::vector<UpdateDelivery> updateInbox_ VANTOREL_GUARDED_BY(lock_);
  };

  // A sender on `lane` for the connected socket `socket` (duplicated here; the caller keeps its
  // own), laying frames out as `layout`. `onFailure` runs once, on the lane, when a send fails;
  // the sender has stopped then. Null when the descriptor cannot be duplicated.
  [[nodiscard]] static std::shared_ptr<FrameSender> create(std::shared_ptr<Lane> lane, int socket,
                                                           MJPEGFramer::Layout layout,
                                                           std::function<void()> onFailure);

  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Sends `frame` as one part (in the sender's layout) when nothing is in flight, else keeps it
  // as the waiting frame in place of an older one. Ignored once stopped or finishing.
  void enqueue(Frame frame);

  // Ends the stream: drops the waiting frame, lets the part in flight finish, sends the closing
  // delimiter (as far as the socket takes it at once) and stops as stop() does; `done` then runs
  // on the lane. A sender that has already stopped runs `done` at once.
  void finish(std::function<void()> done);

  // Drops the waiting frame, ends a send in flight and closes the duplicate descriptor. Frames
  // enqueued afterwards are dropped.
  void stop();

  // Seconds, at steady-clock time `now`, that the part in flight has not moved (no byte of it
  // left since it began or since the last bytes did); 0 while nothing is in flight. For the
  // connection's stalled-viewer rule; callable from any thread.
  [[nodiscard]] double stillFor(double now) const;

 private:
  using Descriptor = asio::posix::basic_stream_descriptor<SerialQueue::Strand>;

  FrameSender(std::shared_ptr<Lane> lane, int descriptor, MJPEGFramer::Layout layout,
              std::function<void()> onFailure);

  // The rest run on the lane's queue. `file` is the frame's file, or null when none can be made.
  void take(Frame frame, std::shared_ptr<const FrameFile> file);
  void send(Frame frame, std::shared_ptr<const FrameFile> file);
  // Sends the part from `file` from `offset` on, waiting for the socket when it is full.
  void sendPart(std::shared_ptr<const FrameFile> file, std::size_t offset);
  // Without a frame file: one gather write of the shared frame buffer and what the layout puts
  // around it.
  void writeFrame(Frame frame);
  // The closing delimiter, then the stop; runs `finished_`.
  void writeClosing();
  // The part in flight moved (it began, or bytes of it left).
  void noteProgress();
  // A part has gone out, or failed: the waiting frame goes next.
  void sent(const std::error_code& error);
  void close();

  // Constant after construction.
  const std::shared_ptr<Lane> lane_;
  const MJPEGFramer::Layout layout_;
  const std::function<void()> onFailure_;

  // Steady-clock seconds when the part in flight last moved; negative while none is in flight.
  // Atomic: written on the lane, read by the connection's viewer check on the server queue.
  std::atomic<double> movedAt_{-1.0};

  // Touched on the lane's queue only.
  Descriptor descriptor_;
  bool stopped_ = false;
  bool sendInFlight_ = false;
  Frame pendingFrame_;
  std::function<void()> finished_;  // set by finish(): the stream ends after the part in flight
};

}  // namespace vantorel
