// The upload subsystem as the HTTP server sees it: the UploadService over one UploadController.
//
// The coordinator makes one per controller and hands it to the StreamServer (at construction and
// with setUploads); each upload PUT then gets an UploadConnectionHandler driving an UploadFlow with
// this controller, and each request on the resumable uploads a TusConnectionHandler driving a
// TusFlow over the endpoint's one TusUploads registry (made on the server queue by the first such
// request).
//
// Thread-safety: as UploadService (statusJSON from any thread, the handlers on the server queue).
#pragma once

#include <memory>

#include "core/http/UploadService.h"
#include "core/uploads/TusUploads.h"
#include "core/uploads/UploadController.h"
#include "core/uploads/UploadSink.h"

namespace vantorel {

class UploadEndpoint : public UploadService {
 public:
  // Null when `controller` is null (uploads not set up). `sinkOptions` only overrides the sinks'
  // clock and check interval (tests); timeouts and rates come from the controller.
  // `resumableOptions` sets the resumable uploads' expiry and clock (tests).
  static std::shared_ptr<UploadService> make(std::shared_ptr<UploadController> controller,
                                             UploadSink::Options sinkOptions = {},
                                             TusUploads::Options resumableOptions = {});

  UploadEndpoint(std::shared_ptr<UploadController> controller, UploadSink::Options sinkOptions,
                 TusUploads::Options resumableOptions);

  std::string statusJSON() const override;
  std::unique_ptr<UploadHandler> handlerFor(
      const std::shared_ptr<ClientConnection>& connection) override;
  std::unique_ptr<UploadHandler> resumableHandlerFor(
      const std::shared_ptr<ClientConnection>& connection, const std::string& uploadID) override;

 private:
  // Constant after construction.
  const std::shared_ptr<UploadController> controller_;
  const UploadSink::Options sinkOptions_;
  const TusUploads::Options resumableOptions_;
  std::shared_ptr<TusUploads> resumable_;  // on the server queue, once the first request came
};

}  // namespace vantorel
