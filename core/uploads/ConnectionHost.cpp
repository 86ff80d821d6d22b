/*
 * Passes calls on to a connection that may already be gone: forwarding locks the weak pointer
 * first and does nothing when that fails, while isClosed() then reports true. The endpoint and
 * client texts are stored at construction, so they stay readable after the connection has ended.
 */
#include "core/uploads/ConnectionHost.h"

#include "core/http/ClientConnection.h"

namespace vantorel {

ConnectionHost::ConnectionHost(const std::shared_ptr<ClientConnection>& connection)
    : connection_(connection),
      remoteEndpoint_(connection->remoteEndpoint()),
      client_(connection->peer().client) {}

bool ConnectionHost::isClosed() const {
  auto connection = connection_.lock();
  return !connection || connection->isClosed();
}

void ConnectionHost::sendAndClose(Bytes response) {
  if (auto connection = connection_.lock()) connection->sendAndClose(std::move(response));
}

void ConnectionHost::sendInterim(Bytes response) {
  if (auto connection = connection_.lock()) connection->sendInterim(std::move(response));
}

void ConnectionHost::receiveNext() {
  if (auto connection = connection_.lock()) connection->receive();
}

void ConnectionHost::close() {
  if (auto connection = connection_.lock()) connection->close();
}

}  // namespace vantorel
