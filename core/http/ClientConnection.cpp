/*
 * Runs one client connection from its first read to its close, serving a single request. start()
 * arms a deadline and the first read; onRead() collects the head, and handle() screens and routes
 * it. The result is a one-shot answer followed by a lingering close, a form or upload body that
 * needs more reads, or a long-lived stream fed by a sender on another lane. The state flags are
 * plain members, so the work belongs on the settings' queue, which the main entry points assert.
 * Pending socket operations hold the connection alive, while timers hold it only weakly.
 */
#include "core/http/ClientConnection.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <ctime>
#include <utility>

#include "core/http/HTTPResponse.h"
#include "core/http/MJPEGFramer.h"
#include "core/http/Router.h"
#include "core/lookback/ScreenReplies.h"
#include "core/pages/HelpPage.h"
#include "core/pages/UploadPage.h"
#include "core/pages/ViewerPage.h"

namespace vantorel {

namespace {

// A streaming viewer sends nothing after its request; its read only detects that it left.
constexpr std::size_t kStreamingReadBytes = 512;

// The stream head followed by what the layout sends before the first frame, as one message.
Bytes streamOpening(Bytes head, MJPEGFramer::Layout layout) {
  Bytes out = std::move(head);
  const std::string_view opening = MJPEGFramer::opening(layout);
  out.insert(out.end(), opening.begin(), opening.end());
  return out;
}

// A missing header reads as an empty view. The view borrows from the request.
std::string_view headerValue(const HTTPRequest& request, std::string_view name) {
  const auto found = request.headers.find(name);
  return found == request.headers.end() ? std::string_view() : std::string_view(found->second);
}

// The client's side as a read left it: the end of the stream is a half-close.
PeerState peerAfter(const std::error_code& error) {
  if (!error) return PeerState::sending;
  return error == asio::error::eof ? PeerState::finishedSending : PeerState::failed;
}

// Seconds on a clock that is not adjusted, so only differences between two readings mean anything.
double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A read handler marked as the continuation of the work that arms it (the upload flow, right
// after the previous chunk reached the disk): when the bytes are already there, asio completes
// the read on the calling thread once that work ends, instead of waking another thread for it.
// Safe, unlike a hand-off to another queue: what waits is this connection's own read.
template <typename Handler>
struct ContinuedRead {
  Handler handler;
  void operator()(const std::error_code& error, std::size_t count) { handler(error, count); }
  // asio finds this function by argument-dependent lookup, so it has to stay a friend with exactly
  // this name and parameter.
  friend bool asio_handler_is_continuation(ContinuedRead*) { return true; }
};
// Lets receive() wrap a lambda, whose type has no name, without spelling out the template
// argument.
template <typename Handler>
ContinuedRead(Handler) -> ContinuedRead<Handler>;

}  // namespace

// Nothing is armed here: shared_from_this() and weak_from_this() work only once a shared_ptr owns
// the object, so the work begins in start().
ClientConnection::ClientConnection(Socket socket, std::string remoteEndpoint, ClientAddress peer,
                                   Settings settings)
    : settings_(std::move(settings)),
      remoteEndpoint_(std::move(remoteEndpoint)),
      peer_(std::move(peer)),
      socket_(std::move(socket)) {}

ClientConnection::~ClientConnection() = default;

void ClientConnection::start() {
  VANTOREL_ASSERT_ON(*settings_.queue);
  // One deadline spans the whole head. It is not renewed by each read, so a client sending a byte
  // at a time is still cut off.
  scheduleHeadDeadline();
  receive();
}

void ClientConnection::scheduleHeadDeadline() {
  headDeadline_.cancel();
  std::weak_ptr<ClientConnection> weak = weak_from_this();
  headDeadline_ = settings_.queue->after(settings_.headTimeout, [weak] {
    auto self = weak.lock();
    // The timer may already be queued when the head arrives, so cancelling is not enough and the
    // flags are checked again here.
    if (!self || self->handled_ || self->closed_) return;
    self->settings_.logger.notice(
        "request head not received in %{public}fs from %{public}s; closing",
        self->settings_.headTimeout, self->remoteEndpoint_);
    self->close();
  });
}

void ClientConnection::receive() {
  VANTOREL_ASSERT_ON(*settings_.queue);
  // At most one read is out at a time. Calling this while one is armed does nothing, so callers
  // need not track it.
  if (closed_ || readArmed_) return;
  if (upload_ && upload_->hasUpload()) {
    // The body goes straight into the upload's buffer.
    UploadHandler::BodySpace space = upload_->bodySpace();
    readArmed_ = true;
    // The handler holds the buffer's owner until the read completes. The upload may end earlier,
    // and the socket would otherwise write into freed memory.
    socket_.async_read_some(
        asio::buffer(space.bytes.data(), space.bytes.size()),
        ContinuedRead{[self = shared_from_this(), owner = std::move(space.owner)](
                          const std::error_code& error, std::size_t count) {
          self->readArmed_ = false;
          self->onBodyRead(error, count);
        }});
    return;
  }
  // Once the head is handled and there is no upload, reads only fetch a small form, drop leftovers
  // or notice that the client left, so the small buffer is enough.
  const std::size_t wanted = (handled_ && !upload_) ? kStreamingReadBytes : kMaxReadBytes;
  // Replacing the buffer is possible only because no read is armed here and onRead() has already
  // copied out what it needed.
  if (readBufferSize_ != wanted) {
    // Not value-initialised: untouched pages of a large buffer cost no resident memory.
    readBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
    readBufferSize_ = wanted;
  }
  readArmed_ = true;
  socket_.async_read_some(
      asio::buffer(readBuffer_.get(), readBufferSize_),
      [self = shared_from_this()](const std::error_code& error, std::size_t count) {
        self->readArmed_ = false;
        self->onRead(error, count);
      });
}

// Completes a read that went into the upload's own buffer. When the upload can no longer take it,
// onRead() is told zero bytes, because readBuffer_ does not hold them.
void ClientConnection::onBodyRead(const std::error_code& error, std::size_t count) {
  if (closed_) return;
  if (upload_ && upload_->hasUpload() && (count > 0 || error)) {
    upload_->bodyReceived(count, peerAfter(error));
    return;
  }
  // The upload ended while the read was out: what it brought is discarded.
  onRead(error, 0);
}

void ClientConnection::onRead(const std::error_code& error, std::size_t count) {
  if (closed_) return;
  // The client finished sending, or the read failed.
  const bool done = static_cast<bool>(error);
  const PeerState peer = peerAfter(error);
  const bool hasData = count > 0;

  // A set formLength_ means the body of the code form is being collected. Once the answer has
  // started, later bytes fall through to the discarding path below.
  if (formLength_ && !answering_) {
    form_.insert(form_.end(), readBuffer_.get(), readBuffer_.get() + count);
    if (form_.size() >= *formLength_) {
      answerForm();
    } else if (done) {
      // The client stopped before the declared length was reached, so there is no complete form to
      // answer.
      close();
    } else {
      receive();
    }
    return;
  }
  if (hasData && !handled_) {
    // The head may arrive in pieces. They are gathered here and parsed again from the start after
    // each read, until a request or a refusal comes out.
    buffer_.insert(buffer_.end(), readBuffer_.get(), readBuffer_.get() + count);
    HTTPRequest::Reading reading = HTTPRequest::read(std::span<const std::uint8_t>(buffer_));
    if (reading.outcome == HTTPRequest::Outcome::tooLarge ||
        reading.outcome == HTTPRequest::Outcome::malformed) {
      refuseHead(reading.outcome);
      return;
    }
    if (reading.request) {
      const HTTPRequest& request = *reading.request;
      // Set before handling, so that later bytes are never parsed as a second request: a
      // connection serves just one.
      handled_ = true;
      headDeadline_.cancel();
      headDeadline_ = {};
      const auto headLength = static_cast<std::size_t>(request.headLength);
      // What was read beyond the head is the start of the body: with 712 bytes buffered and a head
      // of 200, the remaining 512 go along to the handler.
      Bytes initialBody(buffer_.begin() + static_cast<std::ptrdiff_t>(headLength), buffer_.end());
      // Swapping with an empty buffer gives the memory back, which clear() would not. The request
      // is used after this, so nothing in it may point into buffer_.
      Bytes().swap(buffer_);
      handle(request, std::move(initialBody));
      // Handling can close the connection before it returns, and nothing below may then arm
      // another read.
      if (closed_) return;
      // No body is read while the upload is still being admitted. If the client has already
      // finished or failed, that is noted now, as no later read will report it.
      if (upload_ && upload_->isAdmitting()) {
        if (done) upload_->noteConnectionDoneDuringAdmission(peer);
        return;  // the upload flow reads again once the admission has ended
      }
      if (upload_ && upload_->hasUpload()) {
        // The bytes were already handed over with the request, so only the end of the client's
        // side is passed on.
        if (done) upload_->feedUpload({}, peer);
        return;  // the upload flow asks for the next chunk itself
      }
    }
  }
  // No data; data after the request (discarded); or an incomplete head.
  if (done) {
    // A one-shot answer still being sent is finished first: its completion closes.
    if (answering_ && !lingering_ && error == asio::error::eof) return;
    // Reached when a read failed, when the client ended its side while lingering, or when no
    // answer is under way. Live streams do not set answering_, so a viewer that half-closes is
    // dropped here as well.
    close();
    return;
  }
  // Keeps one read armed even when no data is expected, because that read is how a departing
  // client is noticed.
  receive();
}

void ClientConnection::refuseHead(HTTPRequest::Outcome outcome) {
  // Marks the head as dealt with, so that neither the deadline nor further bytes start on it
  // again.
  handled_ = true;
  headDeadline_.cancel();
  headDeadline_ = {};
  Bytes().swap(buffer_);
  if (outcome == HTTPRequest::Outcome::tooLarge) {
    settings_.logger.error("request head over 16 KiB from %{public}s; closing", remoteEndpoint_);
    sendAndClose(HTTPResponse::headTooLarge());
  } else {
    settings_.logger.notice("malformed request head from %{public}s; closing", remoteEndpoint_);
    sendAndClose(HTTPResponse::badRequest());
  }
  receive();  // read and discard until the reply is out
}

void ClientConnection::handle(const HTTPRequest& request, Bytes initialBody) {
  const Route route = Router::route(request);
  // Has to be set before any answer is made, as the answering methods use it to leave out the
  // body.
  isHead_ = request.method == "HEAD";
  settings_.logger.debug("%{public}s %{public}s from %{public}s", request.method, request.path,
                         remoteEndpoint_);
  // Runs ahead of the switch, so that no route below produces content before the gate has let the
  // request through. Without a gate everything passes.
  if (settings_.accessGate) {
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (auto reply = settings_.accessGate->screen(request, route, peer_, now, settings_.brand)) {
      answer(std::move(*reply));
      return;
    }
  }
  switch (route.kind()) {
    case Route::Kind::index:
      answer(HTTPResponse::html(ViewerPage::html(settings_.brand)));
      return;
    case Route::Kind::stream:
      startStream(MJPEGFramer::layoutFor(headerValue(request, "user-agent")));
      return;
    case Route::Kind::updates:
      if (!settings_.updates) {
        answer(HTTPResponse::notFound());
      } else {
        startUpdates();
      }
      return;
    case Route::Kind::status:
      serveStatus();
      return;
    case Route::Kind::brandImage:
    case Route::Kind::brandFont: {
      const auto& asset = route.kind() == Route::Kind::brandImage ? settings_.brandAssets.image
                                                                  : settings_.brandAssets.font;
      if (!asset) {
        answer(HTTPResponse::notFound());
      } else {
        answer(HTTPResponse::file(asset->bytes, asset->contentType));
      }
      return;
    }
    case Route::Kind::help:
      answer(HTTPResponse::html(
          HelpPage::html(settings_.brand, settings_.hostname, settings_.port, helpNumericURL())));
      return;
    case Route::Kind::uploadPage:
      if (!settings_.uploads) {
        answer(HTTPResponse::notFound());
      } else {
        answer(HTTPResponse::html(UploadPage::html(settings_.brand)));
      }
      return;
    case Route::Kind::uploadStatus:
      if (!settings_.uploads) {
        answer(HTTPResponse::notFound());
      } else {
        answer(HTTPResponse::json(settings_.uploads->statusJSON()));
      }
      return;
    case Route::Kind::join:
      if (!settings_.joinAddresses) {
        answer(HTTPResponse::notFound());
      } else {
        answer(HTTPResponse::html(JoinPage::html(settings_.brand, joinAddresses())));
      }
      return;
    case Route::Kind::access:
      if (!settings_.accessGate) {
        answer(HTTPResponse::notFound());
      } else {
        receiveForm(request, std::move(initialBody));
      }
      return;
    case Route::Kind::screens:
    case Route::Kind::screen:
    case Route::Kind::screensPDF:
      serveScreens(route, request);
      return;
    case Route::Kind::notFound:
      answer(HTTPResponse::notFound());
      return;
    case Route::Kind::methodNotAllowed:
      answer(HTTPResponse::methodNotAllowed(Router::allowedMethods(request.path)));
      return;
    case Route::Kind::notImplemented:
      answer(HTTPResponse::notImplemented());
      return;
    case Route::Kind::uploadFile:
    case Route::Kind::resumableUpload:
      if (!settings_.uploads) {
        answer(HTTPResponse::notFound());
        return;
      }
      // Kept in upload_ before the upload starts, because onRead() looks there after handle()
      // returns to decide who arms the next read.
      upload_ = route.kind() == Route::Kind::uploadFile
                    ? settings_.uploads->handlerFor(shared_from_this())
                    : settings_.uploads->resumableHandlerFor(shared_from_this(), route.uploadID());
      if (!upload_) {
        answer(HTTPResponse::notFound());
        return;
      }
      upload_->startUpload(route.participant(), route.filename(), request, std::move(initialBody));
      return;
  }
  answer(HTTPResponse::notFound());
}

std::optional<std::int64_t> ClientConnection::systemWallClock() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

Bytes ClientConnection::dated(Bytes response) const {
  // Without a clock, or when the clock gives no time, the response goes out with no date.
  const std::optional<std::int64_t> now =
      settings_.wallClock ? settings_.wallClock() : std::nullopt;
  return now ? HTTPResponse::stampedWithDate(std::move(response), *now) : response;
}

void ClientConnection::answer(Bytes response) {
  // Only the body is cut off. The headers stay as built, so a Content-Length still describes what
  // GET would return.
  if (isHead_) response.resize(HTTPResponse::headLength(response));
  sendAndClose(std::move(response));
}

JoinPage::Addresses ClientConnection::joinAddresses() {
  JoinPage::Addresses addresses = settings_.joinAddresses();
  std::error_code localError;
  const asio::ip::tcp::endpoint local = socket_.local_endpoint(localError);
  std::error_code peerError;
  const asio::ip::address peer = asio::ip::make_address(peer_.text, peerError);
  // The access code is kept only for a peer on this machine. If either address cannot be
  // determined, the peer counts as remote and the code is removed. The caller has already checked
  // that the supplier exists.
  if (localError || peerError || !ClientAddress::isThisMachine(peer, local.address())) {
    addresses.accessCode.reset();
  }
  return addresses;
}

void ClientConnection::receiveForm(const HTTPRequest& request, Bytes initialBody) {
  // Judged now, while the request is at hand, but acted upon in answerForm() once the body is in.
  formIsCrossSite_ = AccessGate::isCrossSite(request);
  const auto length = request.contentLength();
  if (!length) {
    answer(HTTPResponse::jsonError("411 Length Required", "Content-Length required"));
    return;
  }
  if (*length > kMaxFormBytes) {
    answer(HTTPResponse::jsonError("413 Content Too Large", "form too large"));
    return;
  }
  // From here on onRead() appends incoming bytes to form_ instead of discarding them.
  formLength_ = static_cast<std::size_t>(*length);
  form_ = std::move(initialBody);
  // A short form often arrives together with its head, and then no further read is needed to
  // answer it.
  if (form_.size() >= *formLength_) {
    answerForm();
    return;
  }
  // The rest of a small form follows at once; a client that stalls is closed like a slow head.
  std::weak_ptr<ClientConnection> weak = weak_from_this();
  formDeadline_ = settings_.queue->after(settings_.headTimeout, [weak] {
    // A timer that fires after the answer has begun must not cut it off.
    if (auto self = weak.lock(); self && !self->answering_) self->close();
  });
}

void ClientConnection::answerForm() {
  formDeadline_.cancel();
  // Drops anything after the declared length: with a Content-Length of 20 and 25 bytes received,
  // only the first 20 are read as the form.
  form_.resize(*formLength_);
  // Never tried, so never counted as a wrong code. Answered once the body is in, as every form
  // is: a browser still sending it could lose an earlier answer to the reset.
  if (formIsCrossSite_) {
    settings_.logger.notice("cross-site access code form from %{public}s refused", remoteEndpoint_);
    answer(HTTPResponse::jsonError("403 Forbidden", "cross-site request refused"));
    return;
  }
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  answer(settings_.accessGate->answerForm(
      std::string_view(reinterpret_cast<const char*>(form_.data()), form_.size()), peer_, now,
      settings_.brand));
}

void ClientConnection::serveStatus() {
  // With no supplier the document is built from a default snapshot, and the viewer count is filled
  // in either way.
  StatusSnapshot snapshot = settings_.status ? settings_.status() : StatusSnapshot{};
  // The supplier does not know the viewers; the broadcaster does.
  snapshot.viewers = settings_.broadcaster->viewerCount() +
                     (settings_.updates ? settings_.updates->viewerCount() : 0);
  answer(HTTPResponse::json(snapshot.toJSON()));
}

void ClientConnection::serveScreens(const Route& route, const HTTPRequest& request) {
  const std::shared_ptr<ScreenHistory>& history = settings_.screens;
  if (!history || !history->isEnabled()) {
    answer(HTTPResponse::notFound());
    return;
  }
  if (route.kind() == Route::Kind::screens) {
    answer(HTTPResponse::json(ScreenReplies::listingJSON(history->screens())));
    return;
  }
  if (route.kind() == Route::Kind::screen) {
    const auto id = ScreenReplies::screenId(request.path);
    // A path without a valid id and an id the history does not know both end as not found.
    const auto screen = id ? history->find(*id) : std::nullopt;
    if (!screen) {
      answer(HTTPResponse::notFound());
      return;
    }
    answer(HTTPResponse::full("200 OK", "image/jpeg", *screen->jpeg,
                              {"ETag: " + ScreenReplies::etag(*screen)},
                              ScreenReplies::kScreenCacheControl));
    return;
  }
  // Taken once, so the check for emptiness and the document work on the same set of screens.
  const auto screens = history->screens();
  if (screens.empty()) {
    answer(HTTPResponse::notFound());  // a PDF of no pages does not open
    return;
  }
  ScreensPDF::Document document = ScreensPDF::build(screens);
  const auto name = ScreenReplies::pdfFileName(
      settings_.brand ? settings_.brand->name : std::nullopt, std::chrono::system_clock::now());
  // The head needs the total size, so the document is laid out in full before the first byte is
  // sent.
  Bytes head = HTTPResponse::head("200 OK", "application/pdf", document.size,
                                  {ScreenReplies::attachmentHeader(name)}, "no-store");
  sendDocumentAndClose(std::move(head), std::move(document));
}

void ClientConnection::sendDocumentAndClose(Bytes head, ScreensPDF::Document document) {
  if (isHead_) {
    sendAndClose(std::move(head));
    return;
  }
  // Set before the first write, so that a client which half-closes after its request still
  // receives the whole document.
  answering_ = true;
  // This path does not go through sendAndClose(), so the date is added here.
  head = dated(std::move(head));
  // The head first, then each piece; the JPEG pieces are the history's own buffers.
  auto pieces = std::make_shared<std::vector<ScreensPDF::Piece>>();
  pieces->push_back({std::string(head.begin(), head.end()), nullptr});
  for (auto& piece : document.pieces) pieces->push_back(std::move(piece));
  writePiece(std::move(pieces), 0);
}

// Writes one piece and calls itself with the next index when that write completes, so the pieces
// go out in order with never more than one write pending. After the last one the connection
// lingers like any other answer.
void ClientConnection::writePiece(std::shared_ptr<std::vector<ScreensPDF::Piece>> pieces,
                                  std::size_t index) {
  if (closed_) return;
  if (index == pieces->size()) {
    lingerThenClose();
    return;
  }
  // The reference and the buffer made from it point into the shared vector. The handler's copy of
  // `pieces` keeps them valid, and the vector must not change while writing.
  const ScreensPDF::Piece& piece = (*pieces)[index];
  const auto buffer = piece.jpeg ? asio::buffer(*piece.jpeg) : asio::buffer(piece.text);
  asio::async_write(
      socket_, buffer,
      [self = shared_from_this(), pieces, index](const std::error_code& error, std::size_t) {
        if (self->closed_) return;
        if (error) {
          self->close();
          return;
        }
        self->writePiece(pieces, index + 1);
      });
}

void ClientConnection::sendInterim(Bytes bytes) {
  VANTOREL_ASSERT_ON(*settings_.queue);
  // An interim answer is dropped when the final one has begun or another interim is still being
  // written.
  if (closed_ || answering_ || interimInFlight_) return;
  interimInFlight_ = true;
  auto message = std::make_shared<const Bytes>(std::move(bytes));
  asio::async_write(
      socket_, asio::buffer(*message),
      [self = shared_from_this(), message](const std::error_code& error, std::size_t) {
        // Cleared first, because sendAndClose() below would otherwise find it set and park the
        // reply once more, and it would never be sent.
        self->interimInFlight_ = false;
        if (self->closed_) return;
        if (error) {
          self->close();
          return;
        }
        if (self->finalReply_) {
          Bytes reply = std::move(*self->finalReply_);
          self->finalReply_.reset();
          self->sendAndClose(std::move(reply));
        }
      });
}

void ClientConnection::sendAndClose(Bytes bytes) {
  VANTOREL_ASSERT_ON(*settings_.queue);
  if (closed_) return;
  // Set even when the reply has to wait, so that no further interim answer can get in ahead of it.
  answering_ = true;
  bytes = dated(std::move(bytes));
  if (interimInFlight_) {
    finalReply_ = std::move(bytes);  // one write at a time: it follows the interim answer
    return;
  }
  // The write only borrows the bytes, so the handler shares ownership until it has completed.
  auto message = std::make_shared<const Bytes>(std::move(bytes));
  asio::async_write(
      socket_, asio::buffer(*message),
      [self = shared_from_this(), message](const std::error_code& error, std::size_t) {
        if (self->closed_) return;
        if (error) {
          self->close();
          return;
        }
        self->lingerThenClose();
      });
}

void ClientConnection::lingerThenClose() {
  // The answer is out: end our side, then read and drop what the client still sends until it
  // closes (or kLingerSeconds pass). Closing with unread bytes would send a reset, and a reset
  // can discard the answer before the client has read it.
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  // From now on the end of the client's stream closes the connection, where before it was ignored
  // to let the answer finish.
  lingering_ = true;
  std::weak_ptr<ClientConnection> weak = weak_from_this();
  // Limits the whole lingering phase. It is not extended by arriving data, so a client that keeps
  // sending cannot hold the connection open.
  lingerDeadline_ = settings_.queue->after(kLingerSeconds, [weak] {
    if (auto self = weak.lock()) self->close();
  });
  receive();
}

void ClientConnection::startStream(MJPEGFramer::Layout layout) {
  if (isHead_) {
    sendAndClose(HTTPResponse::mjpegHead());
    return;
  }
  auto opening =
      std::make_shared<const Bytes>(streamOpening(dated(HTTPResponse::mjpegHead()), layout));
  // The sender is created only after this write completes. It writes to the same socket from its
  // own lane, and starting it earlier could mix frames into the head.
  asio::async_write(
      socket_, asio::buffer(*opening),
      [self = shared_from_this(), opening, layout](const std::error_code& error, std::size_t) {
        if (self->closed_) return;
        if (error) {
          self->close();
          return;
        }
        auto sender = FrameSender::create(self->settings_.sendLane, self->socket_.native_handle(),
                                          layout, self->closeOnFailure());
        if (!sender) {
          self->close();
          return;
        }
        // The connection keeps the sender so it can stop it, and the sink holds its own reference,
        // so a frame being published during a close still finds a live sender.
        self->sender_ = sender;
        // The sink runs on the publisher's thread: it only hands the frame to the
        // sender's lane.
        self->subscription_ = self->settings_.broadcaster->subscribe(
            [sender](const Frame& frame) { sender->enqueue(frame); });
        self->watchViewer();
      });
}

// The callback may run on the send lane, but close() belongs on the queue, so it hops there first.
// It holds the queue itself and the connection only weakly, and so works even when the connection
// has already gone.
std::function<void()> ClientConnection::closeOnFailure() {
  std::weak_ptr<ClientConnection> weak = weak_from_this();
  return [weak, queue = settings_.queue] {
    queue->async([weak] {
      if (auto connection = weak.lock()) connection->close();
    });
  };
}

void ClientConnection::watchViewer() {
  std::weak_ptr<ClientConnection> weak = weak_from_this();
  const double interval = settings_.limits.viewerCheckInterval;
  // The timer repeats until close() cancels it; it does not keep the connection alive meanwhile.
  viewerWatch_ = settings_.queue->repeating(interval, interval, [weak] {
    if (auto connection = weak.lock()) connection->checkViewer();
  });
}

void ClientConnection::startUpdates() {
  if (isHead_) {
    sendAndClose(HTTPResponse::updatesHead());
    return;
  }
  auto head = std::make_shared<const Bytes>(dated(HTTPResponse::updatesHead()));
  // Follows the same order as startStream(): head first, then the sender, then the subscription,
  // so that no message can overtake the head.
  asio::async_write(
      socket_, asio::buffer(*head),
      [self = shared_from_this(), head](const std::error_code& error, std::size_t) {
        if (self->closed_) return;
        if (error) {
          self->close();
          return;
        }
        auto sender = UpdateSender::create(self->settings_.sendLane, self->socket_.native_handle(),
                                           self->settings_.updates, self->closeOnFailure());
        if (!sender) {
          self->close();
          return;
        }
        self->updateSender_ = sender;
        self->updatesSubscription_ = self->settings_.updates->subscribe(
            [sender](const UpdateBroadcaster::Message& message) { sender->enqueue(message); });
        self->watchViewer();
      });
}

void ClientConnection::checkViewer() {
  // The timer may fire once more around a close, or after endStream() has removed the
  // subscription.
  if (closed_ || (!subscription_ && !updatesSubscription_)) return;
  const double now = steadyNow();
  const double still = sender_         ? sender_->stillFor(now)
                       : updateSender_ ? updateSender_->stillFor(now)
                                       : 0.0;
  // Two limits apply. If viewers were ignored after 2 seconds and dropped after 10, one that is
  // still for 5 would be marked stalled, unmarked once data moves again, and closed on reaching
  // 10.
  if (still >= settings_.limits.viewerStallTimeout) {
    settings_.logger.notice("viewer %{public}s took no frame data for %{public}.0fs; closing",
                            remoteEndpoint_, still);
    close();
    return;
  }
  const bool stalled = still > settings_.limits.viewerIgnoredAfter;
  // The broadcaster is told only when the state changes, not at every check.
  if (stalled != markedStalled_) {
    markedStalled_ = stalled;
    if (subscription_) settings_.broadcaster->setStalled(*subscription_, stalled);
    if (updatesSubscription_) settings_.updates->setStalled(*updatesSubscription_, stalled);
  }
}

void ClientConnection::endStream(std::function<void()> done) {
  // Without a running frame stream there is nothing to finish, so `done` is called right here. On
  // the other path it is handed to the sender.
  if (closed_ || !sender_) {
    close();
    done();
    return;
  }
  if (subscription_) {
    // Unsubscribing comes first, so no new frame is queued behind the end of the stream.
    settings_.broadcaster->unsubscribe(*subscription_);
    subscription_.reset();
  }
  // The sender ends the stream on its lane and then releases its descriptor; this side's close
  // leaves it to that.
  std::shared_ptr<FrameSender> sender = std::move(sender_);
  // With sender_ empty, close() below does not call stop() on it, which would interfere with the
  // orderly end that finish() performs.
  sender_.reset();
  sender->finish(std::move(done));
  close();
}

void ClientConnection::close() {
  VANTOREL_ASSERT_ON(*settings_.queue);
  if (closed_) return;
  // Dropping the subscriptions or running the callback may release the last outside reference, and
  // the object has to survive until this method returns.
  auto keepAlive = shared_from_this();
  // Set before anything is torn down, so that a call back into close() from one of the steps below
  // returns at once.
  closed_ = true;
  headDeadline_.cancel();
  headDeadline_ = {};
  lingerDeadline_.cancel();
  lingerDeadline_ = {};
  viewerWatch_.cancel();
  viewerWatch_ = {};
  formDeadline_.cancel();
  if (upload_) upload_->abandonUpload();
  // The subscription goes before its sender is stopped, so the broadcaster does not go on feeding
  // a stopped sender. The updates pair below follows the same order.
  if (subscription_) {
    settings_.broadcaster->unsubscribe(*subscription_);
    subscription_.reset();
  }
  if (sender_) {
    sender_->stop();
    sender_.reset();
  }
  if (updatesSubscription_) {
    settings_.updates->unsubscribe(*updatesSubscription_);
    updatesSubscription_.reset();
  }
  if (updateSender_) {
    updateSender_->stop();
    updateSender_.reset();
  }
  std::error_code ignored;
  // Operations still pending complete with an error after this; their handlers see closed_ and do
  // nothing more.
  socket_.close(ignored);
  if (onClose) {
    // Moved out before the call, so the callback runs only once and stays intact even if it
    // changes onClose.
    auto callback = std::move(onClose);
    onClose = nullptr;
    callback(*this);
  }
}

// While no name is published the help page gives the numeric address, which the room can reach.
std::optional<std::string> ClientConnection::helpNumericURL() const {
  // Gives no address when there is no supplier, when a name is published, or when the numeric one
  // is empty.
  if (!settings_.joinAddresses) return std::nullopt;
  JoinPage::Addresses addresses = settings_.joinAddresses();
  if (addresses.nameURL || addresses.serverURL.empty()) return std::nullopt;
  // A member of a local object is not moved implicitly on return, so the explicit move saves a
  // copy.
  return std::move(addresses.serverURL);
}

}  // namespace vantorel
