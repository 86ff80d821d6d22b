/*
 * Answers one request of the tus resumable-upload protocol: it creates an upload, reports or ends
 * it, or appends a body to its partial file. start() checks the request and picks the path.
 * Creation and PATCH admission run on the admission queue and post their outcome back to the
 * server queue. A running PATCH then loops: take() counts a chunk, the sink writes it, and the
 * completion asks the host for more. Its ways out meet in endPatch(), which settles offset, slot
 * and space, and hands a full upload to complete().
 */
#include "core/uploads/TusFlow.h"

#include <unistd.h>

#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/http/ClientConnection.h"
#include "core/http/HTTPResponse.h"
#include "core/uploads/ConnectionHost.h"
#include "core/uploads/TusProtocol.h"

namespace vantorel {
namespace {

const std::string kResumableHeader = "Tus-Resumable: " + std::string(TusProtocol::kVersion);
const TusFlow::Refused kBusy{"503 Service Unavailable", "busy, retry in a few seconds"};

std::string headerValue(const HTTPRequest& request, std::string_view name) {
  const auto found = request.headers.find(name);
  return found == request.headers.end() ? std::string() : found->second;
}

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

HTTPResponse::ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string jsonObject(const char* key, const std::string& value) {
  // dump() throws on text that is not valid UTF-8; the client then gets an empty object.
  try {
    return nlohmann::json{{key, value}}.dump();
  } catch (...) {
    return "{}";
  }
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string oneDecimal(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

std::string fileHeader(const std::string& name) {
  return "Vantorel-File: " + TusProtocol::encodeComponent(name);
}

}  // namespace

// An empty `uploadID` means the request addresses the collection, where POST creates an upload.
TusFlow::TusFlow(std::weak_ptr<UploadFlow::Host> host, const SerialQueue& queue,
                 const SerialQueue& admissionQueue, std::shared_ptr<UploadController> controller,
                 std::shared_ptr<TusUploads> uploads, std::string uploadID,
                 UploadSink::Options sinkOptions)
    : host_(std::move(host)),
      queue_(queue.executor()),
      admissionQueue_(admissionQueue.executor()),
      controller_(std::move(controller)),
      uploads_(std::move(uploads)),
      uploadID_(std::move(uploadID)),
      sinkOptions_(std::move(sinkOptions)) {}

bool TusFlow::hostClosed() const {
  auto host = host_.lock();
  return !host || host->isClosed();
}

// With isHead_ set, the finished response is cut back to its head, so callers build it as for
// other methods. A closed or vanished host drops the reply silently.
void TusFlow::reply(Bytes response) {
  if (isHead_) response.resize(HTTPResponse::headLength(response));
  auto host = host_.lock();
  if (host && !host->isClosed()) host->sendAndClose(std::move(response));
}

// Any status starting with 503 also gets Retry-After, so the callers that refuse with kBusy need
// not add it.
void TusFlow::replyError(const Refused& refusal, std::vector<std::string> headers) {
  headers.push_back(kResumableHeader);
  if (refusal.status.starts_with("503")) {
    headers.push_back("Retry-After: " + std::to_string(HTTPResponse::kBusyRetrySeconds));
  }
  reply(HTTPResponse::full(refusal.status, "application/json",
                           bytesOf(jsonObject("error", refusal.message)), headers, "no-store"));
}

void TusFlow::replyNoContent(std::vector<std::string> headers) {
  headers.push_back(kResumableHeader);
  reply(HTTPResponse::noContent(headers));
}

// storedAs is set once complete() has placed the file, so the file header tells a client that the
// upload is finished and under which name.
std::vector<std::string> TusFlow::stateHeaders(const Upload& upload) const {
  std::vector<std::string> headers = {"Upload-Offset: " + std::to_string(upload.offset)};
  headers.push_back("Upload-Expires: " + TusProtocol::httpDate(upload.expiresAt));
  if (upload.storedAs) headers.push_back(fileHeader(*upload.storedAs));
  return headers;
}

// OPTIONS is answered before the version check, because a client uses it to learn which version to
// send. `initialBody` goes to PATCH alone; the other methods drop it.
void TusFlow::start(const HTTPRequest& request, Bytes initialBody) {
  if (!controller_ || !uploads_) {
    reply(HTTPResponse::notFound());
    return;
  }
  const std::string& method = request.method;
  isHead_ = method == "HEAD";
  if (method == "OPTIONS") {
    replyNoContent({"Tus-Version: " + std::string(TusProtocol::kVersion),
                    "Tus-Extension: " + std::string(TusProtocol::kExtensions),
                    "Tus-Max-Size: " + std::to_string(controller_->maxBytes())});
    return;
  }
  if (headerValue(request, "tus-resumable") != TusProtocol::kVersion) {
    replyError({"412 Precondition Failed", "Tus-Resumable: 1.0.0 required"},
               {"Tus-Version: " + std::string(TusProtocol::kVersion)});
    return;
  }
  if (uploadID_.empty()) {
    if (method == "POST") {
      create(request);
    } else {
      replyError({"405 Method Not Allowed", "method not allowed"}, {"Allow: OPTIONS, POST"});
    }
    return;
  }
  if (method == "HEAD") {
    head();
  } else if (method == "PATCH") {
    patch(request, std::move(initialBody));
  } else if (method == "DELETE") {
    terminate();
  } else {
    replyError({"405 Method Not Allowed", "method not allowed"},
               {"Allow: OPTIONS, HEAD, PATCH, DELETE"});
  }
}

// Finds the upload for HEAD, PATCH and DELETE, or answers 404 and returns null, after which the
// caller just returns. A PATCH still running is ended first, so its written bytes are already in
// the offset read afterwards.
std::shared_ptr<TusFlow::Upload> TusFlow::knownUpload() {
  std::shared_ptr<Upload> upload =
      TusProtocol::isUploadID(uploadID_) ? uploads_->find(uploadID_) : nullptr;
  if (!upload) {
    replyError({"404 Not Found", "no such upload"});
    return nullptr;
  }
  // A PATCH that still holds it belongs to a connection its client has given up.
  if (upload->interruptPatch) {
    // Copied before the call because interrupt() sets interruptPatch to null, which would destroy
    // the function while it is still running.
    auto interrupt = upload->interruptPatch;
    interrupt();
  }
  return upload;
}

// --- creation

void TusFlow::create(const HTTPRequest& request) {
  const auto metadata = TusProtocol::parseMetadata(headerValue(request, "upload-metadata"));
  if (!metadata) {
    replyError({"400 Bad Request", "Upload-Metadata is malformed"});
    return;
  }
  const auto value = [&](const std::string& key) {
    const auto found = metadata->find(key);
    return found == metadata->end() ? std::string() : found->second;
  };
  auto names = UploadFlow::checkNames(value("participant"), value("filename"));
  if (auto* refused = std::get_if<Refused>(&names)) {
    replyError(*refused);
    return;
  }
  const auto length = TusProtocol::parseCount(headerValue(request, "upload-length"));
  if (!length) {
    replyError({"400 Bad Request", "Upload-Length required"});
    return;
  }
  if (auto refused = UploadFlow::checkLength(*length, controller_->maxBytes())) {
    replyError(*refused);
    return;
  }
  auto host = host_.lock();
  client_ = host ? host->client() : std::string();
  if (uploads_->unfinishedFrom(client_) >= TusUploads::kMaxUnfinishedPerClient) {
    replyError({"429 Too Many Requests", "too many unfinished uploads from this device"});
    return;
  }
  admitting_ = true;
  // `self` keeps the flow alive across both hops, to the admission queue and back. The values
  // travel as copies, as the request may be gone by then.
  asio::post(admissionQueue_,
             [self = shared_from_this(), names = std::get<UploadFlow::Names>(names),
              length = *length, id = TusUploads::newUploadID()] {
               Created outcome = self->performCreation(names, length, id);
               asio::post(self->queue_, [self, outcome = std::move(outcome)]() mutable {
                 self->completeCreation(std::move(outcome));
               });
             });
}

// Runs on the admission queue. Each failure after reserveSpace() has admitted the upload gives the
// space back before returning, or it would stay counted against later uploads.
TusFlow::Created TusFlow::performCreation(const UploadFlow::Names& names, std::int64_t length,
                                          const std::string& id) {
  switch (controller_->reserveSpace(length)) {
    case UploadController::Admission::disabled:
      return Refused{"403 Forbidden", "Uploads are closed right now, ask your Pro to open them"};
    case UploadController::Admission::noSpace:
    case UploadController::Admission::busy:
      return Refused{"507 Insufficient Storage", "not enough space on the Pro's disk"};
    case UploadController::Admission::admitted:
      break;
  }
  std::shared_ptr<UploadStore> store = controller_->store();
  // The reservation checks the folder and the names now; the name itself is chosen at the end.
  auto reservation = store->reserve(names.label, names.name);
  if (!reservation) {
    controller_->releaseSpace(length);
    logger_.error("reserve %{public}s/%{public}s failed: %{public}s", names.label, names.name,
                  reservation.error().description());
    return Refused{"500 Internal Server Error", "could not create the file"};
  }
  // The name is let go at once, so an upload left unfinished does not hold it; complete() reserves
  // one again.
  store->releaseName(*reservation);
  UploadStore::Reservation partial = *reservation;
  partial.finalURL.clear();
  partial.partialURL = partial.directory / TusUploads::partialName(id);
  auto file = store->createPartial(partial);
  if (!file) {
    controller_->releaseSpace(length);
    logger_.error("open %{public}s failed: %{public}s", partial.partialURL.string(),
                  file.error().description());
    return Refused{"500 Internal Server Error", "could not write the file"};
  }
  auto upload = std::make_shared<Upload>();
  upload->id = id;
  upload->label = names.label;
  upload->name = names.name;
  upload->client = client_;
  upload->length = length;
  upload->controller = controller_;
  upload->store = std::move(store);
  upload->partial = std::move(partial);
  upload->file = std::move(*file);
  upload->hasher = std::make_shared<ContentHasher>();
  // Starts at the full length and shrinks with each PATCH by the bytes written, so it equals
  // length minus offset until the upload completes.
  upload->reservedSpace = length;
  return upload;
}

void TusFlow::completeCreation(Created outcome) {
  admitting_ = false;
  if (auto* refused = std::get_if<Refused>(&outcome)) {
    replyError(*refused);
    return;
  }
  std::shared_ptr<Upload> upload = std::get<std::shared_ptr<Upload>>(std::move(outcome));
  // Registered before the host is checked, then discarded if the client has left: without the 201
  // it would not learn the upload's address and could not continue it.
  uploads_->add(upload);
  if (hostClosed()) {
    uploads_->discard(*upload);
    return;
  }
  logger_.notice(
      "created resumable upload %{public}s: %{public}s %{public}s %lld bytes from "
      "%{public}s",
      upload->id, upload->label, upload->name, upload->length,
      host_.lock() ? host_.lock()->remoteEndpoint() : std::string());
  std::vector<std::string> headers = {
      "Location: " + std::string(TusProtocol::kCollection) + "/" + upload->id,
      "Upload-Expires: " + TusProtocol::httpDate(upload->expiresAt), kResumableHeader};
  reply(HTTPResponse::full("201 Created", "text/plain; charset=utf-8", {}, headers, "no-store"));
}

// --- query and termination

void TusFlow::head() {
  // This is how a client resumes: it reads Upload-Offset, say 650 of 1000, and sends the remaining
  // 350 in a PATCH at 650. knownUpload() has ended any older PATCH, so the reported offset is
  // settled.
  std::shared_ptr<Upload> upload = knownUpload();
  if (!upload) return;
  std::vector<std::string> headers = stateHeaders(*upload);
  headers.push_back("Upload-Length: " + std::to_string(upload->length));
  headers.push_back(kResumableHeader);
  reply(HTTPResponse::full("200 OK", "text/plain; charset=utf-8", {}, headers, "no-store"));
}

void TusFlow::terminate() {
  std::shared_ptr<Upload> upload = knownUpload();
  if (!upload) return;
  if (!upload->storedAs) {
    logger_.notice("resumable upload %{public}s terminated at %lld of %lld bytes", upload->id,
                   upload->offset, upload->length);
  }
  uploads_->discard(*upload);
  replyNoContent({});
}

// --- appending

void TusFlow::patch(const HTTPRequest& request, Bytes initialBody) {
  // knownUpload() must come first: it settles what an earlier PATCH wrote, and the comparison with
  // Upload-Offset below depends on that. The request's own refusals down to the admission leave
  // the offset unchanged.
  std::shared_ptr<Upload> upload = knownUpload();
  if (!upload) return;
  if (lowerCase(headerValue(request, "content-type")) != TusProtocol::kPatchContentType) {
    replyError({"415 Unsupported Media Type",
                "Content-Type must be " + std::string(TusProtocol::kPatchContentType)});
    return;
  }
  const auto offset = TusProtocol::parseCount(headerValue(request, "upload-offset"));
  if (!offset) {
    replyError({"400 Bad Request", "Upload-Offset required"});
    return;
  }
  const auto declared = request.contentLength();
  if (!declared || request.headers.contains(std::string_view("transfer-encoding"))) {
    replyError({"411 Length Required", "Content-Length required"});
    return;
  }
  // Bytes must continue exactly where the last ones ended, or the file would get a hole or a range
  // would be hashed twice. With 650 stored, a PATCH at 400 gets 409 and is told 650.
  if (*offset != upload->offset) {
    replyError({"409 Conflict", "Upload-Offset does not match the upload"},
               {"Upload-Offset: " + std::to_string(upload->offset)});
    return;
  }
  // Compared by subtraction, so a huge Content-Length cannot overflow a sum. A full upload has 0
  // left, so a body for it stops here and its file, closed by complete(), is not used below.
  if (*declared > upload->length - upload->offset) {
    replyError({"400 Bad Request", "body longer than Upload-Length"});
    return;
  }
  if (*declared == 0) {
    // Nothing to append: a completed upload's client asking again gets the same answer.
    replyNoContent(stateHeaders(*upload));
    return;
  }
  upload_ = upload;
  declared_ = *declared;
  std::weak_ptr<TusFlow> weak = weak_from_this();
  // The upload stores this function and the flow holds the upload, so a strong pointer here would
  // form a cycle.
  upload->interruptPatch = [weak] {
    if (auto flow = weak.lock()) flow->interrupt();
  };
  admitting_ = true;
  peerDuringAdmission_ = PeerState::sending;
  expectsContinue_ = UploadFlow::expectsContinue(request);
  auto host = host_.lock();
  client_ = host ? host->client() : std::string();
  // A newcomer may take this PATCH's slot while it runs (the slots are shared fairly).
  slot_ = std::make_shared<UploadController::Slot>(declared_);
  const SerialQueue::Strand serverQueue = queue_;
  slot_->giveWay = [weak, serverQueue] {
    asio::post(serverQueue, [weak] {
      if (auto flow = weak.lock()) flow->giveWay();
    });
  };
  // The sink gets a descriptor of its own, so the upload's stays open for the flush in endPatch()
  // and for the next PATCH. dup() gives -1 when it fails, which performPatchAdmission() checks.
  FileDescriptor file(::dup(upload->file.get()));
  asio::post(admissionQueue_, [self = shared_from_this(), slot = slot_, file = std::move(file),
                               path = upload->partial.partialURL, offset = upload->offset,
                               hasher = upload->hasher, body = std::move(initialBody)]() mutable {
    auto outcome =
        self->performPatchAdmission(slot, std::move(file), path, offset, std::move(hasher));
    asio::post(self->queue_,
               [self, outcome = std::move(outcome), body = std::move(body)]() mutable {
                 self->completePatchAdmission(std::move(outcome), std::move(body));
               });
  });
}

// Runs on the admission queue and returns a sink that writes from `offset`, or a refusal. Once
// admitted, the slot is released here on failure, otherwise later by completePatchAdmission() or
// endPatch().
std::variant<std::shared_ptr<UploadSink>, TusFlow::Refused> TusFlow::performPatchAdmission(
    const std::shared_ptr<UploadController::Slot>& slot, FileDescriptor file,
    const std::filesystem::path& partialURL, std::int64_t offset,
    std::shared_ptr<ContentHasher> hasher) {
  // A slot, not space: the space was reserved when the upload was created, and stays with the
  // upload even when this PATCH gives its slot to a newcomer.
  switch (controller_->admit(0, client_, slot)) {
    case UploadController::Admission::disabled:
      return Refused{"403 Forbidden", "Uploads are closed right now, ask your Pro to open them"};
    case UploadController::Admission::busy:
      return kBusy;
    case UploadController::Admission::noSpace:
      return Refused{"507 Insufficient Storage", "not enough space on the Pro's disk"};
    case UploadController::Admission::admitted:
      break;
  }
  if (!file.isOpen()) {
    controller_->release(0, client_, slot);
    logger_.error("open %{public}s failed: %{public}s", partialURL.string(),
                  std::string("no descriptor left"));
    return Refused{"500 Internal Server Error", "could not write the file"};
  }
  UploadSink::Options options = sinkOptions_;
  options.stallTimeout = controller_->stallTimeout();
  options.minBytesPerSecond = controller_->minBytesPerSecond();
  // The sink goes on where the stored bytes end and gets the upload's one hasher, so the digest
  // spans several PATCHes: 0 to 400 from the first, 400 to 1000 from the second.
  options.startOffset = offset;
  options.hasher = std::move(hasher);
  std::weak_ptr<TusFlow> weak = weak_from_this();
  const SerialQueue::Strand serverQueue = queue_;
  // Ends the PATCH when the connection stalls. The flow is held weakly because it owns the sink,
  // and the call is posted because endPatch() changes server-queue state.
  return UploadSink::create(std::move(file), partialURL, options, [weak, serverQueue] {
    asio::post(serverQueue, [weak] {
      if (auto flow = weak.lock()) {
        flow->endPatch(Ending::refused, {"408 Request Timeout", "connection stalled, retry"});
      }
    });
  });
}

void TusFlow::completePatchAdmission(std::variant<std::shared_ptr<UploadSink>, Refused> outcome,
                                     Bytes initialBody) {
  // Back on the server queue, the upload may have been taken over or the client may have left. The
  // sink and slot are then given up here, because endPatch() returns at once while sink_ is unset.
  const PeerState peer = peerDuringAdmission_;
  admitting_ = false;
  auto* sink = std::get_if<std::shared_ptr<UploadSink>>(&outcome);
  if (sink && (!upload_ || hostClosed())) {
    // Interrupted by another request meanwhile, or the client left: give the slot back.
    (*sink)->abort();
    controller_->release(0, client_, slot_);
    sink = nullptr;
  }
  if (!sink) {
    slot_.reset();
    // After an interruption upload_ is already null, and interruptPatch may belong to the request
    // that took over, so it is left alone.
    if (upload_) {
      upload_->interruptPatch = nullptr;
      upload_.reset();
    }
    if (auto* refused = std::get_if<Refused>(&outcome)) replyError(*refused);
    return;
  }
  sink_ = std::move(*sink);
  startedAt_ = steadySeconds();
  auto host = host_.lock();
  // 100 Continue is for a client that asked for it, is still sending and has not yet delivered the
  // whole body.
  if (host && expectsContinue_ && peer == PeerState::sending &&
      static_cast<std::int64_t>(initialBody.size()) < declared_) {
    host->sendInterim(HTTPResponse::continueInterim());
  }
  // An empty initial body goes through here too, as take() then posts the step that asks for the
  // first bytes. With 1000 declared, 300 here and the peer finished, those 300 are written before
  // the 400 is sent.
  feedUpload(std::move(initialBody), peer);
}

// Chunks that come after the PATCH has ended or during the final flush are dropped. An empty chunk
// starts no write; take() has posted the next step.
void TusFlow::feedUpload(Bytes chunk, PeerState peer) {
  if (!hasUpload() || finishing_) return;
  const auto complete = take(static_cast<std::int64_t>(chunk.size()), peer);
  if (!complete || chunk.empty()) return;
  sink_->write(std::move(chunk), writeCompletion(*complete, peer));
}

UploadSink::Space TusFlow::bodySpace() const {
  return hasUpload() ? sink_->receiveSpace() : UploadSink::Space{};
}

void TusFlow::bodyReceived(std::size_t count, PeerState peer) {
  if (!hasUpload() || finishing_) return;
  const auto complete = take(static_cast<std::int64_t>(count), peer);
  if (!complete || count == 0) return;
  sink_->received(count, writeCompletion(*complete, peer));
}

// Counts bytes against the declared body and tells whether it is whole, or gives nothing once it
// has ended the PATCH. With 900 of 1000 received, a chunk of 150 exceeds the 100 left and none of
// it is written.
std::optional<bool> TusFlow::take(std::int64_t length, PeerState peer) {
  if (length > declared_ - received_) {
    endPatch(Ending::refused, {"400 Bad Request", "body longer than Content-Length"});
    return std::nullopt;
  }
  received_ += length;
  slot_->received.store(received_);
  const bool complete = received_ == declared_;
  if (length == 0) {
    // No bytes means no write, and so no completion to carry the request on; the next step is
    // posted here instead.
    asio::post(queue_, [self = shared_from_this(), complete, peer] {
      self->continueAfterChunk(std::nullopt, complete, peer);
    });
  }
  return complete;
}

UploadSink::Completion TusFlow::writeCompletion(bool complete, PeerState peer) {
  std::weak_ptr<TusFlow> weak = weak_from_this();
  const SerialQueue::Strand serverQueue = queue_;
  std::weak_ptr<UploadSink> writer = sink_;
  return [weak, serverQueue, writer, complete, peer](std::optional<UploadSinkError> error) {
    SerialQueue::handOff(serverQueue, [weak, writer, error = std::move(error), complete, peer] {
      auto flow = weak.lock();
      // A completion can arrive after the PATCH has ended, when sink_ no longer matches. Testing
      // sink_ by itself first matters, as two null pointers would compare equal.
      if (flow && flow->sink_ && flow->sink_ == writer.lock()) {
        flow->continueAfterChunk(error, complete, peer);
      }
    });
  };
}

// Decides what follows a chunk: a write error ends the PATCH, a whole body goes to the final
// flush, and otherwise the host is asked for more. Completeness is tested before the peer's state,
// since a client may stop sending right after its last byte.
void TusFlow::continueAfterChunk(std::optional<UploadSinkError> error, bool complete,
                                 PeerState peer) {
  if (!hasUpload()) return;
  // A sink closed by its stall timer fails the write in flight too; the 408 is on its way.
  if (error && error->kind == UploadSinkError::Kind::closed) return;
  if (error) {
    logger_.error("write failed: %{public}s", error->description());
    endPatch(Ending::refused, {"500 Internal Server Error", "could not write the file"});
    return;
  }
  if (complete) {
    finishBody();
    return;
  }
  if (peer == PeerState::finishedSending) {
    endPatch(Ending::refused, {"400 Bad Request", "body shorter than Content-Length"});
    return;
  }
  if (peer == PeerState::failed) {
    endPatch(Ending::gone);
    if (auto host = host_.lock()) host->close();
    return;
  }
  if (auto host = host_.lock()) {
    host->receiveNext();
  } else {
    endPatch(Ending::gone);
  }
}

void TusFlow::finishBody() {
  // While this is set, feedUpload(), bodyReceived() and giveWay() do nothing, so the final flush
  // is left to end the PATCH.
  finishing_ = true;
  std::weak_ptr<TusFlow> weak = weak_from_this();
  const SerialQueue::Strand serverQueue = queue_;
  std::weak_ptr<UploadSink> writer = sink_;
  // The sink flushes on its own queue; the server queue goes on meanwhile.
  sink_->finish([weak, serverQueue, writer](std::optional<UploadSinkError> error) {
    asio::post(serverQueue, [weak, writer, error = std::move(error)] {
      auto flow = weak.lock();
      if (!flow || !flow->sink_ || flow->sink_ != writer.lock()) return;
      if (error) {
        flow->logger_.error("finish failed: %{public}s", error->description());
        flow->endPatch(Ending::refused, {"500 Internal Server Error", "could not write the file"});
        return;
      }
      flow->endPatch(Ending::complete, {}, true);
    });
  });
}

// Settles a PATCH once; a second call finds upload_ or sink_ null and returns. Example: an upload
// of 1000 stands at 400, and a PATCH of 600 stalls after 250 are written. The offset becomes 650,
// the reserved space falls from 600 to 350, and the client gets 408 with Upload-Offset: 650.
void TusFlow::endPatch(Ending ending, const Refused& refusal, bool flushed) {
  if (!upload_ || !sink_) return;
  // The members are emptied before the rest, so a completion or stall callback that is already
  // posted finds no sink and does nothing.
  std::shared_ptr<Upload> upload = std::move(upload_);
  std::shared_ptr<UploadSink> sink = std::move(sink_);
  upload_.reset();
  sink_.reset();
  finishing_ = false;
  sink->abort();  // waits for the write in flight; nothing after it reaches the file
  // Read after abort() has waited, or the write in flight could be missing from the count.
  const std::int64_t written = sink->bytesWritten();
  // Does nothing for a slot that gave way: the newcomer holds it now.
  controller_->release(0, client_, slot_);
  slot_.reset();
  upload->interruptPatch = nullptr;
  uploads_->touch(*upload);
  // Only what is on stable storage counts: a resumed upload must never leave a hole.
  if (!flushed && ::fdatasync(upload->file.get()) != 0) {
    logger_.error("flush of %{public}s failed: %{public}s; dropping the upload",
                  upload->partial.partialURL.string(), std::generic_category().message(errno));
    uploads_->discard(*upload);
    if (ending != Ending::gone) {
      replyError({"500 Internal Server Error", "could not write the file"});
    }
    return;
  }
  upload->offset += written;
  // Bytes on the disk already take up their space, so their share of the reservation is given
  // back; keeping it would count them twice.
  upload->reservedSpace -= written;
  controller_->releaseSpace(written);
  // A full upload is completed even when the ending was a refusal: its bytes are all stored, and
  // complete() sends its own answer in place of `refusal`.
  if (upload->offset == upload->length) {
    complete(upload);
    return;
  }
  if (ending == Ending::gone || ending == Ending::refused) {
    logger_.notice("resumable upload %{public}s paused at %lld of %lld bytes", upload->id,
                   upload->offset, upload->length);
  }
  if (ending == Ending::refused) {
    replyError(refusal, {"Upload-Offset: " + std::to_string(upload->offset)});
  } else if (ending == Ending::complete) {
    replyNoContent(stateHeaders(*upload));
  }
}

void TusFlow::interrupt() {
  // During admission there is no sink for endPatch() to settle, so dropping upload_ is the signal
  // to stop. Either way the old connection is closed, as its client has moved on to another
  // request.
  if (admitting_ && upload_) {
    // The admission finds the upload gone when it returns and gives its slot back.
    upload_->interruptPatch = nullptr;
    upload_.reset();
  } else {
    endPatch(Ending::gone);
  }
  if (auto host = host_.lock()) host->close();
}

void TusFlow::giveWay() {
  // A body that arrived whole meanwhile is stored all the same.
  if (!hasUpload() || finishing_ || received_ == declared_) return;
  logger_.notice("resumable upload %{public}s: slot given to a newcomer after %lld of %lld bytes",
                 upload_->id, received_, declared_);
  // As any refused PATCH: what was written is flushed and counted, the answer names the offset.
  endPatch(Ending::refused, kBusy);
}

void TusFlow::abandonUpload() {
  // Works as interrupt() does, but leaves the host alone. Bytes already written and flushed still
  // count, so the client can resume from them.
  if (admitting_ && upload_) {
    upload_->interruptPatch = nullptr;
    upload_.reset();
    return;
  }
  endPatch(Ending::gone);
}

void TusFlow::complete(const std::shared_ptr<Upload>& upload) {
  // Turns the partial file into the stored one: close it, reserve a final name, point the
  // reservation at the partial file and place it. A failure discards the upload and answers 500.
  // storedAs is set after place() succeeds, since it marks the upload as finished.
  upload->file = FileDescriptor();
  auto reservation = upload->store->reserve(upload->label, upload->name);
  if (!reservation) {
    logger_.error("reserve %{public}s/%{public}s failed: %{public}s", upload->label, upload->name,
                  reservation.error().description());
    uploads_->discard(*upload);
    replyError({"500 Internal Server Error", "could not create the file"});
    return;
  }
  // The bytes are in the upload's own partial file, in the folder it was created in.
  reservation->partialURL = upload->partial.partialURL;
  reservation->directory = upload->partial.directory;
  reservation->folder = upload->partial.folder;
  auto placed = upload->store->place(*reservation, upload->length, upload->hasher->digest());
  if (!placed) {
    logger_.error("commit failed: %{public}s", placed.error().description());
    upload->store->abort(*reservation);
    uploads_->discard(*upload);
    replyError({"500 Internal Server Error", "could not place the file"});
    return;
  }
  const std::string name = placed->file.filename().string();
  upload->storedAs = name;
  // Releases what is left of the reservation; zeroing the field keeps the same amount from being
  // released twice.
  upload->controller->releaseSpace(upload->reservedSpace);
  upload->reservedSpace = 0;
  // startedAt_ was set when this PATCH was admitted, so the time logged leaves out earlier
  // PATCHes.
  logger_.notice("done %{public}s %{public}s %lld bytes in %{public}s s", upload->label, name,
                 upload->length, oneDecimal(steadySeconds() - startedAt_));
  // A duplicate is answered with 200 and the stored name in the body, which a 204 could not carry.
  if (placed->isDuplicate) {
    std::vector<std::string> headers = stateHeaders(*upload);
    headers.push_back(kResumableHeader);
    reply(HTTPResponse::full("200 OK", "application/json", bytesOf(jsonObject("file", name)),
                             headers, "no-store"));
  } else {
    replyNoContent(stateHeaders(*upload));
  }
}

// --- the connection's handler

TusConnectionHandler::TusConnectionHandler(const std::shared_ptr<ClientConnection>& connection,
                                           const std::shared_ptr<UploadController>& controller,
                                           std::shared_ptr<TusUploads> uploads,
                                           const std::string& uploadID,
                                           UploadSink::Options sinkOptions)
    : FlowConnectionHandler(std::make_shared<ConnectionHost>(connection), [&](const auto& host) {
        // `uploads` and `sinkOptions` can be moved out because the base constructor calls this
        // function once.
        return std::make_shared<TusFlow>(host, *connection->queue(), *connection->admissionQueue(),
                                         controller, std::move(uploads), uploadID,
                                         std::move(sinkOptions));
      }) {}

TusConnectionHandler::~TusConnectionHandler() = default;

void TusConnectionHandler::startUpload(std::string, std::string, const HTTPRequest& request,
                                       Bytes initialBody) {
  // The two unnamed text arguments go unused: the flow works from the request and the ID it was
  // built with.
  flow_->start(request, std::move(initialBody));
}

}  // namespace vantorel
