/*
 * Carries one PUT from its headers to its reply, hopping between the server queue, the admission
 * queue and the sink. startUpload checks the request and posts performAdmission, which reserves
 * the slot and the file; completeAdmission brings the result back and fills upload_. Chunks then
 * pass through feedUpload or bodyReceived to the sink, and continueAfterChunk asks for more,
 * finishes or gives up. upload_ is used on the server queue only and marks a live upload: the
 * first ending to empty it wins, and later callbacks find it empty and return.
 */
#include "core/uploads/UploadFlow.h"

#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/http/HTTPResponse.h"
#include "core/uploads/UploadNaming.h"

namespace vantorel {
namespace {

constexpr std::int64_t kGigabyte = 1073741824;

double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string oneDecimal(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// The file is already stored when this runs, so a name that dump rejects must not turn the success
// into an exception; the client then gets an empty object.
std::string createdBody(const std::string& name) {
  try {
    return nlohmann::json{{"file", name}}.dump();
  } catch (...) {
    return "{}";
  }
}

}  // namespace

UploadFlow::UploadFlow(std::weak_ptr<Host> host, const SerialQueue& queue,
                       const SerialQueue& admissionQueue, std::shared_ptr<UploadController> uploads,
                       UploadSink::Options sinkOptions)
    : host_(std::move(host)),
      queue_(queue.executor()),
      admissionQueue_(admissionQueue.executor()),
      uploads_(std::move(uploads)),
      sinkOptions_(std::move(sinkOptions)) {}

// The host is held weakly, so one that no longer exists counts as closed.
bool UploadFlow::hostClosed() const {
  auto host = host_.lock();
  return !host || host->isClosed();
}

void UploadFlow::reply(Bytes response) {
  auto host = host_.lock();
  if (host && !host->isClosed()) host->sendAndClose(std::move(response));
}

// Posting runs the work after the caller has returned, never inside it. The shared pointer keeps
// the flow alive until then.
void UploadFlow::onServerQueue(std::function<void(UploadFlow&)> work) {
  asio::post(queue_, [self = shared_from_this(), work = std::move(work)] { work(*self); });
}

std::variant<UploadFlow::Names, UploadFlow::Refusal> UploadFlow::checkNames(
    const std::string& participant, const std::string& filename) {
  auto label = UploadNaming::participantLabel(participant);
  if (!label) return Refusal{"400 Bad Request", "name must contain letters or digits"};
  auto name = UploadNaming::fileName(filename);
  if (!name) {
    // The extension is examined only after the name was refused, to choose the answer: one outside
    // the accepted list gets 415 with that list, and any other bad name gets 400.
    const std::string extension = UploadNaming::pathExtension(filename);
    if (!extension.empty() && !UploadNaming::isAllowedExtension(extension)) {
      return Refusal{"415 Unsupported Media Type",
                     "file type not accepted; allowed: " + UploadNaming::allowedExtensionList()};
    }
    return Refusal{"400 Bad Request", "file name must contain letters or digits and an extension"};
  }
  return Names{std::move(*label), std::move(*name)};
}

std::optional<UploadFlow::Refusal> UploadFlow::checkLength(std::int64_t declared,
                                                           std::int64_t maxBytes) {
  if (declared < 1) return Refusal{"400 Bad Request", "empty file"};
  if (declared > maxBytes) {
    // The division drops fractions, so a limit of 5368709120 bytes is reported as 5 GB.
    return Refusal{"413 Payload Too Large",
                   "files over " + std::to_string(maxBytes / kGigabyte) + " GB are not accepted"};
  }
  return std::nullopt;
}

// "Expect: 100-continue" (the only expectation there is; its token is case-insensitive).
bool UploadFlow::expectsContinue(const HTTPRequest& request) {
  const auto found = request.headers.find(std::string_view("expect"));
  // 12 is the length of the token, so the loop below stays within the value. "100-Continue"
  // matches after lowering its C, while a longer value is not recognised.
  if (found == request.headers.end() || found->second.size() != 12) return false;
  constexpr std::string_view kToken = "100-continue";
  for (std::size_t i = 0; i < kToken.size(); ++i) {
    const char c = found->second[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kToken[i]) return false;
  }
  return true;
}

void UploadFlow::startUpload(const std::string& participant, const std::string& filename,
                             const HTTPRequest& request, Bytes initialBody) {
  VANTOREL_ASSERT_ON(queue_);
  if (!uploads_) {
    reply(HTTPResponse::notFound());
    return;
  }
  auto names = checkNames(participant, filename);
  if (auto* refused = std::get_if<Refusal>(&names)) {
    reply(HTTPResponse::jsonError(refused->status, refused->message));
    return;
  }
  const auto declared = request.contentLength();
  if (!declared) {
    reply(HTTPResponse::jsonError("411 Length Required", "Content-Length required"));
    return;
  }
  if (auto refused = checkLength(*declared, uploads_->maxBytes())) {
    reply(HTTPResponse::jsonError(refused->status, refused->message));
    return;
  }
  Names& checked = std::get<Names>(names);
  // Set before the work is posted, as completeAdmission reads the peer's state back and clears
  // admitting_.
  admitting_ = true;
  peerDuringAdmission_ = PeerState::sending;
  expectsContinue_ = expectsContinue(request);
  auto host = host_.lock();
  std::string client = host ? host->client() : std::string();
  // The job holds the flow strongly: even if the connection ends meanwhile, completeAdmission
  // still runs and gives back the slot and the file. The first body bytes travel along, so that
  // they are fed before anything read later.
  asio::post(admissionQueue_, [self = shared_from_this(), controller = uploads_,
                               label = std::move(checked.label), name = std::move(checked.name),
                               declared = *declared, client = std::move(client),
                               body = std::move(initialBody)]() mutable {
    AdmissionOutcome outcome = self->performAdmission(controller, label, name, declared, client);
    // Posted from within the admission job. An admission that takes this slot can only run in a
    // later job, so its giveWay reaches the server queue after completeAdmission has filled
    // upload_.
    asio::post(self->queue_,
               [self, outcome = std::move(outcome), body = std::move(body)]() mutable {
                 self->completeAdmission(std::move(outcome), std::move(body));
               });
  });
}

// Runs on the admission queue, so it returns the upload by value instead of touching upload_.
// Steps are undone in reverse when a later one fails: a failed reserve releases the slot, and a
// failed createPartial first aborts the reservation and then releases the slot.
UploadFlow::AdmissionOutcome UploadFlow::performAdmission(
    const std::shared_ptr<UploadController>& controller, const std::string& label,
    const std::string& name, std::int64_t declared, const std::string& client) {
  // A newcomer may take this upload's slot while it runs (the slots are shared fairly).
  auto slot = std::make_shared<UploadController::Slot>(declared);
  std::weak_ptr<UploadFlow> weak = weak_from_this();
  const SerialQueue::Strand serverQueue = queue_;
  // The capture is weak because the upload owns the slot and the slot owns this callback; a strong
  // pointer would form a cycle that keeps the flow alive. It posts because another upload's
  // admission calls it, away from the server queue.
  slot->giveWay = [weak, serverQueue] {
    asio::post(serverQueue, [weak] {
      if (auto flow = weak.lock()) flow->giveWay();
    });
  };
  switch (controller->admit(declared, client, slot)) {
    case UploadController::Admission::disabled:
      return Refused{HTTPResponse::jsonError(
          "403 Forbidden", "Uploads are closed right now, ask your Pro to open them")};
    case UploadController::Admission::busy:
      return Refused{HTTPResponse::busy()};
    case UploadController::Admission::noSpace:
      return Refused{HTTPResponse::jsonError("507 Insufficient Storage",
                                             "not enough space on the Pro's disk")};
    case UploadController::Admission::admitted:
      break;
  }
  // Fetched once and kept with the upload, so that the reservation, the placing and any abort go
  // to the same store even if setStore is called in between.
  std::shared_ptr<UploadStore> store = controller->store();
  auto reservation = store->reserve(label, name);
  if (!reservation) {
    controller->release(declared, client, slot);
    logger_.error("reserve %{public}s/%{public}s failed: %{public}s", label, name,
                  reservation.error().description());
    return Refused{
        HTTPResponse::jsonError("500 Internal Server Error", "could not create the file")};
  }
  auto file = store->createPartial(*reservation);
  if (!file) {
    store->abort(*reservation);
    controller->release(declared, client, slot);
    logger_.error("open %{public}s failed: %{public}s", reservation->partialURL.string(),
                  file.error().description());
    return Refused{
        HTTPResponse::jsonError("500 Internal Server Error", "could not write the file")};
  }
  // A copy for this upload: the limits come from the controller, and the fresh hasher is shared by
  // the sink and the flow, which reads its digest once the sink has finished.
  UploadSink::Options options = sinkOptions_;
  options.stallTimeout = controller->stallTimeout();
  options.minBytesPerSecond = controller->minBytesPerSecond();
  options.hasher = std::make_shared<ContentHasher>();
  std::shared_ptr<ContentHasher> hasher = options.hasher;
  auto sink =
      UploadSink::create(std::move(*file), reservation->partialURL, options, [weak, serverQueue] {
        asio::post(serverQueue, [weak] {
          if (auto flow = weak.lock())
            flow->failUpload("408 Request Timeout", "connection stalled, retry");
        });
      });
  ActiveUpload upload{
      controller,     store,  std::move(*reservation), std::move(sink),  declared, 0,
      wallClockNow(), client, std::move(slot),         std::move(hasher)};
  return Admitted{std::move(upload), label, name};
}

void UploadFlow::completeAdmission(AdmissionOutcome outcome, Bytes initialBody) {
  const PeerState peer = peerDuringAdmission_;
  admitting_ = false;
  if (auto* refused = std::get_if<Refused>(&outcome)) {
    reply(std::move(refused->response));
    return;
  }
  Admitted& admitted = std::get<Admitted>(outcome);
  // The connection can close while admission runs. upload_ is still empty at this point, so
  // abandonUpload would do nothing, and its three steps are done here on the local upload.
  if (hostClosed()) {
    ActiveUpload& upload = admitted.upload;
    upload.sink->abort();
    upload.store->abort(upload.reservation);
    upload.controller->release(upload.declared, upload.client, upload.slot);
    return;
  }
  const std::int64_t declared = admitted.upload.declared;
  upload_ = std::move(admitted.upload);
  auto host = host_.lock();
  logger_.notice("start %{public}s %{public}s %lld bytes from %{public}s", admitted.label,
                 admitted.name, declared, host ? host->remoteEndpoint() : std::string());
  // The client holds the body back until told to go on (it would wait about a second otherwise).
  if (host && expectsContinue_ && peer == PeerState::sending &&
      static_cast<std::int64_t>(initialBody.size()) < declared) {
    host->sendInterim(HTTPResponse::continueInterim());
  }
  // Called even with an empty body: take then posts continueAfterChunk, which asks the host for
  // the first read.
  feedUpload(std::move(initialBody), peer);
}

void UploadFlow::feedUpload(Bytes chunk, PeerState peer) {
  VANTOREL_ASSERT_ON(queue_);
  if (!upload_) return;
  std::int64_t length = static_cast<std::int64_t>(chunk.size());
  const bool complete = take(length, peer);
  // Cut to the bytes that take counted. If nothing is left there is nothing to write, and take has
  // already posted the next step.
  chunk.resize(static_cast<std::size_t>(length));
  if (chunk.empty()) return;
  upload_->sink->write(std::move(chunk), writeCompletion(complete, peer));
}

UploadSink::Space UploadFlow::bodySpace() const {
  VANTOREL_ASSERT_ON(queue_);
  return upload_ ? upload_->sink->receiveSpace() : UploadSink::Space{};
}

// The counterpart of feedUpload for bytes already placed in the sink's own space from bodySpace;
// only their count is passed on, trimmed in the same way.
void UploadFlow::bodyReceived(std::size_t count, PeerState peer) {
  VANTOREL_ASSERT_ON(queue_);
  if (!upload_) return;
  std::int64_t length = static_cast<std::int64_t>(count);
  const bool complete = take(length, peer);
  if (length == 0) return;
  upload_->sink->received(static_cast<std::size_t>(length), writeCompletion(complete, peer));
}

bool UploadFlow::take(std::int64_t& length, PeerState peer) {
  // Bytes past the declared length are not this body (a second request in the same packet):
  // they are left out, and the connection closes once the upload is answered.
  length = std::min(length, upload_->declared - upload_->received);
  upload_->received += length;
  // Atomic, because slotToTake reads it on the admission queue while the body is still arriving.
  upload_->slot->received.store(upload_->received);
  const bool complete = upload_->received == upload_->declared;
  // With nothing to write, no sink completion will come to move the upload on, so the next step is
  // posted from here.
  if (length == 0) {
    onServerQueue([complete, peer](UploadFlow& flow) {
      flow.continueAfterChunk(std::nullopt, complete, peer);
    });
  }
  return complete;
}

UploadSink::Completion UploadFlow::writeCompletion(bool complete, PeerState peer) {
  // A completion that arrives after the flow is gone is dropped. complete and peer are captured as
  // they stood when this chunk was counted, not as they may be when the write ends.
  std::weak_ptr<UploadFlow> weak = weak_from_this();
  const SerialQueue::Strand serverQueue = queue_;
  // Back to the server queue on the thread that wrote the chunk, which goes idle next.
  return [weak, serverQueue, complete, peer](std::optional<UploadSinkError> error) {
    SerialQueue::handOff(serverQueue, [weak, error = std::move(error), complete, peer] {
      if (auto flow = weak.lock()) flow->continueAfterChunk(error, complete, peer);
    });
  };
}

void UploadFlow::continueAfterChunk(std::optional<UploadSinkError> error, bool complete,
                                    PeerState peer) {
  if (!upload_) return;
  // A sink that its stall timer closed fails the write in flight too; the timer's own 408 reply
  // is on its way and is the right answer.
  if (error && error->kind == UploadSinkError::Kind::closed) return;
  if (error) {
    logger_.error("write failed: %{public}s", error->description());
    failWrite(*error);
    return;
  }
  // Tested before the peer's state: a client that sends its last byte and closes at once still
  // gets its file stored.
  if (complete) {
    finishUpload();
    return;
  }
  if (peer == PeerState::finishedSending) {
    // The client ended its side with part of the body missing, but it still reads: tell it.
    logger_.notice("connection closed after %lld of %lld bytes; dropping partial",
                   upload_->received, upload_->declared);
    failUpload("400 Bad Request", "body shorter than Content-Length");
    return;
  }
  if (peer == PeerState::failed) {
    logger_.notice("connection closed after %lld of %lld bytes; dropping partial",
                   upload_->received, upload_->declared);
    // The connection has failed, so unlike the case above no reply is tried; the partial file goes
    // and the host is closed.
    abandonUpload();
    if (auto host = host_.lock()) host->close();
    return;
  }
  if (auto host = host_.lock()) {
    // The next read is requested only once the previous chunk is written, so a slow disk slows the
    // client down instead of letting chunks pile up in memory.
    host->receiveNext();
  } else {
    abandonUpload();
  }
}

// The file may be placed only after the sink reports that it has finished, so the rest waits in
// finishedWriting.
void UploadFlow::finishUpload() {
  std::weak_ptr<UploadFlow> weak = weak_from_this();
  const SerialQueue::Strand serverQueue = queue_;
  upload_->sink->finish([weak, serverQueue](std::optional<UploadSinkError> error) {
    asio::post(serverQueue, [weak, error = std::move(error)] {
      if (auto flow = weak.lock()) flow->finishedWriting(error);
    });
  });
}

void UploadFlow::finishedWriting(std::optional<UploadSinkError> error) {
  if (!upload_) return;
  if (error) {
    logger_.error("finish failed: %{public}s", error->description());
    failWrite(*error);
    return;
  }
  auto placed =
      upload_->store->place(upload_->reservation, upload_->received, upload_->hasher->digest());
  // upload_ is still set here, so failUpload can remove the partial file and release the slot.
  if (!placed) {
    logger_.error("commit failed: %{public}s", placed.error().description());
    failUpload("500 Internal Server Error", "could not place the file");
    return;
  }
  // Emptied before the release and the reply, so a late stall report or giveWay finds no upload
  // and cannot send a second answer. The reservation lasts until the file is in place.
  ActiveUpload upload = std::move(*upload_);
  upload_.reset();
  upload.controller->release(upload.declared, upload.client, upload.slot);
  // The name actually used: a file that appeared meanwhile moves the upload to the next name.
  const std::string finalName = placed->file.filename().string();
  logger_.notice("done %{public}s %{public}s %lld bytes in %{public}s s",
                 upload.reservation.participant, finalName, upload.received,
                 oneDecimal(wallClockNow() - upload.startedAt));
  // A duplicate is answered with 200 and a newly stored file with 201, both with the name in the
  // store.
  reply(HTTPResponse::json(placed->isDuplicate ? "200 OK" : "201 Created", createdBody(finalName)));
}

// The check on upload_ lets only the first of several failures reply. The slot and the partial
// file are given back before the client hears of it and can retry.
void UploadFlow::failUpload(const std::string& status, const std::string& message) {
  if (!upload_) return;
  logger_.notice("abort (%{public}s): %{public}s", status, message);
  abandonUpload();
  reply(HTTPResponse::jsonError(status, message));
}

void UploadFlow::failWrite(const UploadSinkError& error) {
  // The disk can still fill up after admission found room, since other programs write to it too;
  // the client gets the same 507 as at admission.
  if (error.kind == UploadSinkError::Kind::noSpace) {
    failUpload("507 Insufficient Storage", "not enough space on the Pro's disk");
  } else {
    failUpload("500 Internal Server Error", "could not write the file");
  }
}

void UploadFlow::giveWay() {
  // A body that arrived whole meanwhile is stored all the same.
  if (!upload_ || upload_->received == upload_->declared) return;
  logger_.notice("abort (503): slot given to a newcomer after %lld of %lld bytes",
                 upload_->received, upload_->declared);
  // The controller stopped counting this slot when it was taken, so the release inside returns
  // early; the sink and the partial file still have to be dropped here.
  abandonUpload();
  reply(HTTPResponse::busy());
}

void UploadFlow::abandonUpload() {
  VANTOREL_ASSERT_ON(queue_);
  if (!upload_) return;
  // Moved out first, so a second call finds nothing to do. The sink is aborted before the store
  // drops the partial file it writes to, and the reserved bytes are released last.
  ActiveUpload upload = std::move(*upload_);
  upload_.reset();
  upload.sink->abort();
  upload.store->abort(upload.reservation);
  upload.controller->release(upload.declared, upload.client, upload.slot);
}

}  // namespace vantorel
