// What both upload handlers of a connection share: one ClientConnection tied to one flow (a PUT's
// UploadFlow, or a resumable request's TusFlow) through a ConnectionHost, with the connection's
// body calls passed on to that flow. Each handler adds only how its request starts.
//
// Thread-safety: as UploadHandler, every member on the server queue.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "core/http/UploadHandler.h"
#include "core/uploads/ConnectionHost.h"
#include "core/uploads/UploadSink.h"

namespace vantorel {

template <class Flow>
class FlowConnectionHandler : public UploadHandler {
 public:
  void feedUpload(Bytes chunk, PeerState peer) override {
    flow_->feedUpload(std::move(chunk), peer);
  }
  BodySpace bodySpace() override {
    UploadSink::Space space = flow_->bodySpace();
    return BodySpace{space.bytes, std::move(space.owner)};
  }
  void bodyReceived(std::size_t count, PeerState peer) override {
    flow_->bodyReceived(count, peer);
  }
  void abandonUpload() override { flow_->abandonUpload(); }
  bool isAdmitting() const override { return flow_->isAdmitting(); }
  void noteConnectionDoneDuringAdmission(PeerState peer) override {
    flow_->markConnectionDoneDuringAdmission(peer);
  }
  bool hasUpload() const override { return flow_->hasUpload(); }

 protected:
  // `makeFlow` builds the flow over `host`, which it holds weakly; this handler keeps both.
  FlowConnectionHandler(
      std::shared_ptr<ConnectionHost> host,
      const std::function<std::shared_ptr<Flow>(const std::shared_ptr<ConnectionHost>&)>& makeFlow)
      : host_(std::move(host)), flow_(makeFlow(host_)) {}

  // Constant after construction.
  const std::shared_ptr<ConnectionHost> host_;
  const std::shared_ptr<Flow> flow_;
};

}  // namespace vantorel
