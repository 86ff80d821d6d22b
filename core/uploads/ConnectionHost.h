// The UploadFlow::Host of a real ClientConnection: forwards a flow's replies, reads and closes to
// the connection while it exists (held weakly), so a flow that outlives its connection finds it
// closed instead of keeping it alive.
//
// Used by both upload handlers (the one-shot PUT and the resumable requests). Thread-safety: as
// UploadFlow::Host, every member on the server queue.
#pragma once

#include <memory>
#include <string>

#include "core/uploads/UploadFlow.h"

namespace vantorel {

class ClientConnection;

class ConnectionHost : public UploadFlow::Host {
 public:
  explicit ConnectionHost(const std::shared_ptr<ClientConnection>& connection);

  bool isClosed() const override;
  void sendAndClose(Bytes response) override;
  void sendInterim(Bytes response) override;
  void receiveNext() override;
  void close() override;
  std::string remoteEndpoint() const override { return remoteEndpoint_; }
  std::string client() const override { return client_; }

 private:
  const std::weak_ptr<ClientConnection> connection_;
  const std::string remoteEndpoint_;
  const std::string client_;
};

}  // namespace vantorel
