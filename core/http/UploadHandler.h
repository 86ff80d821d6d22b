// The seam between a client connection and the upload flow.
//
// When a PUT reaches an upload address ("/upload/<participant>/<filename>"), or a request reaches
// the resumable uploads ("/upload/files[/<id>]"), and the connection has an UploadService, the
// connection asks it for one handler, hands it the decoded names (empty for the resumable
// uploads), the parsed head and the body bytes that arrived with the head, and from then on feeds
// it the body as it arrives. The handler answers the client itself (ClientConnection::sendAndClose,
// and ClientConnection::sendInterim for "100 Continue") and asks for more body bytes itself
// (ClientConnection::receive), so the network's flow control paces a sender to the disk.
//
// The upload subsystem (core/uploads/) implements this interface; nothing here knows its types.
// Every member is called on the server queue only, the queue the connection lives on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/http/HTTPRequest.h"
#include "core/support/Bytes.h"

namespace vantorel {

// The client's side of the connection after a read.
enum class PeerState {
  sending,          // still open
  finishedSending,  // the client half-closed: it sends nothing more but still reads
  failed,           // the read failed (reset, or any other error): the client is gone
};

class UploadHandler {
 public:
  virtual ~UploadHandler() = default;

  // Takes the request over. `initialBody` holds the bytes read together with the head (possibly
  // empty). Called once, right after routing; the handler validates, asks for admission and
  // answers. When it returns, the connection reads no more until the handler asks (receive()),
  // unless neither isAdmitting() nor hasUpload() holds, in which case the connection keeps
  // reading and discarding until the handler's reply has been sent.
  virtual void startUpload(std::string participant, std::string filename,
                           const HTTPRequest& request, Bytes initialBody) = 0;

  // One chunk read from the client while hasUpload() holds, with the client's side as the read
  // left it; the chunk is empty when the connection ended without data.
  virtual void feedUpload(Bytes chunk, PeerState peer) = 0;

  // Where the connection receives the body while hasUpload() holds: room in the upload's own
  // buffer (never empty), so the bytes reach the disk without a copy in between. `owner` keeps
  // that memory; the connection holds it until the receive has completed.
  struct BodySpace {
    std::span<std::uint8_t> bytes;
    std::shared_ptr<void> owner;
  };
  [[nodiscard]] virtual BodySpace bodySpace() = 0;
  // `count` bytes were received into the last bodySpace(); otherwise as feedUpload.
  virtual void bodyReceived(std::size_t count, PeerState peer) = 0;

  // The connection is closing (ClientConnection::close()): give back whatever the upload holds.
  // Does nothing when no upload is active.
  virtual void abandonUpload() = 0;

  // True while an admission decision is running away from the server queue.
  [[nodiscard]] virtual bool isAdmitting() const = 0;
  // Tells the handler that the client finished sending (or the connection failed) while the
  // admission was running.
  virtual void noteConnectionDoneDuringAdmission(PeerState peer) = 0;
  // True while an admitted upload is receiving its body.
  [[nodiscard]] virtual bool hasUpload() const = 0;
};

}  // namespace vantorel
