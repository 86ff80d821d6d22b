// One accepted TCP connection of the stream server, from accept to close.
//
// A connection reads until it has a complete request head (bounded by `headTimeout` and by a
// 16 KiB head cap), routes it and answers with a page, a file, a JSON document or an error and
// closes; or, for "/stream", keeps the connection open and pushes every new frame as one
// multipart part, never holding more than one frame behind the one being sent (the newest frame
// wins); or, for "/updates", keeps it open and sends the updates stream's messages through an
// UpdateSender. For an upload it hands the request and the body bytes already read to an
// UploadHandler, which then drives the connection until it answers. Every connection handles
// exactly one request; every response ends with the connection closing.
//
// Thread-safety: every member, every socket callback and every field runs on the server queue
// (`Settings::queue`). Created by the StreamServer with std::make_shared and kept alive by the
// server's registry (and by its own pending socket operations) until it closes.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/capture/FrameBroadcaster.h"
#include "core/capture/UpdateBroadcaster.h"
#include "core/config/BrandConfig.h"
#include "core/http/AccessGate.h"
#include "core/http/ClientAddress.h"
#include "core/http/ConnectionLimits.h"
#include "core/http/FrameSender.h"
#include "core/http/HTTPRequest.h"
#include "core/http/MJPEGFramer.h"
#include "core/http/Route.h"
#include "core/http/StatusSnapshot.h"
#include "core/http/UpdateSender.h"
#include "core/http/UploadHandler.h"
#include "core/http/UploadService.h"
#include "core/lookback/ScreenHistory.h"
#include "core/lookback/ScreensPDF.h"
#include "core/pages/JoinPage.h"
#include "core/support/Bytes.h"
#include "core/support/Logger.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // The socket type: its handlers run on the server queue's strand.
  using Socket = asio::basic_stream_socket<asio::ip::tcp, SerialQueue::Strand>;
  using StatusProvider = std::function<StatusSnapshot()>;
  // Seconds since the epoch for the Date header; nothing for a server without a clock, whose
  // responses then carry no Date (RFC 9110, 6.6.1).
  using WallClock = std::function<std::optional<std::int64_t>()>;
  // The system's clock.
  [[nodiscard]] static std::optional<std::int64_t> systemWallClock();

  // Largest single read (256 KiB). A head over HTTPRequest::kMaxHeadBytes, complete or not, is
  // answered 431 and a malformed complete head 400, each followed by the close.
  static constexpr std::size_t kMaxReadBytes = 262144;

  // What the server shares with each connection it creates.
  struct Settings {
    std::shared_ptr<const SerialQueue> queue;           // the server queue
    std::shared_ptr<FrameBroadcaster> broadcaster;      // never null
    std::optional<BrandConfig> brand;                   // for the pages
    BrandConfig::Assets brandAssets;                    // "/brand/image" and "/brand/font"
    std::shared_ptr<UploadService> uploads;             // null: upload routes answer 404
    StatusProvider status;                              // called on the server queue
    Logger logger{"server"};                            // the server's handle
    std::string hostname;                               // for the help page
    std::uint16_t port = 80;                            // the listening port, for the help page
    double headTimeout = 15.0;                          // seconds allowed for the request head
    std::shared_ptr<const SerialQueue> admissionQueue;  // handed to the upload flow
    ConnectionLimits limits;                            // the stalled-viewer rules
    // The send lane this connection's frames go out on, if it streams (never null): frames are
    // sent there with sendfile from one shared file per frame, or as a gather write of the
    // shared frame buffer and the trailer when a file cannot be made. Either way no viewer
    // costs a copy of the frame.
    std::shared_ptr<FrameSender::Lane> sendLane;
    // The updates stream's messages (null: "/updates" answers 404).
    std::shared_ptr<UpdateBroadcaster> updates;
    // The room's access code (null: everything is open, and "/access" answers 404).
    std::shared_ptr<AccessGate> accessGate;
    // The addresses the join page shows (and the help page while no name is published); called
    // on the server queue. Empty: "/join" answers 404.
    std::function<JoinPage::Addresses()> joinAddresses;
    // The clock of the Date header; called on the server queue.
    WallClock wallClock = systemWallClock;
    // The screens viewers may look back at (null, or look-back off: "/screens…" answer 404).
    std::shared_ptr<ScreenHistory> screens;
  };

  // The largest access-code form body accepted; a longer one gets 413.
  static constexpr std::int64_t kMaxFormBytes = 256;

  // Takes the accepted socket; `remoteEndpoint` is its peer's text ("127.0.0.1:51234") and
  // `peer` the address alone and the client it counts as.
  ClientConnection(Socket socket, std::string remoteEndpoint, ClientAddress peer,
                   Settings settings);
  ~ClientConnection();

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Set by the server before start(); called once by close() with this connection.
  std::function<void(ClientConnection&)> onClose;

  // Begins serving: arms the head deadline and the first read. Called once.
  void start();

  // Ends the connection: cancels the deadline, abandons an active upload, removes the frame
  // subscription, stops the frame sender (which drops its waiting frame), closes the socket
  // (pending sends complete with an error) and calls onClose. Idempotent.
  void close();

  // Ends the connection as the program ends: a stream gets its closing delimiter after the part
  // in flight, then closes (see FrameSender::finish); any other connection closes at once. `done`
  // runs once either way, on the server queue or on the stream's send lane.
  void endStream(std::function<void()> done);

  // Sends `bytes` as one complete message and closes once the send has finished, successfully or
  // not. While it is in flight the connection keeps reading and discarding what the client sends;
  // a client that finishes sending (half-closes) still receives the whole answer. After a
  // successful send the connection ends its side at once and closes when the client closes, or
  // after kLingerSeconds, so that unread bytes from the client never reset the answer away.
  static constexpr double kLingerSeconds = 2.0;
  void sendAndClose(Bytes bytes);

  // Sends an interim response ("100 Continue") and keeps the connection open. A sendAndClose
  // asked for while it is in flight is sent right after it.
  void sendInterim(Bytes bytes);

  // Arms one read of at least 1 and at most kMaxReadBytes bytes whose completion is the receive
  // step (the upload flow re-arms it while it receives a body; that read goes into the upload's
  // own buffer, of its size). Ignored once closed.
  void receive();

  // For the upload flow.
  [[nodiscard]] bool isClosed() const { return closed_; }
  [[nodiscard]] const std::string& remoteEndpoint() const { return remoteEndpoint_; }
  [[nodiscard]] const ClientAddress& peer() const { return peer_; }
  [[nodiscard]] const std::shared_ptr<const SerialQueue>& queue() const { return settings_.queue; }
  [[nodiscard]] const std::shared_ptr<const SerialQueue>& admissionQueue() const {
    return settings_.admissionQueue;
  }
  // Subsystem "com.kelvaro.vantorel", category "upload".
  [[nodiscard]] const Logger& uploadLogger() const { return uploadLogger_; }

 private:
  void scheduleHeadDeadline();
  void onRead(const std::error_code& error, std::size_t count);
  // The completion of a read into the upload's body space.
  void onBodyRead(const std::error_code& error, std::size_t count);
  // Answers a refused head (400 or 431) and closes.
  void refuseHead(HTTPRequest::Outcome outcome);
  void handle(const HTTPRequest& request, Bytes initialBody);
  // Answers `response`; for HEAD only its head.
  void answer(Bytes response);
  // `response` with the Date header, when the server has a clock.
  [[nodiscard]] Bytes dated(Bytes response) const;
  // The numeric address the help page gives while no name is published (none without
  // joinAddresses, or while the name is published).
  [[nodiscard]] std::optional<std::string> helpNumericURL() const;
  void lingerThenClose();
  void serveStatus();
  void serveScreens(const Route& route, const HTTPRequest& request);
  // Sends `head` and then the document's pieces one after another (the head alone for HEAD).
  void sendDocumentAndClose(Bytes head, ScreensPDF::Document document);
  void writePiece(std::shared_ptr<std::vector<ScreensPDF::Piece>> pieces, std::size_t index);
  // The join page's addresses; the access code only for a request from this machine (the
  // presenter's projector), never for a participant's device.
  JoinPage::Addresses joinAddresses();
  // The "/access" form: waits for its body (at most kMaxFormBytes), then answers it.
  void receiveForm(const HTTPRequest& request, Bytes initialBody);
  void answerForm();
  // Sends the stream opening for `layout`, then subscribes a sink that hands every frame to this
  // connection's FrameSender on its send lane.
  void startStream(MJPEGFramer::Layout layout);
  // Sends the updates head, then counts the viewer and subscribes its UpdateSender.
  void startUpdates();
  // A failed send on a lane closes the connection, back on the server queue.
  [[nodiscard]] std::function<void()> closeOnFailure();
  void watchViewer();
  // Every viewerCheckInterval while streaming: closes a viewer stalled for viewerStallTimeout and
  // marks one stalled for viewerIgnoredAfter.
  void checkViewer();

  // Constant after construction.
  const Settings settings_;
  const std::string remoteEndpoint_;
  const ClientAddress peer_;
  const Logger uploadLogger_{"upload"};

  Socket socket_;
  // The read buffer: kMaxReadBytes while a head or a body is read, small once streaming (a
  // viewer sends nothing; the read only detects its departure).
  std::unique_ptr<std::uint8_t[]> readBuffer_;
  std::size_t readBufferSize_ = 0;
  Bytes buffer_;            // bytes received before the head was complete
  bool isHead_ = false;     // the request's method is HEAD
  bool handled_ = false;    // a complete head has been parsed and dispatched
  bool closed_ = false;     // close() has run
  bool answering_ = false;  // a one-shot response is being sent
  bool readArmed_ = false;  // a read is outstanding
  bool lingering_ = false;  // the answer is out; waiting for the client to close
  TaskHandle lingerDeadline_;
  std::optional<FrameBroadcaster::SubscriptionId> subscription_;
  std::shared_ptr<FrameSender> sender_;  // while streaming
  std::optional<UpdateBroadcaster::SubscriptionId> updatesSubscription_;
  std::shared_ptr<UpdateSender> updateSender_;  // while sending updates
  bool markedStalled_ = false;  // the broadcaster leaves this viewer out of the active count
  TaskHandle viewerWatch_;
  bool interimInFlight_ = false;     // a "100 Continue" is being sent
  std::optional<Bytes> finalReply_;  // a sendAndClose waiting for the interim answer
  TaskHandle headDeadline_;
  std::unique_ptr<UploadHandler> upload_;  // the upload half, once an upload route arrived
  std::optional<std::size_t> formLength_;  // the declared length of an access-code form body
  Bytes form_;                             // the form body received so far
  bool formIsCrossSite_ = false;           // the form came from another site's page
  TaskHandle formDeadline_;
};

}  // namespace vantorel
