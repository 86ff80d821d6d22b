// AppModel: starting the stream server.
#include <string>

#include "Vantorel/AppModel.h"
#include "core/presence/LocalAddresses.h"
#include "core/uploads/UploadEndpoint.h"

namespace vantorel {

void AppModel::startServer() {
  const VantorelConfig config = config_.get();

  // Safe from any thread: it reads the sharing flag under its lock and values copied now. It
  // always reports 0 viewers; the server puts in the live count itself.
  StreamServer::StatusProvider status = [flag = sharingFlag_, fps = config.fps,
                                         version = appVersion(), build = appBuild()] {
    const SharingFlag::State state = flag->read();
    return StatusSnapshot{state.sharing, 0, state.source, fps, version, build};
  };
  // The upload controller is created once, here, even if the server then fails to start.
  uploadController_.set(makeUploadController());
  auto server = std::make_shared<StreamServer>(
      config.port, broadcaster_, config.brand, UploadEndpoint::make(uploadController()),
      config.hostname, /*headTimeout=*/15.0, /*maxConnections=*/256, std::move(status), accessGate_,
      [addresses = joinAddresses_] { return addresses->read(); }, ConnectionLimits{}, updates_);

  std::weak_ptr<AppModel> weak = weak_from_this();
  std::shared_ptr<SerialQueue> main = environment_.main;
  server->start([weak, main, server, port = config.port](StreamServer::StartResult result) {
    main->async([weak, server, port, result = std::move(result)] {
      auto self = weak.lock();
      if (!self) return;
      if (!result) {
        const std::string description = result.error().description();
        self->serverError_.set("Can't listen on port " + std::to_string(port) + ": " + description);
        self->logger_.error("server start failed on port %hu: %{public}s", port, description);
        return;
      }
      self->server_.set(server);
      self->serverError_.set(std::nullopt);
      self->boundPort_.set(*result);
      const std::optional<std::string> address = self->preferredAddress();
      self->serverURL_.set(LocalAddresses::url(address.value_or("localhost"), *result));
      self->publishName(address);
    });
  });
}

}  // namespace vantorel
