#include "core/uploads/UploadConnectionHandler.h"

#include "core/http/ClientConnection.h"
#include "core/uploads/ConnectionHost.h"

namespace vantorel {

UploadConnectionHandler::UploadConnectionHandler(
    const std::shared_ptr<ClientConnection>& connection,
    const std::shared_ptr<UploadController>& controller, UploadSink::Options sinkOptions)
    : host_(std::make_shared<ConnectionHost>(connection)),
      flow_(std::make_shared<UploadFlow>(host_, *connection->queue(), *connection->admissionQueue(),
                                         controller, std::move(sinkOptions))) {}

// A flow still waiting for its admission or a disk operation finds the host gone and gives back
// what it holds when that work returns.
UploadConnectionHandler::~UploadConnectionHandler() = default;

void UploadConnectionHandler::startUpload(std::string participant, std::string filename,
                                          const HTTPRequest& request, Bytes initialBody) {
  flow_->startUpload(participant, filename, request, std::move(initialBody));
}

void UploadConnectionHandler::feedUpload(Bytes chunk, PeerState peer) {
  flow_->feedUpload(std::move(chunk), peer);
}

UploadHandler::BodySpace UploadConnectionHandler::bodySpace() {
  UploadSink::Space space = flow_->bodySpace();
  return BodySpace{space.bytes, std::move(space.owner)};
}

void UploadConnectionHandler::bodyReceived(std::size_t count, PeerState peer) {
  flow_->bodyReceived(count, peer);
}

void UploadConnectionHandler::abandonUpload() { flow_->abandonUpload(); }

bool UploadConnectionHandler::isAdmitting() const { return flow_->isAdmitting(); }

void UploadConnectionHandler::noteConnectionDoneDuringAdmission(PeerState peer) {
  flow_->markConnectionDoneDuringAdmission(peer);
}

bool UploadConnectionHandler::hasUpload() const { return flow_->hasUpload(); }

}  // namespace vantorel
