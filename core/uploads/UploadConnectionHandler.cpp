#include "core/uploads/UploadConnectionHandler.h"

#include "core/http/ClientConnection.h"

namespace vantorel {

// Forwards the flow's requests to the connection while it exists.
class UploadConnectionHandler::ConnectionHost : public UploadFlow::Host {
 public:
  explicit ConnectionHost(const std::shared_ptr<ClientConnection>& connection)
      : connection_(connection),
        remoteEndpoint_(connection->remoteEndpoint()),
        client_(connection->peer().client) {}

  bool isClosed() const override {
    auto connection = connection_.lock();
    return !connection || connection->isClosed();
  }
  void sendAndClose(Bytes response) override {
    if (auto connection = connection_.lock()) connection->sendAndClose(std::move(response));
  }
  void sendInterim(Bytes response) override {
    if (auto connection = connection_.lock()) connection->sendInterim(std::move(response));
  }
  void receiveNext() override {
    if (auto connection = connection_.lock()) connection->receive();
  }
  void close() override {
    if (auto connection = connection_.lock()) connection->close();
  }
  std::string remoteEndpoint() const override { return remoteEndpoint_; }
  std::string client() const override { return client_; }

 private:
  const std::weak_ptr<ClientConnection> connection_;
  const std::string remoteEndpoint_;
  const std::string client_;
};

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
