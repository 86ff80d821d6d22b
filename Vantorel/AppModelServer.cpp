// AppModel: starting the stream server.
#include <string>

#include "Vantorel/AppModel.h"
#include "Vantorel/ServerPorts.h"
#include "core/presence/LocalAddresses.h"
#include "core/support/UserFolders.h"
#include "core/uploads/UploadEndpoint.h"

namespace vantorel {

void AppModel::startServer() {
  // The upload controller is created once, here, even if the server then fails to start.
  uploadController_.set(makeUploadController());
  // Begins with the first candidate and no earlier error; serverDidStart() moves on through the
  // list.
  listenOn(ServerPorts::candidates(config_.get().port), 0, std::nullopt);
}

// Makes one attempt, on ports[index], with a new server object each time. The result goes to
// serverDidStart(), which may call back here with the next index, so index must be within ports.
void AppModel::listenOn(std::vector<std::uint16_t> ports, std::size_t index,
                        std::optional<StreamServerError> firstError) {
  const VantorelConfig config = config_.get();
  // Safe from any thread: it reads the sharing flag under its lock and values copied now. It
  // always reports 0 viewers; the server puts in the live count itself.
  StreamServer::StatusProvider status = [flag = sharingFlag_, fps = config.fps,
                                         version = appVersion(), build = appBuild()] {
    const SharingFlag::State state = flag->read();
    return StatusSnapshot{state.sharing, 0, state.source, fps, version, build};
  };
  // uploadController() is null here if the upload store could not be created; reloadUploadStore()
  // can attach a controller to the running server later.
  auto server = std::make_shared<StreamServer>(
      ports[index], broadcaster_, config.brand, UploadEndpoint::make(uploadController()),
      config.hostname, /*headTimeout=*/15.0, /*maxConnections=*/256, std::move(status), accessGate_,
      [addresses = joinAddresses_] { return addresses->read(); }, ConnectionLimits{},
      environment_.openListenSocket, updates_);
  server->setScreenHistory(screenHistory_);

  std::weak_ptr<AppModel> weak = weak_from_this();
  std::shared_ptr<SerialQueue> main = environment_.main;
  // The callback owns the server until the result has been handled, because server_ is set only on
  // success. The lambdas are mutable so that the port list and first error can be moved along to
  // the main queue.
  server->start([weak, main, server, ports = std::move(ports), index,
                 firstError = std::move(firstError)](StreamServer::StartResult result) mutable {
    main->async([weak, server, ports = std::move(ports), index, firstError = std::move(firstError),
                 result = std::move(result)]() mutable {
      if (auto self = weak.lock()) {
        self->serverDidStart(server, ports, index, std::move(firstError), result);
      }
    });
  });
}

void AppModel::serverDidStart(const std::shared_ptr<StreamServer>& server,
                              const std::vector<std::uint16_t>& ports, std::size_t index,
                              std::optional<StreamServerError> firstError,
                              const StreamServer::StartResult& result) {
  if (!result) {
    // Only the first failure is kept, as the text for an exhausted list is built from it and not
    // from the last port tried.
    if (!firstError) firstError = result.error();
    // Only an unavailable port leads to another attempt. With candidates 8080 and 8081, a busy
    // 8080 at index 0 leads to index 1; a busy 8081 then ends the search, since 1 + 1 is not below
    // 2.
    if (ServerPorts::isUnavailable(result.error()) && index + 1 < ports.size()) {
      logger_.notice("port %hu is not available (%{public}s); trying port %hu", ports[index],
                     result.error().description(), ports[index + 1]);
      listenOn(ports, index + 1, std::move(firstError));
      return;
    }
    serverDidFail(ports, index, firstError, result.error());
    return;
  }
  server_.set(server);
  serverError_.set(std::nullopt);
  // Set before publishName(), because nameStateDidChange() builds the .local URL from boundPort().
  boundPort_.set(*result);
  if (index > 0) serverNotice_.set(ServerPorts::fallbackNotice(ports.front(), *result));
  const std::optional<std::string> address = preferredAddress();
  serverURL_.set(LocalAddresses::url(address.value_or("localhost"), *result));
  publishName(address);
}

void AppModel::serverDidFail(const std::vector<std::uint16_t>& ports, std::size_t index,
                             const std::optional<StreamServerError>& firstError,
                             const StreamServerError& error) {
  const std::uint16_t port = ports[index];
  const std::string description = error.description();
  // A lone candidate fails at index 0 and so gets the ordinary failure text even when its port is
  // unavailable. An index above 0 implies an earlier failure, so firstError has a value when it is
  // dereferenced.
  const bool exhausted = index > 0 && ServerPorts::isUnavailable(error);
  serverError_.set(
      exhausted ? ServerPorts::exhaustedText(*firstError, environment_.configPath, homeFolder())
                : ServerPorts::failureText(port, error, environment_.configPath, homeFolder()));
  logger_.error("server start failed on port %hu: %{public}s", port, description);
}

}  // namespace vantorel
