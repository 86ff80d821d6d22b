// The listening socket of the built-in HTTP server.
//
// StreamServer loads the brand assets once, opens the listener on the configured port (or on a
// port the system picks when it is 0), reports the port it got, accepts each incoming connection
// up to a fixed cap (and up to a smaller cap per client: an IPv4 address or an IPv6 /64), creates
// one ClientConnection for each, keeps the live connections in a registry and can be stopped. It
// does no HTTP itself: everything after the accept belongs to the connection.
//
// The listener listens on every address, IPv6 and IPv4 (dual stack), or IPv4 only where the
// machine has no IPv6 (ListenSocket::Opener gives it the socket).
//
// Thread-safety: create with std::make_shared. start(), stop(), setUploads() and the accessors
// may be called from any thread except the server queue itself. All server and connection state
// lives on one serial queue, "com.kelvaro.vantorel.server".
//
// Creating a server sets SIGPIPE to be ignored for the whole process: frames are sent with
// sendfile, which cannot suppress the signal per call, and a viewer that resets its connection
// must only end that connection.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/capture/FrameBroadcaster.h"
#include "core/capture/UpdateBroadcaster.h"
#include "core/config/BrandConfig.h"
#include "core/http/ClientConnection.h"
#include "core/http/ConnectionLimits.h"
#include "core/http/ListenSocket.h"
#include "core/http/StatusSnapshot.h"
#include "core/http/StreamServerError.h"
#include "core/http/UploadService.h"
#include "core/support/Logger.h"
#include "core/support/Result.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

class StreamServer : public std::enable_shared_from_this<StreamServer> {
 public:
  using StatusProvider = std::function<StatusSnapshot()>;
  using StartResult = Result<std::uint16_t, StreamServerError>;
  using JoinAddressProvider = std::function<JoinPage::Addresses()>;

  // Only stores its arguments and creates the two queues and the logger; nothing listens before
  // start(). `port` 0 asks for any free port. `status` must be safe to call from the server
  // queue. `uploads` serves the upload routes (null: they answer 404). `accessGate` puts the room
  // behind its access code (null: open). `joinAddresses` gives the join page's addresses and must
  // be safe to call from the server queue (empty: "/join" answers 404). `limits` are the
  // per-address cap and the stalled-viewer rules. `openListenSocket` gives the listening socket
  // of `port` (empty: ListenSocket::open, bound in this process). `updates` feeds "/updates"
  // (null: it answers 404).
  StreamServer(std::uint16_t port, std::shared_ptr<FrameBroadcaster> broadcaster,
               std::optional<BrandConfig> brand, std::shared_ptr<UploadService> uploads,
               std::string hostname, double headTimeout, std::int64_t maxConnections,
               StatusProvider status, std::shared_ptr<AccessGate> accessGate = nullptr,
               JoinAddressProvider joinAddresses = {}, ConnectionLimits limits = {},
               ListenSocket::Opener openListenSocket = {},
               std::shared_ptr<UpdateBroadcaster> updates = nullptr);
  ~StreamServer();

  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Loads the brand assets and opens the listener, both on the server queue, then calls
  // `completion` there exactly once with the bound port (never 0) or the error:
  // - alreadyRunning while a listener exists (the running listener is untouched);
  // - bindFailed when the port cannot be bound (in use, no permission) or the listener cannot be
  //   opened; the error log line "listener failed: %{public}@" is written, no listener is kept
  //   and a later start() may succeed;
  // - cancelled when stop() is called, or the server is destroyed, before the listener was
  //   opened.
  // On success the default-level line "listening on port %hu" is written.
  void start(std::function<void(StartResult)> completion);

  // start() for callers that can block: waits for its completion. Never call it on the server
  // queue.
  [[nodiscard]] StartResult startAndWait();

  // Closes the listener and every live connection (each close empties its registry entry) and
  // cancels a start() still waiting for its listener. Synchronous; a later start() opens a new
  // listener. Never call it on the server queue.
  void stop();

  // stop() as the program ends: every stream first gets its closing delimiter, after the part in
  // flight. Waits until each connection has ended, at most `timeoutSeconds`. Never call it on the
  // server queue.
  void endStreams(double timeoutSeconds);

  // Replaces the upload service given to connections accepted from now on; connections already
  // open keep theirs. Synchronous. Never call it on the server queue.
  void setUploads(std::shared_ptr<UploadService> uploads);
  // The screens viewers may look back at, for connections accepted from now on (null: the
  // screen routes answer 404).
  void setScreenHistory(std::shared_ptr<ScreenHistory> screens);

  // Replaces the clock of the Date header for connections accepted from now on (the system's
  // by default; one that gives nothing leaves Date out). Synchronous. Never call it on the server
  // queue.
  void setWallClock(ClientConnection::WallClock clock);

  // The number of live connections, and the port listened on (none while not listening).
  // Synchronous. Never call them on the server queue.
  [[nodiscard]] std::size_t connectionCount() const;
  [[nodiscard]] std::optional<std::uint16_t> listeningPort() const;

  // The server queue, shared with every connection.
  [[nodiscard]] const std::shared_ptr<const SerialQueue>& queue() const { return queue_; }

 private:
  using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, SerialQueue::Strand>;

  // On the queue: opens, binds and starts the listener.
  StartResult openListener();
  void acceptNext();
  void accept(ClientConnection::Socket socket);
  // On the queue: a listener that failed after it was ready stops accepting.
  void failListener(const std::error_code& error);
  // On the queue: closes the listener, if any, for stop() and endStreams().
  void closeListener();
  // On the queue: refusals over one cap, logged at most once a second.
  struct RefusalLog {
    double loggedAt = -1e9;     // steady-clock seconds of the last line
    std::int64_t unlogged = 0;  // refusals since, told by the next line
  };
  // Logs the refusal of `remote` over `cap` ("connection cap (256)"), or counts it when a line
  // went out less than a second ago; the count follows in one line when that second ends.
  void noteRefusal(RefusalLog& log, const std::string& cap, const std::string& remote);

  // Constant after construction.
  const std::uint16_t port_;
  const std::shared_ptr<FrameBroadcaster> broadcaster_;
  const std::shared_ptr<UpdateBroadcaster> updates_;
  const std::optional<BrandConfig> brand_;
  const StatusProvider status_;
  const std::shared_ptr<const SerialQueue> queue_;
  const std::shared_ptr<const SerialQueue> admissionQueue_;
  const Logger logger_{"server"};
  const std::string hostname_;
  const double headTimeout_;
  const std::int64_t maxConnections_;
  const std::shared_ptr<AccessGate> accessGate_;
  const JoinAddressProvider joinAddresses_;
  const ConnectionLimits limits_;
  const ListenSocket::Opener openListenSocket_;
  // The send lanes the streaming connections are spread over, in turn as they are accepted.
  const std::vector<std::shared_ptr<FrameSender::Lane>> sendLanes_;

  // Counts stop() calls; a start() that finds it changed since it was called is cancelled.
  // Atomic because stop() counts before it enters the queue, so that a start waiting there sees it.
  std::atomic<std::uint64_t> stops_{0};

  // Touched on queue_ only.
  std::unique_ptr<Acceptor> listener_;
  std::uint64_t listenerGeneration_ = 0;  // tells a stale accept completion from a current one
  std::uint16_t boundPort_ = 0;
  std::unordered_map<ClientConnection*, std::shared_ptr<ClientConnection>> connections_;
  // Live connections per client (ClientAddress::client); only clients with any.
  std::unordered_map<std::string, std::int64_t> connectionsByClient_;
  std::size_t nextLane_ = 0;
  BrandConfig::Assets brandAssets_;
  std::shared_ptr<UploadService> uploads_;
  ClientConnection::WallClock wallClock_ = ClientConnection::systemWallClock;  // on queue_
  RefusalLog roomCapRefusals_;                                                 // on queue_
  RefusalLog addressCapRefusals_;                                              // on queue_
  std::shared_ptr<ScreenHistory> screens_;
};

}  // namespace vantorel
