// The seam between a client connection and the upload flow.
//
// When a PUT reaches an upload address ("/upload/<participant>/<filename>") and the connection
// has an upload controller, the connection asks its `UploadHandlerFactory` for one handler, hands
// it the decoded names, the parsed head and the body bytes that arrived with the head, and from
// then on feeds it the body as it arrives. The handler answers the client itself
// (ClientConnection::sendAndClose) and asks for more body bytes itself
// (ClientConnection::receive), so the network's flow control paces a sender to the disk.
//
// The upload flow (core/uploads/) implements this interface. Every member is called on the
// server queue only, the queue the connection lives on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/http/HTTPRequest.h"
#include "core/support/Bytes.h"

namespace vantorel {

class ClientConnection;
class UploadController;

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

  // One chunk read from the client while hasUpload() holds. `connectionDone` is true when the
  // client has finished sending or the read failed; the chunk is then empty when the connection
  // ended without data.
  virtual void feedUpload(Bytes chunk, bool connectionDone) = 0;

  // Where the connection receives the body while hasUpload() holds: room in the upload's own
  // buffer (never empty), so the bytes reach the disk without a copy in between. `owner` keeps
  // that memory; the connection holds it until the receive has completed.
  struct BodySpace {
    std::span<std::uint8_t> bytes;
    std::shared_ptr<void> owner;
  };
  [[nodiscard]] virtual BodySpace bodySpace() = 0;
  // `count` bytes were received into the last bodySpace(); otherwise as feedUpload.
  virtual void bodyReceived(std::size_t count, bool connectionDone) = 0;

  // The connection is closing (ClientConnection::close()): give back whatever the upload holds.
  // Does nothing when no upload is active.
  virtual void abandonUpload() = 0;

  // True while an admission decision is running away from the server queue.
  [[nodiscard]] virtual bool isAdmitting() const = 0;
  // Tells the handler that the client finished sending (or the connection failed) while the
  // admission was running.
  virtual void noteConnectionDoneDuringAdmission() = 0;
  // True while an admitted upload is receiving its body.
  [[nodiscard]] virtual bool hasUpload() const = 0;
};

// Makes the handler of one connection. `connection` is the connection the handler serves (hold it
// weakly); `controller` is the connection's upload controller, never null here.
using UploadHandlerFactory = std::function<std::unique_ptr<UploadHandler>(
    const std::shared_ptr<ClientConnection>& connection,
    const std::shared_ptr<UploadController>& controller)>;

}  // namespace vantorel
