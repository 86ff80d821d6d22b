/*
 * Runs PUT uploads through an UploadFlow against a scripted connection, with a store on a
 * temporary folder and a controller whose free space the test sets. A test calls connect(), put()
 * and awaitClosed() in that order, and only then reads replies, files and log lines. put() starts
 * the flow on the server queue, admission runs on a second queue, and each receive posts the next
 * scripted chunk back to the server queue. State shared with the flow is read inside
 * server_.sync() or after awaitClosed() has drained both queues. Tests that need a certain
 * interleaving block the admission queue with a promise.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/http/HTTPResponse.h"
#include "core/uploads/UploadFlow.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::int64_t kGiB = 1073741824;

// A connection scripted by the test: it hands out the queued chunks one receive at a time and
// records what the flow sends. Touched on the server queue only, read by the test after idle().
class FakeHost : public UploadFlow::Host {
 public:
  bool isClosed() const override { return closed; }
  // Setting closed here is what awaitClosed() polls for, while an interim response leaves the
  // connection open.
  void sendAndClose(Bytes response) override {
    replies.push_back(toString(response));
    closed = true;
  }
  void sendInterim(Bytes response) override { interims.push_back(toString(response)); }
  // Counts the call even when no chunk is queued, so awaitReceive() can tell that the flow is
  // waiting for bytes that never come.
  void receiveNext() override {
    ++receives;
    if (chunks.empty()) return;  // the peer is silent
    Bytes chunk = std::move(chunks.front());
    chunks.pop_front();
    // Only the last queued chunk carries endAs. With {"a", "b"} and failed, "a" arrives as sending
    // and "b" as failed.
    const PeerState peer = chunks.empty() ? endAs : PeerState::sending;
    // Posted rather than called directly, so the flow is not re-entered from inside its own
    // receiveNext() call. The chunk is dropped if the flow is gone by the time the block runs.
    queue->async([flow = flow, chunk = std::move(chunk), peer]() mutable {
      if (auto f = flow.lock()) f->feedUpload(std::move(chunk), peer);
    });
  }
  // closed is set before abandonUpload(), so a flow that asks isClosed() while abandoning already
  // sees true.
  void close() override {
    closed = true;
    if (auto f = flow.lock()) f->abandonUpload();
  }
  std::string remoteEndpoint() const override { return "127.0.0.1:5555"; }
  std::string client() const override { return "127.0.0.1"; }

  // Not owned: points at the fixture's server_ and must be set before the first receive, which
  // connect() does.
  const SerialQueue* queue = nullptr;
  // Weak, so that the host adds nothing to flow_.use_count(), which one test polls until its own
  // reference is the last.
  std::weak_ptr<UploadFlow> flow;
  std::deque<Bytes> chunks;
  PeerState endAs = PeerState::sending;  // how the peer stands after the last queued chunk
  bool closed = false;
  int receives = 0;
  std::vector<std::string> replies;
  std::vector<std::string> interims;
};

// A final reply cut down to what the tests compare: the code with its reason phrase, such as "201
// Created", and the body.
struct Reply {
  std::string status;
  std::string body;
};

class UploadFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { makeController(true, 100 * kGiB); }

  // Replaces store and controller over the same folder, so files already there stay. A flow made
  // earlier keeps the controller it was given, so connect() has to follow. The 8 slots and the 2
  // GiB size limit are what the "ninth" and 413 cases rely on.
  void makeController(bool enabled, std::optional<std::int64_t> free, double stall = 30.0) {
    free_ = free;
    store_ = UploadStore::create(dir_.path() / "up", false).value();
    // The lambda reads free_ at each call, so a test can change the free space after the
    // controller is built.
    controller_ = std::make_shared<UploadController>(store_, enabled, 8, 2 * kGiB, stall, 0,
                                                     [this] { return free_; });
  }

  // A new connection whose flow uses the current controller (or none).
  void connect(bool withController = true) {
    // A fresh host for each connection starts with closed false and no recorded replies, so rows
    // of a table do not see each other's results.
    host_ = std::make_shared<FakeHost>();
    host_->queue = &server_;
    UploadSink::Options options;
    options.checkInterval = 0.01;
    flow_ = std::make_shared<UploadFlow>(host_, server_, admission_,
                                         withController ? controller_ : nullptr, options);
    // Host and flow refer to each other, so this half of the link can only be set once the flow
    // exists.
    host_->flow = flow_;
  }

  // Starts a PUT with the given head fields and initial body; `rest` is handed out by receives.
  void put(const std::string& participant, const std::string& file,
           std::optional<std::string> contentLength, const std::string& initial,
           std::vector<std::string> rest = {}, PeerState endAs = PeerState::sending,
           HTTPRequest::Headers headers = {}) {
    HTTPRequest request;
    request.method = "PUT";
    request.path = "/upload/x/y";
    request.headers = std::move(headers);
    // Without a value the field is left out altogether, which is how the missing-length cases are
    // made.
    if (contentLength) request.headers["content-length"] = *contentLength;
    // The chunks and the end state are in place before startUpload() runs, since the flow may ask
    // for them from then on. When this returns the upload has only been started: its outcome needs
    // awaitClosed().
    server_.sync([&] {
      for (auto& chunk : rest) host_->chunks.push_back(toBytes(chunk));
      host_->endAs = endAs;
      flow_->startUpload(participant, file, request, toBytes(initial));
    });
  }

  // Waits until the connection is closed (replied or dropped) and every queue is quiet.
  void awaitClosed() {
    // Gives up after 5000 polls of 1 ms, at least five seconds, without failing by itself; the
    // expectations that follow then report the missing reply.
    for (int i = 0; i < 5000; ++i) {
      bool closed = false;
      // closed alone is not enough: a connection can close while its admission is still pending,
      // and that admission has yet to give back what it took.
      server_.sync([&] { closed = host_->closed && !flow_->isAdmitting(); });
      if (closed) break;
      std::this_thread::sleep_for(1ms);
    }
    // The admission queue is drained first, because its last block may post to the server queue;
    // the second sync then waits for that block as well.
    admission_.sync([] {});
    server_.sync([] {});
  }

  // Returns once the flow has asked for more than the initial body, which means it was admitted
  // and now waits for the peer.
  void awaitReceive() {
    for (int i = 0; i < 5000; ++i) {
      int receives = 0;
      server_.sync([&] { receives = host_->receives; });
      if (receives > 0) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Copies the newest reply on the server queue, where the host records it. Both strings stay
  // empty if nothing was sent.
  Reply lastReply() {
    Reply reply;
    server_.sync([&] {
      if (host_->replies.empty()) return;
      const std::string& text = host_->replies.back();
      // Skips the 9 characters of "HTTP/1.1 ". For "HTTP/1.1 201 Created" the line ends at 20, so
      // 20 - 9 = 11 characters remain: "201 Created".
      reply.status = text.substr(9, text.find("\r\n") - 9);
      reply.body = text.substr(text.find("\r\n\r\n") + 4);
    });
    return reply;
  }

  // A line of category "upload" with this beginning and end (for values such as durations).
  bool logged(const std::string& prefix, const std::string& suffix) {
    for (const auto& line : log_.sink().messages("upload")) {
      if (line.starts_with(prefix) && line.ends_with(suffix)) return true;
    }
    return false;
  }

  // Bodies are compared as exact text, so this gives the compact form, for example {"error":"empty
  // file"}.
  static std::string error(const std::string& message) {
    return nlohmann::json{{"error", message}}.dump();
  }

  // Nothing hidden, nothing reserved and nothing admitted is left behind.
  void expectCleanedUp() {
    // Partial files start with a dot, as in ".Anna-b.jpg.partial". Finished uploads may stay in
    // the folder.
    for (const auto& name : testing::listNames(dir_.path() / "up")) {
      EXPECT_FALSE(name.starts_with(".")) << name;
    }
    EXPECT_EQ(controller_->inFlight(), 0);
    EXPECT_EQ(controller_->reservedBytes(), 0);
  }

  testing::TempDir dir_;
  testing::LogCapture log_;
  // Both queues are declared before host_ and flow_, so the fixture lets go of those first and the
  // queues outlive its references to them. The same order keeps free_ alive longer than
  // controller_, whose callback reads it.
  SerialQueue server_{"com.kelvaro.vantorel.server.test"};
  SerialQueue admission_{"com.kelvaro.vantorel.upload-admission.test"};
  // Empty stands for free space that cannot be read, which admission answers with 507.
  std::optional<std::int64_t> free_;
  std::shared_ptr<UploadStore> store_;
  std::shared_ptr<UploadController> controller_;
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<UploadFlow> flow_;
};

using UploadFlowDeathTest = UploadFlowTest;

// The flow lives on the server queue; a chunk handed to it from any other thread aborts at once in
// debug builds instead of racing the connection.
TEST_F(UploadFlowDeathTest, AChunkFedFromAnotherThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out in this build";
#else
  // This style runs the test binary again for the child process instead of continuing in a plain
  // fork, which would lack the threads already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  connect();
  // Called straight from the test thread, without server_.sync(), which is the misuse the
  // assertion catches.
  EXPECT_DEATH(flow_->feedUpload(toBytes("x"), PeerState::sending),
               "feedUpload called off its queue");
#endif
}

TEST_F(UploadFlowTest, ChecksNamesThenLengthBeforeAdmission) {
  const std::string types =
      "file type not accepted; allowed: 3fr, arw, cr2, cr3, dng, fff, heic, "
      "heif, iiq, jpeg, jpg, nef, nrw, orf, pef, png, raf, rw2, srw, tif, "
      "tiff, x3f";
  struct Case {
    const char* participant;
    const char* file;
    std::optional<std::string> length;
    const char* status;
    std::string body;
  };
  // The first row has a bad participant, a bad file name and no length, and the name error wins.
  // 2147483648 is exactly 2 GiB and passes, while one byte more is 413. 9223372036854775807 still
  // fits in 64 signed bits and is merely too large (413), but one more does not fit and counts as
  // no length at all (411).
  const Case cases[] = {
      {"!!!", "???", std::nullopt, "400 Bad Request", error("name must contain letters or digits")},
      {"Anna", "notes.txt", "5", "415 Unsupported Media Type", error(types)},
      {"Anna", "photo", "5", "400 Bad Request",
       error("file name must contain letters or digits and an extension")},
      {"Anna", "???.jpg", "5", "400 Bad Request",
       error("file name must contain letters or digits and an extension")},
      {"Anna", "a.jpg", std::nullopt, "411 Length Required", error("Content-Length required")},
      {"Anna", "a.jpg", "-1", "411 Length Required", error("Content-Length required")},
      {"Anna", "a.jpg", "1e3", "411 Length Required", error("Content-Length required")},
      {"Anna", "a.jpg", "9223372036854775808", "411 Length Required",
       error("Content-Length required")},
      {"Anna", "a.jpg", "0", "400 Bad Request", error("empty file")},
      {"Anna", "a.jpg", "2147483649", "413 Payload Too Large",
       error("files over 2 GB are not accepted")},
      {"Anna", "a.jpg", "9223372036854775807", "413 Payload Too Large",
       error("files over 2 GB are not accepted")},
      // Passing every check: uploads are off, so admission says 403.
      {"Anna", "a.jpg", "2147483648", "403 Forbidden",
       error("Uploads are closed right now, ask your Pro to open them")},
  };
  // With uploads off, a request that reached admission would get 403, so each other status shows
  // that its check comes first.
  controller_->setEnabled(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.participant) + " " + c.file + " " + c.length.value_or("none"));
    connect();
    put(c.participant, c.file, c.length, "");
    awaitClosed();
    const Reply reply = lastReply();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // The answer is given without asking the peer for any of the body.
    EXPECT_EQ(host_->receives, 0);
  }
  expectCleanedUp();
}

TEST_F(UploadFlowTest, WithoutControllerEveryPutIsThePlainNotFound) {
  connect(false);
  put("Anna", "a.jpg", "3", "abc");
  awaitClosed();
  // Compares the whole response including its header fields, so this PUT cannot be told apart from
  // any other unknown path.
  server_.sync([&] { EXPECT_EQ(host_->replies.back(), toString(HTTPResponse::notFound())); });
}

TEST_F(UploadFlowTest, AdmissionRefusalsReplyAndReleaseNothing) {
  struct Case {
    const char* name;
    bool enabled;
    int alreadyInFlight;
    std::optional<std::int64_t> free;
    const char* status;
    const char* message;
  };
  // 1 GiB free is just the margin the controller keeps, so not even 3 bytes fit in the "full" row.
  const Case cases[] = {
      {"off", false, 0, 100 * kGiB, "403 Forbidden",
       "Uploads are closed right now, ask your Pro to open them"},
      {"ninth", true, 8, 100 * kGiB, "503 Service Unavailable", "busy, retry in a few seconds"},
      {"full", true, 0, kGiB, "507 Insufficient Storage", "not enough space on the Pro's disk"},
      {"unknown", true, 0, std::nullopt, "507 Insufficient Storage",
       "not enough space on the Pro's disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeController(c.enabled, c.free);
    for (int i = 0; i < c.alreadyInFlight; ++i) {
      // These slots are taken directly on the controller and never released; the next row starts
      // with a new controller.
      ASSERT_EQ(controller_->admit(1), UploadController::Admission::admitted);
    }
    connect();
    put("Anna", "a.jpg", "3", "abc");
    awaitClosed();
    EXPECT_EQ(lastReply().status, c.status);
    EXPECT_EQ(lastReply().body, error(c.message));
    // A refused upload took no slot, so it must not release one: in the "ninth" row the count
    // stays at 8, not 7.
    EXPECT_EQ(controller_->inFlight(), c.alreadyInFlight);
    EXPECT_TRUE(testing::listNames(dir_.path() / "up").empty());
  }
}

TEST_F(UploadFlowTest, BodyWithTheHeadIsCommittedWithoutAnotherReceive) {
  connect();
  put("Anna", "IMG_1.jpg", "5", "hello");
  awaitClosed();
  EXPECT_EQ(lastReply().status, "201 Created");
  EXPECT_EQ(lastReply().body, R"({"file":"Anna-IMG_1.jpg"})");
  EXPECT_EQ(host_->receives, 0);
  EXPECT_EQ(testing::readFile(dir_.path() / "up" / "Anna-IMG_1.jpg"), "hello");
  EXPECT_TRUE(log_.contains("upload", LogLevel::notice,
                            "start Anna IMG_1.jpg 5 bytes from 127.0.0.1:5555"));
  // The duration in the middle varies from run to run, so only both ends of the line are checked.
  EXPECT_TRUE(logged("done Anna Anna-IMG_1.jpg 5 bytes in ", " s"));
  expectCleanedUp();

  connect();
  // Same name but different bytes, so the file is stored beside the first one with "-2" before the
  // extension.
  put("Anna", "IMG_1.jpg", "2", "", {"a", "b"});
  awaitClosed();
  EXPECT_EQ(lastReply().body, R"({"file":"Anna-IMG_1-2.jpg"})");
  EXPECT_EQ(host_->receives, 2);  // one receive per chunk, each after the previous write
  EXPECT_EQ(controller_->snapshot().files, 2);
  expectCleanedUp();
}

// What follows the declared body (a second request in the same packet) is not part of it: the
// upload is stored and answered, and the rest is left unread.
TEST_F(UploadFlowTest, BytesPastTheDeclaredLengthAreLeftOutOfTheFile) {
  struct Case {
    const char* name;
    std::string initial;
    std::vector<std::string> rest;
  };
  // In the second row "ab" leaves 2 of the 4 bytes open, so only "cd" is taken from "cdef".
  const Case cases[] = {
      {"first chunk longer", "abcdef", {}},
      {"a later chunk longer", "ab", {"cdef"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    put("Anna", "a.jpg", "4", c.initial, c.rest);
    awaitClosed();
    EXPECT_EQ(lastReply().status, "201 Created");
    EXPECT_EQ(testing::readFile(dir_.path() / "up" / "Anna-a.jpg"), "abcd");
    // Both rows store "abcd" as Anna-a.jpg. Were the first file still there, the second would be a
    // copy of it and not get 201 under that name.
    std::filesystem::remove(dir_.path() / "up" / "Anna-a.jpg");
    expectCleanedUp();
  }
}

TEST_F(UploadFlowTest, PeerEndingMidBodyGetsTheShortBodyReplyOrIsDroppedWhenGone) {
  struct Case {
    const char* name;
    PeerState peer;
    std::optional<Reply> reply;
  };
  const Case cases[] = {
      {"half-closed", PeerState::finishedSending,
       Reply{"400 Bad Request", error("body shorter than Content-Length")}},
      {"reset", PeerState::failed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows expect the same log line, so the first row's line must not satisfy the second.
    log_.sink().clear();
    connect();
    // The single empty chunk brings no bytes, only the peer's end state, so the count stays at 5
    // of 10.
    put("Anna", "a.jpg", "10", "12345", {""}, c.peer);
    awaitClosed();
    EXPECT_TRUE(host_->closed);
    // A half-closed peer can still read and gets its 400. After a reset nobody is left to answer,
    // so the connection is closed without a reply.
    EXPECT_EQ(host_->replies.size(), c.reply ? 1u : 0u);
    if (c.reply) {
      EXPECT_EQ(lastReply().status, c.reply->status);
      EXPECT_EQ(lastReply().body, c.reply->body);
    }
    EXPECT_TRUE(log_.contains("upload", LogLevel::notice,
                              "connection closed after 5 of 10 bytes; dropping partial"));
    EXPECT_TRUE(testing::listNames(dir_.path() / "up").empty());
    expectCleanedUp();
  }
}

TEST_F(UploadFlowTest, HalfCloseDuringAdmissionStillCommitsAWholeBody) {
  struct Case {
    const char* file;
    const char* initial;
    const char* status;
  };
  // "abc" is the whole 3-byte body, so the end of the stream does no harm. "ab" is one byte short,
  // and no more can come.
  for (const Case c :
       {Case{"a.jpg", "abc", "201 Created"}, Case{"b.jpg", "ab", "400 Bad Request"}}) {
    SCOPED_TRACE(c.file);
    connect();
    std::promise<void> gate;  // holds the admission until the end of the stream is reported
    admission_.async([f = gate.get_future().share()] { f.wait(); });
    put("Anna", c.file, "3", c.initial);
    // A failed ASSERT leaves only this lambda, so the gate below is still opened and the queue
    // does not stay blocked.
    server_.sync([&] {
      ASSERT_TRUE(flow_->isAdmitting());
      // The read with the head saw the end.
      flow_->markConnectionDoneDuringAdmission(PeerState::finishedSending);
    });
    // Has to come before awaitClosed(), whose sync on the admission queue would otherwise wait
    // forever.
    gate.set_value();
    awaitClosed();
    EXPECT_EQ(lastReply().status, c.status);
    EXPECT_TRUE(host_->interims.empty());
  }
  expectCleanedUp();
}

TEST_F(UploadFlowTest, ContinueIsSentOnlyOnceAdmittedAndOnlyWhileTheBodyIsToCome) {
  struct Case {
    const char* name;
    bool enabled;
    const char* expect;
    const char* initial;
    bool continued;
    const char* status;
  };
  const Case cases[] = {
      {"admitted, body held back", true, "100-continue", "", true, "201 Created"},
      {"token in any case", true, "100-Continue", "", true, "201 Created"},
      {"admitted, body already here", true, "100-continue", "abc", false, "201 Created"},
      {"no expectation", true, nullptr, "", false, "201 Created"},
      {"refused", false, "100-continue", "", false, "403 Forbidden"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller_->setEnabled(c.enabled);
    connect();
    HTTPRequest::Headers headers;
    if (c.expect) headers["expect"] = c.expect;
    // When the body came with the head no chunk is queued; otherwise "abc" is handed out by the
    // first receive.
    const bool whole = std::string_view(c.initial) == "abc";
    // A name of its own each time: the same bytes under the same name would be a copy (200).
    put("Anna", "a" + std::to_string(++index) + ".jpg", "3", c.initial,
        whole ? std::vector<std::string>{} : std::vector<std::string>{"abc"}, PeerState::sending,
        headers);
    awaitClosed();
    EXPECT_EQ(lastReply().status, c.status);
    // Compares the full list, so a second 100 Continue would fail as well. The refused row gets
    // its 403 alone.
    EXPECT_EQ(host_->interims, c.continued
                                   ? std::vector<std::string>{"HTTP/1.1 100 Continue\r\n\r\n"}
                                   : std::vector<std::string>{});
  }
  expectCleanedUp();
}

TEST_F(UploadFlowTest, OneClientAddressRunsAtMostFourUploads) {
  // The cap itself is the controller's; the flow counts each upload for its peer's address.
  for (int i = 0; i < 4; ++i) {
    // Uses the address that FakeHost::client() reports, so these four count against the same peer
    // as the PUT below.
    ASSERT_EQ(controller_->admit(1, "127.0.0.1"), UploadController::Admission::admitted);
  }
  connect();
  put("Anna", "a.jpg", "3", "abc");
  awaitClosed();
  EXPECT_EQ(lastReply().status, "503 Service Unavailable");
  // Only 4 of the 8 slots are taken, so another address still gets in: the 503 above came from the
  // limit for one address, not from a lack of slots.
  EXPECT_EQ(controller_->admit(1, "127.0.0.2"), UploadController::Admission::admitted);
  // Released under the address each was admitted with, so that address may upload again in the
  // second half.
  for (int i = 0; i < 4; ++i) controller_->release(1, "127.0.0.1");
  controller_->release(1, "127.0.0.2");
  connect();
  put("Anna", "a.jpg", "3", "abc");
  awaitClosed();
  EXPECT_EQ(lastReply().status, "201 Created");
  expectCleanedUp();
}

TEST_F(UploadFlowTest, ConnectionClosedDuringAdmissionGivesEverythingBack) {
  connect();
  // Hold the admission queue so the close surely happens while the admission is pending.
  std::promise<void> gate;
  admission_.async([f = gate.get_future().share()] { f.wait(); });
  put("Anna", "a.jpg", "3", "abc");
  // Runs on the server queue, where close() makes the flow abandon the upload while its admission
  // is still blocked.
  server_.sync([&] { host_->close(); });
  host_.reset();  // the connection is gone altogether
  gate.set_value();
  // awaitClosed() cannot be used because it reads host_, which is now null. Instead this waits
  // until pending work has dropped its references to the flow and only the fixture's is left; the
  // two syncs then let the last blocks finish.
  for (int i = 0; i < 5000 && flow_.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  admission_.sync([] {});
  server_.sync([] {});
  EXPECT_FALSE(
      log_.contains("upload", LogLevel::notice, "start Anna a.jpg 3 bytes from 127.0.0.1:5555"));
  EXPECT_TRUE(testing::listNames(dir_.path() / "up").empty());
  // The name had already been reserved by the time the close was noticed, so the reservation had
  // to be undone. No start line was logged, because the upload never got that far.
  EXPECT_TRUE(log_.contains("upload", LogLevel::notice, "aborted Anna-a.jpg for Anna"));
  expectCleanedUp();
}

TEST_F(UploadFlowTest, SilentPeerGetsTimeoutReply) {
  // A stall limit of 0.2 s instead of the default 30 keeps the wait short.
  makeController(true, 100 * kGiB, 0.2);
  connect();
  put("Anna", "a.jpg", "10", "12345");  // the rest never comes
  awaitClosed();
  EXPECT_EQ(lastReply().status, "408 Request Timeout");
  EXPECT_EQ(lastReply().body, error("connection stalled, retry"));
  expectCleanedUp();
}

TEST_F(UploadFlowTest, DiskFailuresReplyWithTheirOwnMessages) {
  // Reservation: the upload folder cannot be made again (a file sits under its name).
  fs::remove_all(dir_.path() / "up");
  testing::writeFile(dir_.path() / "up", "x");
  connect();
  put("Anna", "a.jpg", "3", "abc");
  awaitClosed();
  EXPECT_EQ(lastReply().body, error("could not create the file"));
  EXPECT_TRUE(log_.contains("upload", LogLevel::error,
                            "reserve Anna/a.jpg failed: could not create or use upload root \"" +
                                (dir_.path() / "up").string() + "\""));
  // expectCleanedUp() lists the folder, but a plain file sits in its place here, so only the slot
  // is checked.
  EXPECT_EQ(controller_->inFlight(), 0);
  fs::remove(dir_.path() / "up");

  // The partial file cannot be created: a folder sits under its name.
  fs::create_directories(dir_.path() / "up" / ".Anna-b.jpg.partial");
  connect();
  put("Anna", "b.jpg", "3", "abc");
  awaitClosed();
  EXPECT_EQ(lastReply().status, "500 Internal Server Error");
  EXPECT_EQ(lastReply().body, error("could not write the file"));
  const std::string partial = (dir_.path() / "up" / ".Anna-b.jpg.partial").string();
  EXPECT_TRUE(
      log_.contains("upload", LogLevel::error,
                    "open " + partial + " failed: could not open " + partial + " for writing"));
  // The blocking folder has a hidden name itself, so expectCleanedUp() would report it until it is
  // removed.
  EXPECT_EQ(controller_->inFlight(), 0);
  fs::remove(partial);

  // The move fails: the partial file vanished before the commit.
  connect();
  put("Anna", "c.jpg", "4", "ab");
  // The partial file has to exist before it can be removed, and the flow asks for more only after
  // taking in "ab".
  awaitReceive();  // the flow waits for the rest
  // On POSIX systems a file that is open can still be written after its name is gone, so "cd" is
  // accepted and the failure shows only at the move.
  fs::remove(dir_.path() / "up" / ".Anna-c.jpg.partial");
  // Fed by hand because no chunk was queued; it completes the 4 declared bytes and so triggers the
  // commit.
  server_.sync([&] { flow_->feedUpload(toBytes("cd"), PeerState::sending); });
  awaitClosed();
  EXPECT_EQ(lastReply().body, error("could not place the file"));
  EXPECT_TRUE(logged("commit failed: could not move", "No such file or directory"));
  expectCleanedUp();
}

TEST_F(UploadFlowTest, DiskFillingUpMidWriteFailsTheUpload) {
  testing::SmallTmpfs disk(256 * 1024);
  ASSERT_TRUE(disk.isMounted()) << "mounting a tmpfs needs root";
  store_ = UploadStore::create(disk.path(), false).value();
  // The controller is told there are 100 GiB free, so admission lets the upload in and the
  // shortage appears only while writing.
  controller_ = std::make_shared<UploadController>(store_, true, 8, 2 * kGiB, 30.0, 0,
                                                   [] { return 100 * kGiB; });
  connect();
  const std::string chunk(128 * 1024, 'x');
  // The four chunks make 512 KiB of the declared 1 MiB. The 256 KiB disk holds two of them at
  // most, so a write fails before the script runs out.
  put("Anna", "big.jpg", std::to_string(1024 * 1024), "", {chunk, chunk, chunk, chunk});
  awaitClosed();
  EXPECT_EQ(lastReply().status, "507 Insufficient Storage");
  EXPECT_EQ(lastReply().body, error("not enough space on the Pro's disk"));
  EXPECT_TRUE(log_.contains("upload", LogLevel::error, "write failed: No space left on device"));
  // Even on a full disk the partial file is removed. This looks at the small disk directly, as
  // expectCleanedUp() checks the usual folder.
  EXPECT_TRUE(testing::listNames(disk.path()).empty());
  EXPECT_EQ(controller_->inFlight(), 0);
}

}  // namespace
}  // namespace vantorel
