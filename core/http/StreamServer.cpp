/*
 * Opens a listening socket, admits clients under two caps and hands each admitted socket to its
 * own connection object. start() queues the asset loading and the opening of the listener; after
 * that one accept is outstanding at a time, and its completion arms the next. The listener, the
 * registry and the per-client counts are touched on the server queue only, so public calls enter
 * it with async or a blocking sync. Deferred callbacks that need the server hold it weakly, and
 * those of the listener also compare its generation, so an accept begun before a stop cannot act
 * on a later listener.
 */
#include "core/http/StreamServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>
#include <utility>

#include "core/support/ConditionVariable.h"
#include "core/support/Mutex.h"

namespace vantorel {

namespace {

// A quarter of the cores, at most 4: enough to get a frame to 256 viewers within a few
// milliseconds, while the lanes' sends, which contend in the kernel when many run at once, cost
// no more CPU per byte than one queue sending to everybody.
std::vector<std::shared_ptr<FrameSender::Lane>> makeSendLanes() {
  // hardware_concurrency() may return 0 when the count is unknown; the lower bound still gives one
  // lane, which the modulo in accept() needs. 8 cores give 2 lanes, 16 or more give 4.
  const unsigned count = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
  std::vector<std::shared_ptr<FrameSender::Lane>> lanes;
  for (unsigned i = 1; i <= count; ++i) {
    lanes.push_back(std::make_shared<FrameSender::Lane>("com.kelvaro.vantorel.server.send." +
                                                        std::to_string(i)));
  }
  return lanes;
}

// "127.0.0.1:51234" for IPv4 (also when it arrived on the dual-stack socket), "[::1]:51234".
std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = ClientAddress::unmapped(endpoint.address());
  const std::string port = std::to_string(endpoint.port());
  // The brackets keep the port's colon apart from those inside an IPv6 address.
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

// Accept failures that pass: the peer gave up, or the process ran out of descriptors or memory
// for a moment. Anything else ends the listener.
bool isTransientAcceptError(const std::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == std::errc::too_many_files_open_in_system ||
         error == std::errc::connection_reset || error == asio::error::try_again;
}

// Frames go out with sendfile, which has no MSG_NOSIGNAL: a viewer that resets its connection
// would raise SIGPIPE and end the process. Every send checks its result instead.
void ignoreBrokenPipes() {
  static std::once_flag once;
  // The signal setting belongs to the process, so it is made once, however many servers are
  // created.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Hands a listening socket to `listener`, which then owns it.
template <typename Acceptor>
void adopt(Acceptor& listener, FileDescriptor socket, std::error_code& error) {
  // The opener may have produced an IPv6 or an IPv4 socket, and assign() must be told which, so
  // the family is read from the socket itself.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    error = std::error_code(errno, std::system_category());
    return;
  }
  const asio::ip::tcp protocol =
      local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  listener.assign(protocol, socket.get(), error);
  // Ownership moves only once assign() has succeeded. On the error paths `socket` still holds the
  // descriptor, so it never has two owners.
  if (!error) (void)socket.release();
}

}  // namespace

StreamServer::StreamServer(std::uint16_t port, std::shared_ptr<FrameBroadcaster> broadcaster,
                           std::optional<BrandConfig> brand, std::shared_ptr<UploadService> uploads,
                           std::string hostname, double headTimeout, std::int64_t maxConnections,
                           StatusProvider status, std::shared_ptr<AccessGate> accessGate,
                           JoinAddressProvider joinAddresses, ConnectionLimits limits,
                           ListenSocket::Opener openListenSocket,
                           std::shared_ptr<UpdateBroadcaster> updates)
    : port_(port),
      broadcaster_(std::move(broadcaster)),
      updates_(std::move(updates)),
      brand_(std::move(brand)),
      status_(std::move(status)),
      queue_(std::make_shared<SerialQueue>("com.kelvaro.vantorel.server")),
      admissionQueue_(std::make_shared<SerialQueue>("com.kelvaro.vantorel.upload-admission")),
      hostname_(std::move(hostname)),
      headTimeout_(headTimeout),
      maxConnections_(maxConnections),
      accessGate_(std::move(accessGate)),
      joinAddresses_(std::move(joinAddresses)),
      limits_(limits),
      openListenSocket_(openListenSocket ? std::move(openListenSocket) : ListenSocket::open),
      sendLanes_(makeSendLanes()),
      uploads_(std::move(uploads)) {
  ignoreBrokenPipes();
}

StreamServer::~StreamServer() = default;

void StreamServer::start(std::function<void(StartResult)> completion) {
  std::weak_ptr<StreamServer> weak = weak_from_this();
  std::optional<BrandConfig> brand = brand_;
  // The stop count is taken on the caller's thread, before queueing. A stop() that comes between
  // this call and the check below changes the count and cancels this start, while one that came
  // earlier does not.
  const std::uint64_t stops = stops_.load();
  queue_->async([weak, stops, brand = std::move(brand), completion = std::move(completion)] {
    // File reading runs here, never on the caller's executor.
    BrandConfig::Assets assets = BrandConfig::Assets::load(brand);
    // The server is locked only after the files are read, so a slow load does not keep it alive.
    auto self = weak.lock();
    if (!self || self->stops_.load() != stops) {
      completion(failure(StreamServerError{StreamServerError::Kind::cancelled, {}}));
      return;
    }
    // Checked before the assets are stored, so a second start leaves those of the running listener
    // in place.
    if (self->listener_) {
      completion(failure(StreamServerError{StreamServerError::Kind::alreadyRunning, {}}));
      return;
    }
    self->brandAssets_ = std::move(assets);
    completion(self->openListener());
  });
}

StreamServer::StartResult StreamServer::startAndWait() {
  std::promise<StartResult> promise;
  auto result = promise.get_future();
  // The completion runs on the server queue. Called from that queue, this would block the very
  // work that has to fulfil the promise.
  start([&promise](StartResult outcome) { promise.set_value(std::move(outcome)); });
  return result.get();
}

StreamServer::StartResult StreamServer::openListener() {
  Result<FileDescriptor, std::error_code> socket = openListenSocket_(port_);
  // Every step below runs only while `error` is clear, so the first failure is the one reported.
  // The new listener stays local until all have succeeded, and a failed start leaves no member
  // changed.
  std::error_code error;
  if (!socket) error = socket.error();
  auto listener = std::make_unique<Acceptor>(queue_->executor());
  if (!error) adopt(*listener, std::move(*socket), error);
  std::uint16_t bound = port_;
  if (!error) {
    const auto local = listener->local_endpoint(error);
    // With port_ 0 the system chooses, and the real number is known only from the bound socket:
    // asked for 0, this may give 51234.
    if (!error && local.port() != 0) bound = local.port();
  }
  if (error) {
    logger_.error("listener failed: %{public}@", error.message());
    return failure(StreamServerError{StreamServerError::Kind::bindFailed, error});
  }
  listener_ = std::move(listener);
  // closeListener() raises this as well. From 0, a start gives 1, a stop 2 and the next start 3,
  // so a completion that captured 1 no longer matches.
  ++listenerGeneration_;
  boundPort_ = bound;
  logger_.notice("listening on port %hu", bound);
  acceptNext();
  return bound;
}

void StreamServer::acceptNext() {
  if (!listener_) return;
  std::weak_ptr<StreamServer> weak = weak_from_this();
  const std::uint64_t generation = listenerGeneration_;
  listener_->async_accept(queue_->executor(), [weak, generation](const std::error_code& error,
                                                                 ClientConnection::Socket socket) {
    auto self = weak.lock();
    if (!self) return;  // the socket closes with it: the server is gone
    // A completion may already be queued when its listener is closed. Without the generation check
    // it would arm a second accept chain on the listener that replaced it.
    if (!self->listener_ || generation != self->listenerGeneration_) return;
    if (error == asio::error::operation_aborted) return;
    if (error) {
      if (isTransientAcceptError(error)) {
        // When descriptors have run out, an immediate retry would fail again at once and spin the
        // queue. The pause gives connections time to close; the listener is checked again
        // afterwards because a stop may fall within it.
        self->queue_->after(0.05, [weak, generation] {
          auto server = weak.lock();
          if (server && server->listener_ && generation == server->listenerGeneration_) {
            server->acceptNext();
          }
        });
        return;
      }
      self->failListener(error);
      return;
    }
    // The connection is registered before the next accept is armed, so the caps see it when the
    // following socket arrives.
    self->accept(std::move(socket));
    self->acceptNext();
  });
}

void StreamServer::failListener(const std::error_code& error) {
  logger_.error("listener failed: %{public}@", error.message());
  std::error_code ignored;
  // Only the listener goes: open connections stay registered and keep running. A later start()
  // finds no listener and can open a new one.
  if (listener_) listener_->close(ignored);
  listener_.reset();
  boundPort_ = 0;
}

void StreamServer::accept(ClientConnection::Socket socket) {
  std::error_code error;
  // This fails when the peer has already disconnected. Such sockets all share the client name
  // "unknown" and so count together against one per-address cap.
  const auto remote = socket.remote_endpoint(error);
  const std::string remoteText = error ? std::string("unknown") : endpointText(remote);
  const ClientAddress peer =
      error ? ClientAddress{"unknown", "unknown"} : ClientAddress::of(remote.address());
  if (static_cast<std::int64_t>(connections_.size()) >= maxConnections_) {
    noteRefusal(roomCapRefusals_, "connection cap (" + std::to_string(maxConnections_) + ")",
                remoteText);
    socket.close(error);  // nothing is sent: the client sees the connection close
    return;
  }
  // A reference into the map: a new client starts at 0, and the increment below is reached only
  // after both caps have passed. With a cap of 8, the eighth connection finds 7 and is admitted,
  // the ninth finds 8 and is refused.
  std::int64_t& ofAddress = connectionsByClient_[peer.client];
  if (ofAddress >= limits_.maxConnectionsPerAddress) {
    noteRefusal(
        addressCapRefusals_,
        "connection cap per address (" + std::to_string(limits_.maxConnectionsPerAddress) + ")",
        remoteText);
    socket.close(error);
    return;
  }
  ++ofAddress;
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  // Each connection gets copies of the current members, so the setters affect later connections
  // only. The lane counter moves only for admitted clients; with 2 lanes they alternate 0, 1, 0,
  // 1.
  ClientConnection::Settings settings{
      .queue = queue_,
      .broadcaster = broadcaster_,
      .brand = brand_,
      .brandAssets = brandAssets_,
      .uploads = uploads_,
      .status = status_,
      .logger = logger_,
      .hostname = hostname_,
      .port = boundPort_,
      .headTimeout = headTimeout_,
      .admissionQueue = admissionQueue_,
      .limits = limits_,
      .sendLane = sendLanes_[nextLane_++ % sendLanes_.size()],
      .updates = updates_,
      .accessGate = accessGate_,
      .joinAddresses = joinAddresses_,
      .wallClock = wallClock_,
      .screens = screens_,
  };
  auto connection =
      std::make_shared<ClientConnection>(std::move(socket), remoteText, peer, std::move(settings));
  std::weak_ptr<StreamServer> weak = weak_from_this();
  // The registry owns the connection and the connection owns this callback, so a strong reference
  // to the server would form a cycle.
  connection->onClose = [weak](ClientConnection& closed) {
    auto self = weak.lock();
    if (!self) return;
    self->connections_.erase(&closed);
    // The entry may be gone already, since stop() and endStreams() clear the map. Erasing at zero
    // keeps the map from growing with every client ever seen.
    if (auto entry = self->connectionsByClient_.find(closed.peer().client);
        entry != self->connectionsByClient_.end() && --entry->second <= 0) {
      self->connectionsByClient_.erase(entry);
    }
  };
  // Registered before start(), so a connection that closes during start() finds its entry to
  // remove.
  connections_.emplace(connection.get(), connection);
  connection->start();
}

void StreamServer::noteRefusal(RefusalLog& log, const std::string& cap, const std::string& remote) {
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // `loggedAt` begins far in the past, so the first refusal is logged at once.
  if (now - log.loggedAt >= 1.0) {
    log.loggedAt = now;
    logger_.notice("%{public}s reached; refusing %{public}s", cap, remote);
    return;
  }
  // A storm of refusals: one line a second at most, with the count of the rest.
  if (log.unlogged++ > 0) return;
  std::weak_ptr<StreamServer> weak = weak_from_this();
  // `log` is a member of the server, so the reference may be used only after the lock has
  // succeeded.
  queue_->after(log.loggedAt + 1.0 - now, [weak, &log, cap] {
    auto self = weak.lock();
    if (!self || log.unlogged == 0) return;
    self->logger_.notice("%{public}s reached; refused %ld more connections in the last second", cap,
                         log.unlogged);
    log.unlogged = 0;
    // The summary counts as a line too, so refusals in the second after it are gathered again.
    log.loggedAt =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  });
}

void StreamServer::closeListener() {
  if (listener_) {
    std::error_code ignored;
    listener_->close(ignored);
    listener_.reset();
    // Makes completions and retry timers of the closed listener stale.
    ++listenerGeneration_;
  }
  boundPort_ = 0;
}

void StreamServer::stop() {
  ++stops_;
  queue_->sync([this] {
    closeListener();
    // Each close removes its own entry; work on a copy.
    auto live = connections_;
    // A close can run onClose at once, which erases from connections_ and would invalidate an
    // iterator over it. The copy also keeps each connection alive through the loop.
    for (auto& [key, connection] : live) connection->close();
    connections_.clear();
    connectionsByClient_.clear();
  });
}

void StreamServer::endStreams(double timeoutSeconds) {
  ++stops_;
  struct Latch {
    Mutex lock;
    ConditionVariable allDone;
    std::size_t left VANTOREL_GUARDED_BY(lock) = 0;  // the connections not ended yet
  };
  // Shared with the callbacks because the wait may time out first: a connection that ends later
  // still needs a latch to count down.
  auto latch = std::make_shared<Latch>();
  queue_->sync([this, &latch] {
    closeListener();
    auto live = connections_;
    {
      MutexLock hold(latch->lock);
      // The full count is set before any stream is asked to end, so a callback that runs at once
      // cannot bring it to zero early. The lock is released before the loop because the callbacks
      // take it themselves.
      latch->left = live.size();
    }
    for (auto& [key, connection] : live) {
      connection->endStream([latch] {
        MutexLock hold(latch->lock);
        if (--latch->left == 0) latch->allDone.notifyAll();
      });
    }
    connections_.clear();
    connectionsByClient_.clear();
  });
  // ceil rounds a fractional timeout up to a whole clock tick, so the wait is not cut short.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(timeoutSeconds));
  // Waiting outside the queue block leaves the queue free while the connections finish. With no
  // live connections the count is 0 and nothing is waited for; the loop also absorbs spurious
  // wakeups.
  MutexLock hold(latch->lock);
  while (latch->left > 0) {
    if (latch->allDone.waitUntil(latch->lock, deadline) == std::cv_status::timeout) break;
  }
}

void StreamServer::setUploads(std::shared_ptr<UploadService> uploads) {
  // sync returns after the block has run, so capturing the parameter by reference is enough here
  // and in the setters below.
  queue_->sync([this, &uploads] { uploads_ = std::move(uploads); });
}

void StreamServer::setWallClock(ClientConnection::WallClock clock) {
  queue_->sync([this, &clock] { wallClock_ = std::move(clock); });
}

void StreamServer::setScreenHistory(std::shared_ptr<ScreenHistory> screens) {
  queue_->sync([this, &screens] { screens_ = std::move(screens); });
}

std::size_t StreamServer::connectionCount() const {
  std::size_t count = 0;
  queue_->sync([this, &count] { count = connections_.size(); });
  return count;
}

std::optional<std::uint16_t> StreamServer::listeningPort() const {
  std::optional<std::uint16_t> port;
  queue_->sync([this, &port] {
    // boundPort_ is 0 while nothing listens, so the listener decides whether there is a port to
    // report.
    if (listener_) port = boundPort_;
  });
  return port;
}

}  // namespace vantorel
