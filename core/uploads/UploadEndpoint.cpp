#include "core/uploads/UploadEndpoint.h"

#include "core/uploads/UploadConnectionHandler.h"

namespace vantorel {

std::shared_ptr<UploadService> UploadEndpoint::make(std::shared_ptr<UploadController> controller,
                                                    UploadSink::Options sinkOptions) {
  if (!controller) return nullptr;
  return std::make_shared<UploadEndpoint>(std::move(controller), std::move(sinkOptions));
}

UploadEndpoint::UploadEndpoint(std::shared_ptr<UploadController> controller,
                               UploadSink::Options sinkOptions)
    : controller_(std::move(controller)), sinkOptions_(std::move(sinkOptions)) {}

std::string UploadEndpoint::statusJSON() const { return controller_->snapshot().json(); }

std::unique_ptr<UploadHandler> UploadEndpoint::handlerFor(
    const std::shared_ptr<ClientConnection>& connection) {
  return std::make_unique<UploadConnectionHandler>(connection, controller_, sinkOptions_);
}

}  // namespace vantorel
