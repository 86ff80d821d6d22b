// What the HTTP server needs of the upload subsystem, injected from above.
//
// The coordinator hands the server an UploadService built by the upload side (UploadEndpoint in
// core/uploads/), or none while uploads are not set up; the server and its connections know no
// upload type beyond this interface and UploadHandler. With a service the upload page is served,
// "/upload/status" answers its document and a PUT to an upload address, or a request on the
// resumable uploads, gets a handler; without one all of these answer 404.
//
// Thread-safety: statusJSON() may be called from any thread; handlerFor() is called on the server
// queue.
#pragma once

#include <memory>
#include <string>

#include "core/http/UploadHandler.h"

namespace vantorel {

class ClientConnection;

class UploadService {
 public:
  virtual ~UploadService() = default;

  // The upload status document of "/upload/status": compact JSON.
  [[nodiscard]] virtual std::string statusJSON() const = 0;

  // The upload half of `connection` for its one PUT. The handler holds the connection weakly.
  [[nodiscard]] virtual std::unique_ptr<UploadHandler> handlerFor(
      const std::shared_ptr<ClientConnection>& connection) = 0;

  // The upload half of `connection` for one request on the resumable uploads ("/upload/files",
  // "/upload/files/<uploadID>"). Its startUpload takes the request with empty names: the handler
  // knows the id and reads the rest from the head.
  [[nodiscard]] virtual std::unique_ptr<UploadHandler> resumableHandlerFor(
      const std::shared_ptr<ClientConnection>& connection, const std::string& uploadID) = 0;
};

}  // namespace vantorel
