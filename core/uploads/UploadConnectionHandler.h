// The upload half of a ClientConnection: the UploadHandler that UploadEndpoint gives each PUT.
//
// It connects one connection to one UploadFlow: the flow's replies, reads and closes go to the
// connection (held weakly), and the connection's upload calls go to the flow.
//
// Thread-safety: as UploadHandler, every member on the server queue.
#pragma once

#include <memory>

#include "core/http/UploadHandler.h"
#include "core/uploads/FlowConnectionHandler.h"
#include "core/uploads/UploadController.h"
#include "core/uploads/UploadFlow.h"
#include "core/uploads/UploadSink.h"

namespace vantorel {

class ClientConnection;

class UploadConnectionHandler : public FlowConnectionHandler<UploadFlow> {
 public:
  // `sinkOptions` only overrides the sinks' clock and check interval (tests); timeouts and rates
  // come from the controller.
  UploadConnectionHandler(const std::shared_ptr<ClientConnection>& connection,
                          const std::shared_ptr<UploadController>& controller,
                          UploadSink::Options sinkOptions);
  ~UploadConnectionHandler() override;

  void startUpload(std::string participant, std::string filename, const HTTPRequest& request,
                   Bytes initialBody) override;
};

}  // namespace vantorel
