// The upload half of a client connection: one PUT "/upload/<participant>/<file>" from the parsed
// head to exactly one outcome.
//
// The flow checks the names and the declared length, asks for admission on the server's shared
// admission queue (admission, name reservation and partial-file creation of all connections are
// serialised there, away from the network queue), then feeds the body into the upload's sink one
// chunk at a time: the next receive is asked for only when the previous chunk is on disk. It ends
// with the file committed and "201 Created" {"file": name} ("200 OK" with the earlier name when
// the participant already stored the same bytes under that name), with one JSON error reply, or,
// when the participant went away, with a silent clean-up. Every admitted upload gives back its
// admission, its reserved name and its partial file exactly once, however it ends.
//
// Ownership: the connection owns its flow; the flow holds the connection weakly (through Host)
// and stays alive on its own while an admission or a disk operation it started is pending, so a
// connection that goes away mid-admission still gets its resources given back.
//
// Thread-safety: call every member on the server queue. Work on the admission queue and on the
// sink's queue comes back to the server queue before touching any field.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/http/HTTPRequest.h"
#include "core/http/UploadHandler.h"
#include "core/support/Bytes.h"
#include "core/support/Logger.h"
#include "core/support/SerialQueue.h"
#include "core/uploads/UploadController.h"
#include "core/uploads/UploadSink.h"
#include "core/uploads/UploadStore.h"

namespace vantorel {

class UploadFlow : public std::enable_shared_from_this<UploadFlow> {
 public:
  // The most bytes asked for by one receive while uploading: the sink's buffer.
  static constexpr std::int64_t kMaxChunk = UploadSink::kBufferBytes;

  // What the flow needs of its connection. Called only on the server queue.
  class Host {
   public:
    virtual ~Host() = default;
    // True once the connection has been closed (by either side).
    virtual bool isClosed() const = 0;
    // Sends one complete response and closes the connection once the send has finished.
    virtual void sendAndClose(Bytes response) = 0;
    // Sends an interim response ("100 Continue") and keeps the connection open; a final
    // response sent meanwhile follows it.
    virtual void sendInterim(Bytes response) = 0;
    // Arms one read of 1 to kMaxChunk bytes; its data comes back through bodyReceived (read into
    // bodySpace()) or feedUpload.
    virtual void receiveNext() = 0;
    // Closes the connection without a reply (calls abandonUpload, which then does nothing).
    virtual void close() = 0;
    // The peer's address and port as text, for log lines.
    virtual std::string remoteEndpoint() const = 0;
    // The client whose uploads are counted together: its IPv4 address or its IPv6 /64
    // (ClientAddress::client).
    virtual std::string client() const = 0;
  };

  struct ActiveUpload {
    std::shared_ptr<UploadController> controller;
    std::shared_ptr<UploadStore> store;  // kept even if the controller's store is replaced
    UploadStore::Reservation reservation;
    std::shared_ptr<UploadSink> sink;
    std::int64_t declared = 0;
    std::int64_t received = 0;
    double startedAt = 0;                          // wall-clock seconds at admission
    std::string client;                            // the client the admission was counted for
    std::shared_ptr<UploadController::Slot> slot;  // its hold on the upload slot
    std::shared_ptr<ContentHasher> hasher;         // fed by the sink; read once on disk
  };

  struct Admitted {
    ActiveUpload upload;
    std::string label;
    std::string name;
  };
  struct Refused {
    Bytes response;  // the complete reply
  };
  // A refusal by its status and message, sent as the JSON error of the upload replies (the
  // resumable requests add their own header lines to it).
  struct Refusal {
    std::string status;   // "400 Bad Request"
    std::string message;  // the "error" member
  };
  using AdmissionOutcome = std::variant<Admitted, Refused>;

  // The rules every upload's names and length pass, whichever way it arrives.
  struct Names {
    std::string label;  // the participant label
    std::string name;   // the safe file name
  };
  // The names, or the refusal: 400 for a participant without letters or digits, 415 for a file
  // type not accepted, 400 for a file name without letters, digits or extension.
  static std::variant<Names, Refusal> checkNames(const std::string& participant,
                                                 const std::string& filename);
  // Whether the request asked for "100 Continue" before its body ("Expect: 100-continue").
  static bool expectsContinue(const HTTPRequest& request);
  // 400 "empty file" below 1 byte, 413 above `maxBytes`, else nothing.
  static std::optional<Refusal> checkLength(std::int64_t declared, std::int64_t maxBytes);

  // `uploads` may be null (uploads not set up: every PUT gets the plain 404). `queue` is the
  // server queue, `admissionQueue` the server's shared admission queue; the flow keeps their
  // executors, so they need not outlive it. `sinkOptions` overrides the sink's clock and check
  // interval (tests); its timeout and rate always come from the controller.
  UploadFlow(std::weak_ptr<Host> host, const SerialQueue& queue, const SerialQueue& admissionQueue,
             std::shared_ptr<UploadController> uploads, UploadSink::Options sinkOptions = {});

  UploadFlow(const UploadFlow&) = delete;
  UploadFlow& operator=(const UploadFlow&) = delete;

  // From the request handler for the upload route, with the two decoded path segments, the
  // parsed head and the body bytes that came with it. Replies at once to bad names and lengths
  // (checked in that order); otherwise queues the admission and sets isAdmitting(). A request
  // with "Expect: 100-continue" gets "HTTP/1.1 100 Continue" once admitted while body bytes are
  // still to come, and only the final reply when it is refused.
  void startUpload(const std::string& participant, const std::string& filename,
                   const HTTPRequest& request, Bytes initialBody);

  // Each received chunk while hasUpload(), with the peer's side as the read left it (possibly with
  // an empty chunk when it ended). A peer that finished sending before the whole body came gets
  // 400 "body shorter than Content-Length"; one whose connection failed is dropped without a
  // reply. Does nothing without an upload.
  void feedUpload(Bytes chunk, PeerState peer);

  // The body's zero-copy path while hasUpload(): receive into bodySpace() (the upload's sink
  // buffer, kMaxChunk bytes; hold `owner` until that receive has completed), then report the
  // count, like feedUpload with those bytes.
  [[nodiscard]] UploadSink::Space bodySpace() const;
  void bodyReceived(std::size_t count, PeerState peer);

  // From the connection's close(): drops the upload in progress, if any, without a reply: aborts
  // the sink (waits for the sink's queue), deletes the partial file, releases the admission.
  void abandonUpload();

  // The connection's receive loop does not read while this is true, and reports the end of the
  // stream seen meanwhile with markConnectionDoneDuringAdmission().
  bool isAdmitting() const { return admitting_; }
  void markConnectionDoneDuringAdmission(PeerState peer) { peerDuringAdmission_ = peer; }
  bool hasUpload() const { return upload_.has_value(); }

 private:
  AdmissionOutcome performAdmission(const std::shared_ptr<UploadController>& controller,
                                    const std::string& label, const std::string& name,
                                    std::int64_t declared,
                                    const std::string& client);  // on the admission queue
  void completeAdmission(AdmissionOutcome outcome, Bytes initialBody);
  // Counts `length` more body bytes and tells whether the body is now complete. Bytes past the
  // declared length are left out: `length` becomes the count that belongs to the body. An empty
  // chunk's continuation is queued here; a written chunk's comes with writeCompletion().
  bool take(std::int64_t& length, PeerState peer);
  UploadSink::Completion writeCompletion(bool complete, PeerState peer);
  void continueAfterChunk(std::optional<UploadSinkError> error, bool complete, PeerState peer);
  void finishUpload();
  void finishedWriting(std::optional<UploadSinkError> error);
  void failUpload(const std::string& status, const std::string& message);
  // A failed write or flush: 507 when the disk is full, else 500.
  void failWrite(const UploadSinkError& error);
  // A newcomer took this upload's slot: answers 503 busy (with Retry-After) and drops the partial.
  void giveWay();
  void reply(Bytes response);
  bool hostClosed() const;
  void onServerQueue(std::function<void(UploadFlow&)> work);

  // Constant after construction.
  const std::weak_ptr<Host> host_;
  const SerialQueue::Strand queue_;
  const SerialQueue::Strand admissionQueue_;
  const std::shared_ptr<UploadController> uploads_;
  const UploadSink::Options sinkOptions_;
  const Logger logger_{"upload"};

  // Touched only on the server queue.
  std::optional<ActiveUpload> upload_;
  bool admitting_ = false;
  PeerState peerDuringAdmission_ = PeerState::sending;
  bool expectsContinue_ = false;  // the request asked for "100 Continue" before its body
};

}  // namespace vantorel
