/*
 * Lists what can be shared on an X11 desktop and makes capture streams, all over one lazily opened
 * connection. A shared State holds the queue, the display name and the connection, and its connect
 * method is the single place that opens or replaces the connection. Listing runs on that queue,
 * while makeStream checks its arguments on the caller's thread and leaves connecting to the
 * stream, which gets a function for it.
 */
#include "platform/linux/x11/X11CaptureService.h"

#include "core/support/Logger.h"
#include "platform/linux/x11/X11CaptureStream.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Listing.h"

namespace vantorel {

// Must run on the queue. When opening fails, `connection` stays null, so the next call simply
// tries again.
Result<std::shared_ptr<X11Connection>, CaptureServiceError> X11CaptureService::State::connect() {
  if (connection && connection->isAlive()) return connection;
  // A dead connection is let go here; streams still using it stop on their next tick.
  connection.reset();
  auto opened = X11Connection::open(displayName);
  if (!opened) return failure(opened.error());
  connection = *opened;
  // Every new connection has to be watched anew, since the watch on the old one does not carry
  // over.
  connection->watch(*queue);
  return connection;
}

std::shared_ptr<X11CaptureService> X11CaptureService::make(std::string displayName) {
  return std::shared_ptr<X11CaptureService>(new X11CaptureService(std::move(displayName)));
}

X11CaptureService::X11CaptureService(std::string displayName) : state_(std::make_shared<State>()) {
  state_->queue = std::make_shared<SerialQueue>("com.kelvaro.vantorel.x11");
  state_->displayName = std::move(displayName);
}

X11CaptureService::~X11CaptureService() {
  // The connection is closed on its own queue, after any work already queued there.
  state_->queue->async([state = state_] { state->connection.reset(); });
}

void X11CaptureService::shareableContent(
    ShareableContentOptions options,
    std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) {
  state_->queue->async([state = state_, options, completion = std::move(completion)] {
    auto connection = state->connect();
    if (!connection) {
      if (completion) completion(failure(connection.error()));
      return;
    }
    X11Connection& x = **connection;
    x.pumpEvents();
    ShareableContent content = listShareableContent(x, options);
    // Events the listing's round trips read in go to the streams now, not at their next tick.
    x.pumpEvents();
    // Checked after the listing, because a server lost halfway would otherwise pass for a desktop
    // with few or no windows.
    if (!x.isAlive()) {
      if (completion) {
        completion(failure(CaptureServiceError{CaptureServiceError::Code::connectionLost,
                                               "The X server went away."}));
      }
      return;
    }
    if (completion) completion(std::move(content));
  });
}

Result<std::shared_ptr<CaptureStream>, CaptureServiceError> X11CaptureService::makeStream(
    const CaptureFilter& filter, const CaptureStreamConfiguration& configuration,
    std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers) {
  if (auto invalid = X11CaptureStream::validate(filter, configuration)) {
    Logger("capture").error("X11 capture stream refused: %{public}s", invalid->message);
    return failure(*invalid);
  }
  if (!sampleQueue) {
    return failure(CaptureServiceError{CaptureServiceError::Code::invalidConfiguration,
                                       "A capture stream needs a sample queue."});
  }
  // Weak, so a stream does not keep the service's State alive. One that is started after the
  // service has gone gets the noDisplay error below.
  std::weak_ptr<State> weak = state_;
  auto connector = [weak]() -> Result<std::shared_ptr<X11Connection>, CaptureServiceError> {
    auto state = weak.lock();
    if (!state) {
      return failure(CaptureServiceError{CaptureServiceError::Code::noDisplay,
                                         "The capture service is gone."});
    }
    return state->connect();
  };
  return std::make_shared<X11CaptureStream>(state_->queue, std::move(connector), filter,
                                            configuration, std::move(sampleQueue),
                                            std::move(handlers));
}

}  // namespace vantorel
