/*
 * Creates the upload service and, for each request, a handler that ties the connection to the
 * shared controller. Plain and resumable uploads get the same controller, so they compete for the
 * same slots and disk space. The resumable ones also share one registry.
 */
#include "core/uploads/UploadEndpoint.h"

#include "core/http/ClientConnection.h"
#include "core/uploads/TusFlow.h"
#include "core/uploads/UploadConnectionHandler.h"

namespace vantorel {

std::shared_ptr<UploadService> UploadEndpoint::make(std::shared_ptr<UploadController> controller,
                                                    UploadSink::Options sinkOptions,
                                                    TusUploads::Options resumableOptions) {
  if (!controller) return nullptr;
  return std::make_shared<UploadEndpoint>(std::move(controller), std::move(sinkOptions),
                                          std::move(resumableOptions));
}

UploadEndpoint::UploadEndpoint(std::shared_ptr<UploadController> controller,
                               UploadSink::Options sinkOptions,
                               TusUploads::Options resumableOptions)
    : controller_(std::move(controller)),
      sinkOptions_(std::move(sinkOptions)),
      resumableOptions_(std::move(resumableOptions)) {}

std::string UploadEndpoint::statusJSON() const { return controller_->snapshot().json(); }

std::unique_ptr<UploadHandler> UploadEndpoint::handlerFor(
    const std::shared_ptr<ClientConnection>& connection) {
  // The options are copied for each handler, which may then move from its copy.
  return std::make_unique<UploadConnectionHandler>(connection, controller_, sinkOptions_);
}

std::unique_ptr<UploadHandler> UploadEndpoint::resumableHandlerFor(
    const std::shared_ptr<ClientConnection>& connection, const std::string& uploadID) {
  // Made here because it needs a connection's queue. It is kept for later requests, which must
  // reach the same registry; no lock is needed as long as calls stay on the server queue.
  if (!resumable_) resumable_ = TusUploads::create(connection->queue(), resumableOptions_);
  return std::make_unique<TusConnectionHandler>(connection, controller_, resumable_, uploadID,
                                                sinkOptions_);
}

}  // namespace vantorel
