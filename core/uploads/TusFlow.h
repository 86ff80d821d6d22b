// One request on the resumable uploads (tus 1.0 core, creation, termination, expiration) on one
// client connection, from the parsed head to exactly one answer.
//
//   OPTIONS  /upload/files[/<id>]  204: Tus-Version, Tus-Extension, Tus-Max-Size
//   POST     /upload/files         Upload-Length, Upload-Metadata (participant, filename) -> 201
//                                  with Location and Upload-Expires
//   HEAD     /upload/files/<id>    200: Upload-Offset (written and flushed), Upload-Length
//   PATCH    /upload/files/<id>    Upload-Offset and an application/offset+octet-stream body ->
//                                  204 with the new Upload-Offset; the PATCH that brings the
//                                  upload to its length commits it
//   DELETE   /upload/files/<id>    204, the partial file removed
//
// Every request but OPTIONS needs "Tus-Resumable: 1.0.0" (412 otherwise); every answer carries
// it. The rules of a one-shot PUT hold: names, extension and length are checked at creation
// (the same refusals), creation reserves the declared length against the free space (507), and
// a PATCH takes an upload slot while its body arrives (503 when none is free, 403 when uploads
// are closed), watched by the same stall timer; like a PUT's, its slot may be taken by a newcomer
// (UploadController), and it then ends with that 503. A PATCH whose connection drops, stalls or
// ends short, or that gives way, keeps every byte it wrote and its upload's space reservation:
// the bytes are flushed before the offset moves, so HEAD never reports a byte that could be
// lost. A request for an upload that a PATCH still holds (its client reconnected before the
// server saw the old connection go) ends that PATCH first. The completing PATCH answers 204 with
// "Vantorel-File: <stored name, percent-encoded>", or 200 {"file": name} with that header when
// the participant already stored the same bytes under that name (nothing stored again).
//
// Ownership and threads as UploadFlow: the connection owns the handler, the handler owns the
// flow, the flow holds the connection weakly through its Host; every member on the server queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/http/HTTPRequest.h"
#include "core/http/UploadHandler.h"
#include "core/support/Bytes.h"
#include "core/support/Logger.h"
#include "core/support/SerialQueue.h"
#include "core/uploads/FlowConnectionHandler.h"
#include "core/uploads/TusUploads.h"
#include "core/uploads/UploadController.h"
#include "core/uploads/UploadFlow.h"
#include "core/uploads/UploadSink.h"

namespace vantorel {

class ClientConnection;
class ConnectionHost;

class TusFlow : public std::enable_shared_from_this<TusFlow> {
 public:
  using Refused = UploadFlow::Refusal;

  // `uploadID` is the last piece of the address (empty for the collection). `controller` may be
  // null (uploads not set up: everything gets the plain 404).
  TusFlow(std::weak_ptr<UploadFlow::Host> host, const SerialQueue& queue,
          const SerialQueue& admissionQueue, std::shared_ptr<UploadController> controller,
          std::shared_ptr<TusUploads> uploads, std::string uploadID,
          UploadSink::Options sinkOptions = {});

  TusFlow(const TusFlow&) = delete;
  TusFlow& operator=(const TusFlow&) = delete;

  // As UploadFlow's: the request and the body bytes that came with its head.
  void start(const HTTPRequest& request, Bytes initialBody);
  void feedUpload(Bytes chunk, PeerState peer);
  [[nodiscard]] UploadSink::Space bodySpace() const;
  void bodyReceived(std::size_t count, PeerState peer);
  // The connection is closing: a PATCH in progress keeps what it flushed.
  void abandonUpload();
  bool isAdmitting() const { return admitting_; }
  void markConnectionDoneDuringAdmission(PeerState peer) { peerDuringAdmission_ = peer; }
  bool hasUpload() const { return upload_ && sink_; }

 private:
  using Upload = TusUploads::Upload;
  using Created = std::variant<std::shared_ptr<Upload>, Refused>;

  void create(const HTTPRequest& request);
  Created performCreation(const UploadFlow::Names& names, std::int64_t length,
                          const std::string& id);  // on the admission queue
  void completeCreation(Created outcome);
  void head();
  void terminate();
  void patch(const HTTPRequest& request, Bytes initialBody);
  std::variant<std::shared_ptr<UploadSink>, Refused> performPatchAdmission(
      const std::shared_ptr<UploadController::Slot>& slot, FileDescriptor file,
      const std::filesystem::path& partialURL, std::int64_t offset,
      std::shared_ptr<ContentHasher> hasher);  // on the admission queue
  void completePatchAdmission(std::variant<std::shared_ptr<UploadSink>, Refused> outcome,
                              Bytes initialBody);

  std::optional<bool> take(std::int64_t length, PeerState peer);
  UploadSink::Completion writeCompletion(bool complete, PeerState peer);
  void continueAfterChunk(std::optional<UploadSinkError> error, bool complete, PeerState peer);
  void finishBody();

  // How a PATCH ends: its body complete (answer the new offset, or commit), the client gone (no
  // answer), or refused with this answer. In every case what was written is flushed and counted.
  enum class Ending { complete, gone, refused };
  void endPatch(Ending ending, const Refused& refusal = {}, bool flushed = false);
  // Stops this flow's PATCH for another request on the same upload, then closes the connection.
  void interrupt();
  // A newcomer took this PATCH's slot: ends it with 503 busy (Retry-After), keeping its bytes.
  void giveWay();
  // The last byte is there: choose the name and commit (or find the earlier copy).
  void complete(const std::shared_ptr<Upload>& upload);

  [[nodiscard]] std::shared_ptr<Upload> knownUpload();
  void reply(Bytes response);
  void replyError(const Refused& refusal, std::vector<std::string> headers = {});
  void replyNoContent(std::vector<std::string> headers);
  [[nodiscard]] std::vector<std::string> stateHeaders(const Upload& upload) const;
  bool hostClosed() const;

  // Constant after construction.
  const std::weak_ptr<UploadFlow::Host> host_;
  const SerialQueue::Strand queue_;
  const SerialQueue::Strand admissionQueue_;
  const std::shared_ptr<UploadController> controller_;
  const std::shared_ptr<TusUploads> uploads_;
  const std::string uploadID_;
  const UploadSink::Options sinkOptions_;
  const Logger logger_{"upload"};

  // On the server queue.
  bool isHead_ = false;  // answers carry their head only
  bool admitting_ = false;
  PeerState peerDuringAdmission_ = PeerState::sending;
  bool expectsContinue_ = false;
  std::string client_;                            // the address the PATCH's slot is counted for
  std::shared_ptr<UploadController::Slot> slot_;  // the PATCH's hold on its slot
  std::shared_ptr<Upload> upload_;                // the upload this PATCH holds
  std::shared_ptr<UploadSink> sink_;
  std::int64_t declared_ = 0;  // this PATCH's Content-Length
  std::int64_t received_ = 0;
  bool finishing_ = false;  // the sink is flushing the complete body
  double startedAt_ = 0;
};

// The UploadHandler of a connection's request on the resumable uploads.
class TusConnectionHandler : public FlowConnectionHandler<TusFlow> {
 public:
  TusConnectionHandler(const std::shared_ptr<ClientConnection>& connection,
                       const std::shared_ptr<UploadController>& controller,
                       std::shared_ptr<TusUploads> uploads, const std::string& uploadID,
                       UploadSink::Options sinkOptions);
  ~TusConnectionHandler() override;

  // The names are not used: the id came with the handler, the rest is in the head.
  void startUpload(std::string participant, std::string filename, const HTTPRequest& request,
                   Bytes initialBody) override;
};

}  // namespace vantorel
