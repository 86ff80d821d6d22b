#include "core/uploads/UploadConnectionHandler.h"

#include "core/http/ClientConnection.h"
#include "core/uploads/ConnectionHost.h"

namespace vantorel {

UploadConnectionHandler::UploadConnectionHandler(
    const std::shared_ptr<ClientConnection>& connection,
    const std::shared_ptr<UploadController>& controller, UploadSink::Options sinkOptions)
    : FlowConnectionHandler(std::make_shared<ConnectionHost>(connection), [&](const auto& host) {
        return std::make_shared<UploadFlow>(host, *connection->queue(),
                                            *connection->admissionQueue(), controller,
                                            std::move(sinkOptions));
      }) {}

// A flow still waiting for its admission or a disk operation finds the host gone and gives back
// what it holds when that work returns.
UploadConnectionHandler::~UploadConnectionHandler() = default;

void UploadConnectionHandler::startUpload(std::string participant, std::string filename,
                                          const HTTPRequest& request, Bytes initialBody) {
  flow_->startUpload(participant, filename, request, std::move(initialBody));
}

}  // namespace vantorel
