// PUT uploads against the real stream server on a free loopback port, with real clients (raw
// sockets for exact bytes, half-closes and early disconnects; curl for ordinary transfers).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/uploads/UploadController.h"
#include "core/uploads/UploadEndpoint.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawSocket.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::RawSocket;
// Typed as 64-bit so that products stay in range: 2 * GiB is 2147483648, one more than a 32-bit
// int can hold.
constexpr std::int64_t GiB = 1073741824;

// Both fields stay empty when no usable reply came, so a dropped connection shows up as a status
// mismatch in the test that compares it.
struct Response {
  std::string status;  // "201 Created"
  std::string body;
};

// Skips the nine characters of "HTTP/1.1 " and takes the rest of the first line, so "HTTP/1.1 201
// Created\r\n" gives "201 Created". The headers are dropped, and the body is whatever follows the
// first blank line, with no check against a length. An interim 100 reply must be read off
// beforehand, or it would be taken for the final one.
Response parse(const std::string& raw) {
  Response response;
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return response;
  response.status = raw.substr(9, raw.find("\r\n") - 9);
  const auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) response.body = raw.substr(end + 4);
  return response;
}

// Builds the compact JSON text, such as {"error":"empty file"}, because the tests compare reply
// bodies byte for byte.
std::string error(const std::string& message) { return nlohmann::json{{"error", message}}.dump(); }

// `lengthLine` brings its own line end, since the last "\r\n" here is the blank line that closes
// the head. An empty `lengthLine` gives a head without any length, and several header lines can be
// passed in one string. The path goes in as it is, so callers percent-encode it themselves.
std::string putHead(const std::string& path, const std::string& lengthLine) {
  return "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lengthLine + "\r\n";
}
// The length is only announced: nothing ties it to the bytes a test then sends, which is how the
// tests make short, stalled and oversized uploads.
std::string putHead(const std::string& path, std::int64_t length) {
  return putHead(path, "Content-Length: " + std::to_string(length) + "\r\n");
}

class UploadServerTest : public ::testing::Test {
 protected:
  // `clockSpeed` runs the uploads' clock that many times faster than real time.
  explicit UploadServerTest(double stallTimeout = 30.0, std::int64_t minBytesPerSecond = 0,
                            double clockSpeed = 1.0) {
    // With false the files lie flat in the root with the participant's name in front, as in
    // "Anna-IMG_1.jpg"; with true each participant gets a folder.
    store_ = UploadStore::create(root_.path(), false).value();
    // Free space comes from `free_` through a callback instead of from the real disk, so a test
    // can change it while the server runs. The callback holds `this`, so the controller must not
    // call it after the fixture is gone.
    controller_ = std::make_shared<UploadController>(
        store_, true, 8, 2 * GiB, stallTimeout, minBytesPerSecond, [this] { return free_.load(); });
    testing::TestServerOptions options;
    // Connections held without a request stay until the test lets go: no head deadline.
    options.headTimeout = 600.0;
    UploadSink::Options sinkOptions;
    // The shortest stall timeout used by these fixtures is 1.0, which leaves room for about twenty
    // checks before it runs out.
    sinkOptions.checkInterval = 0.05;
    if (clockSpeed != 1.0) {
      // Scales the steady clock's whole reading, so differences scale too: at speed 10, two
      // readings taken one real second apart differ by 10. The speed is captured by value because
      // it is a constructor parameter, gone by the time the clock is read.
      sinkOptions.clock = [clockSpeed] {
        const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration<double>(sinceEpoch).count() * clockSpeed;
      };
    }
    // The clock and the interval have to be set before this call, and the endpoint has to be in
    // the options before the server is built from them.
    options.uploads = UploadEndpoint::make(controller_, sinkOptions);
    server_ = std::make_unique<testing::TestServer>(options);
  }

  std::uint16_t port() const { return server_->port(); }

  Response exchange(const std::string& request) {
    return parse(testing::exchange(port(), request));
  }

  // After any outcome: nothing hidden left, every admission released, the server still serving.
  void expectSettled() {
    // The client can have its reply before the server has released the upload, so the count is
    // polled rather than read once.
    EXPECT_TRUE(eventually([&] { return controller_->inFlight() == 0; }))
        << "inFlight " << controller_->inFlight();
    // Read once, without polling: by the time the count of uploads is zero, their reserved bytes
    // must be back as well.
    EXPECT_EQ(controller_->reservedBytes(), 0);
    // Partial files have names that begin with a dot, such as ".mallory-z.jpg.partial", and may go
    // a moment after the reply. Only `root_` is searched, so a test that switches to another store
    // has to check that folder itself.
    EXPECT_TRUE(eventually([&] {
      for (const auto& name : testing::listNames(root_.path())) {
        if (name.starts_with(".")) return false;
      }
      return true;
    })) << "a partial file was left";
    const Response status = exchange("GET /upload/status HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(status.status, "200 OK");
  }

  // Nothing is filtered out, so a leftover partial file counts here too. Where a client has just
  // left, call expectSettled() first to give the server time to remove it.
  std::vector<std::string> finalFiles() { return testing::listNames(root_.path()); }

  // Members are destroyed in reverse order: the server goes first, then the controller and the
  // store, and the folder they work in goes last. Keep this order when adding members.
  testing::TempDir root_;
  testing::LogCapture log_;
  // Atomic because the test changes it while the server may be reading it. The default leaves
  // ample room even for several uploads that each announce 2 GiB.
  std::atomic<std::int64_t> free_{100 * GiB};
  std::shared_ptr<UploadStore> store_;
  std::shared_ptr<UploadController> controller_;
  std::unique_ptr<testing::TestServer> server_;
};

// Each case must get its exact status and body, which also pins the order of the checks: a bad
// participant name without any length gets the name's 400, not the 411.
TEST_F(UploadServerTest, RefusalsComeWithTheirReplyAndLeaveNothing) {
  const std::string types =
      "file type not accepted; allowed: 3fr, arw, cr2, cr3, dng, fff, heic, heif, iiq, jpeg, "
      "jpg, nef, nrw, orf, pef, png, raf, rw2, srw, tif, tiff, x3f";
  struct Case {
    std::string request;
    const char* status;
    std::string body;
  };
  // Some cases sit right on an edge. 2147483649 is one byte over the 2 GiB limit. "a.jpg%00.exe"
  // is judged by its real ending, exe, so it gets the 415 although ".jpg" stands before the zero
  // byte. The path that climbs to "shadow" is refused for its missing extension.
  const Case cases[] = {
      {putHead("/upload/Anna/a.jpg", ""), "411 Length Required", error("Content-Length required")},
      // A length that is there but invalid is the head's fault: the plain 400, then the close.
      {putHead("/upload/Anna/a.jpg", "Content-Length: -1\r\n") + "x", "400 Bad Request",
       "Bad request\n"},
      {putHead("/upload/Anna/a.jpg", "Content-Length: +5\r\n") + "abcde", "400 Bad Request",
       "Bad request\n"},
      {putHead("/upload/Anna/a.jpg", "Content-Length: 0x10\r\n"), "400 Bad Request",
       "Bad request\n"},
      {putHead("/upload/Anna/a.jpg", "Content-Length: 1e3\r\n"), "400 Bad Request",
       "Bad request\n"},
      {putHead("/upload/Anna/a.jpg", "Content-Length: 12345678901234567890123\r\n"),
       "400 Bad Request", "Bad request\n"},
      {putHead("/upload/Anna/a.jpg", "Content-Length: 3\r\nContent-Length: 4\r\n") + "abc",
       "400 Bad Request", "Bad request\n"},
      // A chunked body is the upload's own refusal; with a length beside it, a malformed head.
      {putHead("/upload/Anna/a.jpg", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n",
       "411 Length Required", error("Content-Length required")},
      {putHead("/upload/Anna/a.jpg", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") +
           "3\r\nabc\r\n0\r\n\r\n",
       "400 Bad Request", "Bad request\n"},
      {putHead("/upload/Anna/a.jpg", "Content-Length: 0\r\n"), "400 Bad Request",
       error("empty file")},
      {putHead("/upload/Anna/a.jpg", 2147483649), "413 Payload Too Large",
       error("files over 2 GB are not accepted")},
      {putHead("/upload/!!!/%3F%3F%3F", ""), "400 Bad Request",
       error("name must contain letters or digits")},
      {putHead("/upload/Anna/notes.txt", 3) + "abc", "415 Unsupported Media Type", error(types)},
      {putHead("/upload/Anna/photo", 3) + "abc", "400 Bad Request",
       error("file name must contain letters or digits and an extension")},
      {putHead("/upload/Anna/%3F%3F%3F.jpg", 3) + "abc", "400 Bad Request",
       error("file name must contain letters or digits and an extension")},
      {putHead("/upload/%00%01%E2%80%8F/a.jpg", 3) + "abc", "400 Bad Request",
       error("name must contain letters or digits")},
      {putHead("/upload/Anna/..%2F..%2Fetc%2Fshadow", 3) + "abc", "400 Bad Request",
       error("file name must contain letters or digits and an extension")},
      {putHead("/upload/Anna/a.jpg%00.exe", 3) + "abc", "415 Unsupported Media Type", error(types)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const Response response = exchange(c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  EXPECT_TRUE(finalFiles().empty());
  expectSettled();
}

TEST_F(UploadServerTest, HostileNamesLandInsideTheRootUnderSafeNames) {
  struct Case {
    std::string path;
    const char* stored;
  };
  // Of a name with slashes or backslashes, the last part is kept: "../../tmp" becomes "tmp".
  // Control characters and text direction marks are dropped, and so are leading dots, which would
  // otherwise make a hidden file. An e followed by a combining diaeresis is stored as the single
  // character ë, bytes C3 AB.
  const Case cases[] = {
      {"/upload/..%2F..%2Ftmp/IMG_1.jpg", "tmp-IMG_1.jpg"},
      {"/upload/Anna/..%2F..%2F..%2Fetc%2Fpasswd.jpg", "Anna-passwd.jpg"},
      {"/upload/Anna/C%3A%5CUsers%5Cx%5CIMG%200001.JPG", "Anna-IMG 0001.JPG"},
      {"/upload/An%00na/b%01%1B%7F.png", "Anna-b.png"},
      {"/upload/%E2%80%AEAnna%E2%80%8F/gpj%E2%80%AE.jpg", "Anna-gpj.jpg"},
      {"/upload/Zoe%CC%88/..hidden.jpg", "Zo\xC3\xAB-hidden.jpg"},
      {"/upload/" + std::string(10000, 'B') + "/x.tif", nullptr},  // 40 B's
      // A long name is shortened before its extension: 116 a's and ".jpg", 120 characters.
      {"/upload/Anna/" + std::string(10000, 'a') + ".jpg", nullptr},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because two of the paths are over 10000 characters long and would flood
    // a failure message.
    SCOPED_TRACE(c.path.substr(0, 80));
    const Response response = exchange(putHead(c.path, 3) + "abc");
    EXPECT_EQ(response.status, "201 Created");
    // A null `stored` marks the two overlong names, whose results are built here: 40 B's for the
    // participant, or 116 a's plus the four characters of ".jpg".
    const std::string expected = c.stored ? c.stored
                                 : c.path.ends_with(".tif")
                                     ? std::string(40, 'B') + "-x.tif"
                                     : "Anna-" + std::string(116, 'a') + ".jpg";
    // The extra parentheses keep the preprocessor from splitting the braced JSON at its comma into
    // further macro arguments.
    EXPECT_EQ(response.body, (nlohmann::json{{"file", expected}}.dump()));
    EXPECT_EQ(testing::readFile(root_.path() / expected), "abc");
  }
  // As many files as cases means that no upload replaced another one and none left an extra file.
  EXPECT_EQ(finalFiles().size(), std::size(cases));
  EXPECT_FALSE(fs::exists(root_.path().parent_path() / "tmp-IMG_1.jpg"));
  expectSettled();
}

TEST_F(UploadServerTest, AnnasPhotosGetCollisionFreeNamesAndTheStatusCounts) {
  // Two different photos of the same name (the same bytes again would be a copy: 200).
  for (const auto& [expected, bytes] :
       {std::pair{"Anna-IMG_1.jpg", "hello"}, std::pair{"Anna-IMG_1-2.jpg", "world"}}) {
    const Response response = exchange(putHead("/upload/Anna/IMG_1.jpg", 5) + bytes);
    EXPECT_EQ(response.status, "201 Created");
    EXPECT_EQ(response.body, (nlohmann::json{{"file", expected}}.dump()));
  }
  // The log names the participant and the final name, including the "-2" that the second photo
  // received.
  EXPECT_TRUE(log_.sink().contains("upload", LogLevel::notice,
                                   "committed Anna-IMG_1-2.jpg (5 bytes) for Anna"));
  bool done = false;
  for (const auto& line : log_.sink().messages("upload")) {
    // Only the start of the line is compared, because it goes on with a duration that differs from
    // run to run.
    done |= line.starts_with("done Anna Anna-IMG_1.jpg 5 bytes in ");
  }
  EXPECT_TRUE(done);
  const auto status =
      nlohmann::json::parse(exchange("GET /upload/status HTTP/1.1\r\nHost: t\r\n\r\n").body);
  // Compared as parsed JSON, so the order of the keys doesn't matter. The 10 bytes are two photos
  // of 5, and both come from Anna, hence one participant.
  EXPECT_EQ(status, nlohmann::json::parse(R"({"enabled":true,"files":2,"bytes":10,)"
                                          R"("participants":1,"lastParticipant":"Anna",)"
                                          R"("lastParticipantFiles":2})"));

  controller_->setEnabled(false);
  // Exactly the 2 GiB limit passes every check and meets the closed switch at admission.
  for (const std::int64_t length : {std::int64_t{5}, std::int64_t{2147483648}}) {
    // Five body bytes follow either head, so for the 2 GiB length the refusal has to come without
    // waiting for the rest of the body.
    const Response closed = exchange(putHead("/upload/Anna/IMG_1.jpg", length) + "hello");
    EXPECT_EQ(closed.status, "403 Forbidden");
    EXPECT_EQ(closed.body, error("Uploads are closed right now, ask your Pro to open them"));
  }
  expectSettled();
}

TEST_F(UploadServerTest, CurlTransfersArriveByteForByte) {
  testing::TempDir source;
  // A single byte, one byte more than 256 KiB, and 200 MiB: the smallest file, an uneven size and
  // a long transfer.
  for (const std::int64_t size : {std::int64_t{1}, std::int64_t{262145}, std::int64_t{200} << 20}) {
    SCOPED_TRACE(size);
    const fs::path file = source.path() / ("f" + std::to_string(size) + ".jpg");
    {
      // The inner block closes the stream, and so flushes the file, before curl opens it.
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 16, '\0');
      // Because 31 is odd, any 256 bytes in a row hold all 256 values, line ends and zero bytes
      // included. For size 1 the block begins 1, 32, 63.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + size);
      // The last block is cut to what is left: 262145 bytes are four blocks of 65536 and one
      // single byte. `left` then drops below zero, which ends the loop, so it must stay signed.
      for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size())) {
        out.write(block.data(),
                  std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
      }
    }
    const std::string name = file.filename().string();
    // The -w option prints a line break and the status code after the reply body, so one string
    // shows both.
    const std::string out =
        testing::curl("-w '\\n%{http_code}' -T " + file.string() +
                      " http://127.0.0.1:" + std::to_string(port()) + "/upload/Sam/" + name);
    EXPECT_EQ(out, (nlohmann::json{{"file", "Sam-" + name}}.dump() + "\n201"));
    EXPECT_EQ(fs::file_size(root_.path() / ("Sam-" + name)), static_cast<std::uintmax_t>(size));
    // cmp compares the contents without loading 200 MiB into the test, and the result is 0 only if
    // it ran and found the files equal.
    EXPECT_EQ(std::system(("cmp -s " + file.string() + " '" +
                           (root_.path() / ("Sam-" + name)).string() + "'")
                              .c_str()),
              0);
  }
  expectSettled();
}

TEST_F(UploadServerTest, ExpectContinueIsAnsweredOnceAdmittedAndRefusalsComeInstead) {
  const std::string head =
      putHead("/upload/Anna/wait.jpg", "Content-Length: 5\r\nExpect: 100-continue\r\n");
  RawSocket admitted(port());
  admitted.send(head);
  // No body byte has been sent yet, so the server must answer from the head alone.
  EXPECT_EQ(admitted.readUntil("\r\n\r\n", 5.0), "HTTP/1.1 100 Continue\r\n\r\n");
  admitted.send("hello");
  const Response stored = parse(admitted.readAll());
  EXPECT_EQ(stored.status, "201 Created");
  EXPECT_EQ(testing::readFile(root_.path() / "Anna-wait.jpg"), "hello");

  controller_->setEnabled(false);
  RawSocket refused(port());
  refused.send(head);
  // The first bytes must be the final 403, without a 100 before it, and no body was sent for the
  // server to wait for.
  const std::string answer = refused.readAll(5.0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  // Opened again because the curl upload below goes through the same controller.
  controller_->setEnabled(true);

  // curl asks for it on large bodies: without the answer it would wait out its timeout (and the
  // -m limit below would fail the transfer).
  testing::TempDir source;
  const fs::path file = source.path() / "big.jpg";
  testing::writeFile(file, std::string(3 << 20, 'b'));
  const std::string out = testing::curl(
      "-m 15 --expect100-timeout 60 -H 'Expect: 100-continue' -w '\n%{http_code}' -T " +
      file.string() + " http://127.0.0.1:" + std::to_string(port()) + "/upload/Sam/big.jpg");
  EXPECT_EQ(out, R"({"file":"Sam-big.jpg"})"
                 "\n201");
  expectSettled();
}

TEST_F(UploadServerTest, ClientsLeavingAtEveryStageLeaveNothingBehind) {
  enum class Stage { midHead, afterHead, halfBody, halfBodyHalfClose, halfBodyReset };
  struct Case {
    const char* name;
    Stage stage;
  };
  const Case cases[] = {
      {"inside the head", Stage::midHead},
      {"after the head", Stage::afterHead},
      {"after half the body", Stage::halfBody},
      {"half-closed after half the body (gets the short-body reply)", Stage::halfBodyHalfClose},
      {"reset after half the body", Stage::halfBodyReset},
  };
  const std::string body(400000, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a line logged by an earlier one can't satisfy the search below.
    log_.sink().clear();
    const std::string head =
        putHead("/upload/Anna/left.jpg", static_cast<std::int64_t>(body.size()));
    {
      // The inner block sets the moment of leaving: where nothing else ends the connection, the
      // socket's destructor closes it at the closing brace.
      RawSocket socket(port());
      ASSERT_TRUE(socket.isOpen());
      if (c.stage == Stage::midHead) {
        // With half a head there is no upload to admit, so this stage doesn't wait for the count
        // to reach 1.
        socket.send(head.substr(0, head.size() / 2));
      } else {
        socket.send(head);
        if (c.stage != Stage::afterHead)
          socket.send(std::string_view(body).substr(0, body.size() / 2));
        // Wait for the upload to start (admitted, partial file open) before leaving.
        EXPECT_TRUE(eventually([&] { return controller_->inFlight() == 1; }));
        if (c.stage != Stage::afterHead) {
          // The partial file is the first name to appear in the folder, which shows that the
          // server has begun storing the body.
          EXPECT_TRUE(eventually([&] { return !testing::listNames(root_.path()).empty(); }));
        }
      }
      if (c.stage == Stage::halfBodyHalfClose) {
        // It sends no more but still reads: it is told what went wrong.
        socket.shutdownWrite();
        const Response response = parse(socket.readAll());
        EXPECT_EQ(response.status, "400 Bad Request");
        EXPECT_EQ(response.body, error("body shorter than Content-Length"));
      }
      if (c.stage == Stage::halfBodyReset) socket.reset();
    }
    // Must come before the next check, since it waits for the partial file to go while
    // finalFiles() looks only once.
    expectSettled();
    EXPECT_TRUE(finalFiles().empty());
    // A reset is left out, so its log wording isn't pinned. For the other two, the number of bytes
    // received is skipped, as it depends on how much was read before the end.
    if (c.stage == Stage::halfBody || c.stage == Stage::halfBodyHalfClose) {
      EXPECT_TRUE(eventually([&] {
        for (const auto& line : log_.sink().messages("upload")) {
          if (line.starts_with("connection closed after ") &&
              line.ends_with(" of 400000 bytes; dropping partial")) {
            return true;
          }
        }
        return false;
      }));
    }
  }
}

// The end of the client's stream arrives with the body already complete, so it must not be taken
// for a client that left early.
TEST_F(UploadServerTest, BodySentWithTheHeadThenHalfCloseIsStillCommitted) {
  RawSocket socket(port());
  socket.send(putHead("/upload/Anna/whole.jpg", 5) + "12345");
  socket.shutdownWrite();
  const Response response = parse(socket.readAll());
  EXPECT_EQ(response.status, "201 Created");
  EXPECT_EQ(response.body, R"({"file":"Anna-whole.jpg"})");
  expectSettled();
}

TEST_F(UploadServerTest, NinthSimultaneousUploadIsBusyAndTheEightFinish) {
  // Four from each of two devices: one address alone may run only four.
  std::vector<std::unique_ptr<RawSocket>> sockets;
  for (int i = 0; i < 8; ++i) {
    sockets.push_back(std::make_unique<RawSocket>(port(), i < 4 ? "127.0.0.1" : "127.0.0.2"));
    // Three of six announced bytes keep each upload open in its slot until the rest is sent below.
    sockets.back()->send(putHead("/upload/P" + std::to_string(i) + "/a.jpg", 6) + "abc");
  }
  // The ninth may start only when all eight are admitted; otherwise it could take one of their
  // slots.
  ASSERT_TRUE(eventually([&] { return controller_->inFlight() == 8; }));
  const Response ninth = exchange(putHead("/upload/Late/a.jpg", 3) + "abc");
  EXPECT_EQ(ninth.status, "503 Service Unavailable");
  EXPECT_EQ(ninth.body, error("busy, retry in a few seconds"));
  for (auto& socket : sockets) {
    socket->send("def");
    EXPECT_EQ(parse(socket->readAll()).status, "201 Created");
  }
  EXPECT_EQ(finalFiles().size(), 8u);
  expectSettled();
}

// Uploads that trickle just fast enough to pass the stall rule hold their slots for as long as
// they last; one device gets four of them, and another device still gets in.
TEST_F(UploadServerTest, OneAddressHoldsAtMostFourUploadsAndTheOthersStillGetIn) {
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawSocket>(port(), "127.0.0.1"));
    // Announces the largest accepted length and sends a tiny part of it, so none of these can
    // complete. Together they reserve 8 GiB, well within the 100 GiB reported free, so space isn't
    // what refuses the fifth.
    held.back()->send(putHead("/upload/Mallory/t" + std::to_string(i) + ".jpg", 2 * GiB) +
                      std::string(2200, 'x'));
  }
  ASSERT_TRUE(eventually([&] { return controller_->inFlight() == 4; }));
  RawSocket fifth(port(), "127.0.0.1");
  fifth.send(putHead("/upload/Mallory/t5.jpg", 3) + "abc");
  const Response refused = parse(fifth.readAll());
  EXPECT_EQ(refused.status, "503 Service Unavailable");
  EXPECT_EQ(refused.body, error("busy, retry in a few seconds"));
  RawSocket other(port(), "127.0.0.2");
  other.send(putHead("/upload/Anna/a.jpg", 3) + "abc");
  const Response stored = parse(other.readAll());
  EXPECT_EQ(stored.status, "201 Created");
  EXPECT_EQ(stored.body, R"({"file":"Anna-a.jpg"})");
  // Closing the sockets ends the held uploads; without this the count would stay at 4 and
  // expectSettled() would fail.
  held.clear();
  expectSettled();
}

// Connections that ask for the stream and never read, or send nothing at all, take at most 32
// slots per address; a viewer from another address is served at once.
TEST_F(UploadServerTest, OneAddressHoldsAtMost32ConnectionsAndTheOthersStillGetIn) {
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<RawSocket>(port(), "127.0.0.1"));
    // Even numbers ask for the stream and odd ones stay silent, 16 of each, so both kinds are seen
    // to count towards the cap.
    if (i % 2 == 0) held.back()->send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return server_->server().connectionCount() == 32; }));
  RawSocket over(port(), "127.0.0.1");
  // A connection over the cap is closed without a single byte of reply, unlike an upload over its
  // cap, which gets a 503.
  EXPECT_EQ(over.readAll(), "");
  EXPECT_TRUE(over.peerClosed());
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : log_.sink().messages("server")) {
      if (line.starts_with("connection cap per address (32) reached; refusing 127.0.0.1:")) {
        return true;
      }
    }
    return false;
  }));
  RawSocket viewer(port(), "127.0.0.2");
  viewer.send("GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(viewer.readAll().starts_with("HTTP/1.1 200 OK\r\n"));
  // A slot given back is open to the same address again.
  held.pop_back();
  // The server notices the closed socket in its own time, so a new connection made at once could
  // still meet the cap.
  ASSERT_TRUE(eventually([&] { return server_->server().connectionCount() == 31; }));
  RawSocket again(port(), "127.0.0.1");
  again.send("GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(again.readAll().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(UploadServerTest, NotEnoughSpaceIsRefusedBeforeAnythingIsWritten) {
  // A 3-byte upload would leave one byte less than 1 GiB free, and that is already refused,
  // although the file itself would fit easily.
  free_ = GiB + 2;
  EXPECT_EQ(exchange(putHead("/upload/Anna/a.jpg", 3) + "abc").status, "507 Insufficient Storage");
  free_ = 100 * GiB;
  EXPECT_TRUE(finalFiles().empty());
  expectSettled();
}

TEST_F(UploadServerTest, DiskFillingUpMidUploadFailsItCleanly) {
  // The disk holds 256 KiB and the body has 600 KiB, but admission still sees the 100 GiB in
  // `free_`. The upload is therefore let in and fails only while it is being written.
  testing::SmallTmpfs disk(256 * 1024);
  ASSERT_TRUE(disk.isMounted()) << "mounting a tmpfs needs root";
  store_ = UploadStore::create(disk.path(), false).value();
  controller_->setStore(store_);
  const std::string body(600 * 1024, 'x');
  RawSocket socket(port());
  socket.send(putHead("/upload/Anna/big.jpg", static_cast<std::int64_t>(body.size())));
  // Send from another thread while this one reads, so the reply is read as soon as it is sent.
  std::thread sender([&] { socket.send(body); });
  const Response response = parse(socket.readAll());
  // Joined before any check, because the thread uses `socket` and `body`, and destroying a thread
  // that is still joinable ends the whole program.
  sender.join();
  EXPECT_EQ(response.status, "507 Insufficient Storage");
  EXPECT_EQ(response.body, error("not enough space on the Pro's disk"));
  // Checked here because expectSettled() looks only at `root_`, not at this disk.
  EXPECT_TRUE(eventually([&] { return testing::listNames(disk.path()).empty(); }));
  EXPECT_TRUE(eventually([&] { return controller_->inFlight() == 0; }));
  // The next upload, to a disk with room again, succeeds.
  controller_->setStore(UploadStore::create(root_.path(), false).value());
  EXPECT_EQ(exchange(putHead("/upload/Anna/small.jpg", 2) + "ok").status, "201 Created");
  expectSettled();
}

// Names planted in the upload folder by someone with a shell on the machine (or an earlier run)
// must never lead a write out of the folder, truncate a file elsewhere or block the server.
TEST_F(UploadServerTest, PlantedLinksHardLinksAndFifosNeverLeadOutOfTheFolder) {
  testing::TempDir outside;
  const fs::path victim = outside.path() / "victim.jpg";
  testing::writeFile(victim, "precious");
  // The contents show a write through a link to the file, and the listing shows a new file created
  // through a link to the folder.
  const auto victimUntouched = [&] {
    return testing::readFile(victim) == "precious" &&
           testing::listNames(outside.path()) == std::vector<std::string>{"victim.jpg"};
  };
  enum class Plant { folderLink, folderIsFile, partialLink, partialHardLink, partialFifo };
  struct Case {
    const char* name;
    bool perParticipant;
    Plant plant;
    const char* status;
  };
  // A planted participant folder is refused with a 500, while a planted partial name is cleared
  // out of the way and the upload succeeds.
  const Case cases[] = {
      {"participant folder linked outside", true, Plant::folderLink, "500 Internal Server Error"},
      {"participant folder is a file", true, Plant::folderIsFile, "500 Internal Server Error"},
      {"partial name linked outside (flat)", false, Plant::partialLink, "201 Created"},
      {"partial name linked outside (per participant)", true, Plant::partialLink, "201 Created"},
      {"partial name hard-linked to a file outside", false, Plant::partialHardLink, "201 Created"},
      {"partial name is a FIFO", false, Plant::partialFifo, "201 Created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    auto store = UploadStore::create(folder.path(), c.perParticipant).value();
    controller_->setStore(store);
    const fs::path participantFolder = folder.path() / "mallory";
    const fs::path partialFolder = c.perParticipant ? participantFolder : folder.path();
    // Has to match the name the server itself uses for its partial file; otherwise the plant is
    // never touched and the case proves nothing.
    const fs::path partial =
        partialFolder / (c.perParticipant ? ".z.jpg.partial" : ".mallory-z.jpg.partial");
    // The two folder plants take the participant folder's name themselves, so it must not exist
    // yet for them.
    if (c.perParticipant && c.plant != Plant::folderLink && c.plant != Plant::folderIsFile) {
      fs::create_directory(participantFolder);
    }
    switch (c.plant) {
      case Plant::folderLink:
        fs::create_directory_symlink(outside.path(), participantFolder);
        break;
      case Plant::folderIsFile:
        testing::writeFile(participantFolder, "not a folder");
        break;
      case Plant::partialLink:
        fs::create_symlink(victim, partial);
        break;
      case Plant::partialHardLink:
        // A hard link is the same file under a second name, so truncating the planted name would
        // empty the victim without any link being followed.
        fs::create_hard_link(victim, partial);
        break;
      case Plant::partialFifo:
        // Opening a FIFO for writing normally blocks until someone reads it, which is why the
        // exchange below is given a time limit.
        ASSERT_EQ(::mkfifo(partial.c_str(), 0644), 0);
        break;
    }
    const Response response =
        parse(testing::exchange(port(), putHead("/upload/mallory/z.jpg", 5) + "hello", 5.0));
    EXPECT_EQ(response.status, c.status);
    if (std::string_view(c.status) == "201 Created") {
      const fs::path stored =
          c.perParticipant ? participantFolder / "z.jpg" : folder.path() / "mallory-z.jpg";
      EXPECT_EQ(testing::readFile(stored), "hello");
      // symlink_status looks at the name itself instead of at a link's target, so a link left
      // behind would be found.
      EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    } else {
      EXPECT_EQ(response.body, error("could not create the file"));
    }
    EXPECT_TRUE(victimUntouched());
    // The next upload of another participant is served as usual.
    EXPECT_EQ(exchange(putHead("/upload/Anna/a.jpg", 2) + "ok").status, "201 Created");
    // `folder` is deleted at the end of this round, so the controller gets the fixture's own store
    // back first.
    controller_->setStore(store_);
  }
  expectSettled();
}

class StallingUploadServerTest : public UploadServerTest {
 protected:
  // The base constructor already builds and starts the server, so the shorter timeout has to be
  // passed to it; setting it afterwards would be too late.
  StallingUploadServerTest() : UploadServerTest(1.0) {}
};

TEST_F(StallingUploadServerTest, ABodyThatStopsGetsTimeoutReply) {
  RawSocket socket(port());
  // Ten of 1000 bytes arrive and then nothing, with the connection left open, so only the stall
  // timeout can end the upload.
  socket.send(putHead("/upload/Anna/slow.jpg", 1000) + std::string(10, 'x'));
  const Response response = parse(socket.readAll(15.0));
  EXPECT_EQ(response.status, "408 Request Timeout");
  EXPECT_EQ(response.body, error("connection stalled, retry"));
  EXPECT_TRUE(finalFiles().empty());
  expectSettled();
}

// The rate check needs 10 seconds of upload age; a clock running 10 times faster gets there in
// one real second. The idle timeout is far away, so only the rate can end the upload.
class TricklingUploadServerTest : public UploadServerTest {
 protected:
  // An idle timeout of 1000 on a clock ten times faster is 100 real seconds, while the test's loop
  // gives up after about 30.
  TricklingUploadServerTest() : UploadServerTest(1000.0, 1000, 10.0) {}
};

TEST_F(TricklingUploadServerTest, ABodyTricklingBelowTheMinimumRateGetsTimeoutReply) {
  RawSocket socket(port());
  // The loop sends at most 300 times 5 bytes, 1500 in all, so the body can't complete before the
  // server answers.
  socket.send(putHead("/upload/Anna/trickle.jpg", 100000));
  std::string reply;
  // 5 bytes every 0.1 s (5 bytes per upload second, far below 1000) until the server answers.
  for (int i = 0; i < 300 && !socket.peerClosed(); ++i) {
    socket.send("xxxxx");  // fails harmlessly once the server has closed
    // Reading for 0.1 s also sets the pace of the sends, and the pieces are joined because the
    // reply may arrive in more than one.
    reply += socket.readFor(0.1);
  }
  const Response response = parse(reply);
  EXPECT_EQ(response.status, "408 Request Timeout");
  EXPECT_EQ(response.body, error("connection stalled, retry"));
  const auto lines = log_.sink().messages("upload");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("upload stalled");
  }));
  EXPECT_TRUE(finalFiles().empty());
  expectSettled();
}

}  // namespace
}  // namespace vantorel
