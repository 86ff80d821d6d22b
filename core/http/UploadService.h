// What the HTTP server needs of the upload subsystem, injected from above.
//
// The coordinator hands the server an UploadService built by the upload side (UploadEndpoint in
// core/uploads/), or none while uploads are not set up; the server and its connections know no
// upload type beyond this interface and UploadHandler. With a service the upload page is served,
// "/upload/status" answers its document and a PUT to an upload address gets a handler; without
// one all three answer 404.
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
};

}  // namespace vantorel
