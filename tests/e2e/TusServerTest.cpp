// Resumable (tus) uploads against the real stream server on a free loopback port, with raw
// sockets for exact requests, a connection held open mid-body, and a test clock for expiry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/uploads/TusProtocol.h"
#include "core/uploads/UploadController.h"
#include "core/uploads/UploadEndpoint.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawSocket.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestServer.h"
#include "tests/support/TusRequests.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::RawSocket;
// The 64-bit type matters: 2 * GiB is 2147483648, one more than a 32-bit int can hold.
constexpr std::int64_t GiB = 1073741824;

using testing::base64;
using testing::creation;
using testing::kResumable;
using testing::parse;
using testing::patchHead;
using testing::photo;
using testing::Response;

// Builds the JSON body of a refusal for an exact comparison: error("empty file") gives
// {"error":"empty file"}, without spaces.
std::string error(const std::string& message) { return nlohmann::json{{"error", message}}.dump(); }

// Runs a server in the test process with its free space and its clock under the test's control.
// The server reads free_ and now_ through lambdas that capture this, so both are atomic and both
// are declared before server_: members are destroyed in reverse order, and the server must go
// first.
class TusServerTest : public ::testing::Test {
 protected:
  // Everything is built here rather than in SetUp so that a derived fixture can choose the stall
  // timeout. The default of 30 s is long enough that the tests which leave a PATCH half sent never
  // run into it. The controller allows eight uploads at once and files up to 2 GiB.
  explicit TusServerTest(double stallTimeout = 30.0) {
    store_ = UploadStore::create(root_.path(), false).value();
    controller_ = std::make_shared<UploadController>(store_, true, 8, 2 * GiB, stallTimeout, 0,
                                                     [this] { return free_.load(); });
    testing::TestServerOptions options;
    UploadSink::Options sinkOptions;
    // Short real-time intervals keep the polling tests quick. Expiry itself is judged by now_,
    // which moves only when a test sets it, so nothing expires merely because a test runs slowly.
    sinkOptions.checkInterval = 0.05;
    TusUploads::Options resumable;
    resumable.clock = [this] { return now_.load(); };
    resumable.sweepInterval = 0.05;
    options.uploads = UploadEndpoint::make(controller_, sinkOptions, resumable);
    server_ = std::make_unique<testing::TestServer>(options);
  }

  Response exchange(const std::string& request) {
    return parse(testing::exchange(server_->port(), request));
  }
  // Creates an upload; returns its Location.
  std::string create(const std::string& participant, const std::string& file, std::int64_t length) {
    // A failed creation is recorded but does not stop the test, which then goes on with whatever
    // Location the answer had.
    const Response created = exchange(creation(participant, file, length));
    EXPECT_EQ(created.status, "201 Created") << created.body;
    return created.headers["location"];
  }
  Response head(const std::string& location) {
    // kResumable brings its own line end, so the final CRLF here is the blank line that closes the
    // head.
    return exchange("HEAD " + location + " HTTP/1.1\r\nHost: t\r\n" + kResumable + "\r\n");
  }
  // Sends a complete PATCH whose Content-Length is exactly the bytes given. Tests that need an
  // unfinished or mismatched body call patchHead themselves and send fewer bytes than it declares.
  Response patch(const std::string& location, std::int64_t offset, const std::string& bytes) {
    return exchange(patchHead(location, offset, bytes.size()) + bytes);
  }
  // Lists the unfinished files by name, relative to the upload folder. Callers that take at(0)
  // rely on exactly one upload being open at that moment.
  std::vector<std::string> partials() {
    std::vector<std::string> names;
    for (const auto& name : testing::listNames(root_.path())) {
      if (name.ends_with(".partial")) names.push_back(name);
    }
    return names;
  }

  testing::TempDir root_;
  testing::LogCapture log_;
  std::atomic<std::int64_t> free_{100 * GiB};
  // Seconds on the server's clock. The starting value is arbitrary; the tests only add to it.
  std::atomic<double> now_{1.8e9};
  std::shared_ptr<UploadStore> store_;
  std::shared_ptr<UploadController> controller_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(TusServerTest, OptionsNameTheProtocolAndTheLimit) {
  // The request carries no Tus-Resumable header and is still answered, unlike the POST and HEAD
  // without one in the refusal table further down.
  const Response options = exchange("OPTIONS /upload/files HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(options.status, "204 No Content");
  EXPECT_EQ(options.headers["tus-version"], "1.0.0");
  EXPECT_EQ(options.headers["tus-extension"], "creation,termination,expiration");
  EXPECT_EQ(options.headers["tus-max-size"], "2147483648");
  EXPECT_EQ(options.headers["tus-resumable"], "1.0.0");
  EXPECT_FALSE(options.headers.contains("content-length"));
}

TEST_F(TusServerTest, AnUploadInTwoPatchesIsStoredWholeAndCounted) {
  const std::string bytes = photo(300000, 1);
  const std::string location = create("Anna", "IMG_1.jpg", bytes.size());
  EXPECT_TRUE(location.starts_with("/upload/files/"));
  // Creation reserves the space but takes no upload slot.
  EXPECT_EQ(controller_->reservedBytes(), 300000);
  EXPECT_EQ(controller_->inFlight(), 0);
  EXPECT_EQ(partials().size(), 1u);

  const Response first = patch(location, 0, bytes.substr(0, 100000));
  EXPECT_EQ(first.status, "204 No Content");
  EXPECT_EQ(first.headers["upload-offset"], "100000");
  // The expiry is 900 s after the PATCH. An exact comparison works because the test clock stands
  // still between the request and this line.
  EXPECT_EQ(first.headers["upload-expires"], TusProtocol::httpDate(now_ + 900));
  // The reservation covers only the bytes still to come: 300000 declared less 100000 written
  // leaves 200000.
  EXPECT_EQ(controller_->reservedBytes(), 200000);
  const Response state = head(location);
  EXPECT_EQ(state.status, "200 OK");
  EXPECT_EQ(state.headers["upload-offset"], "100000");
  EXPECT_EQ(state.headers["upload-length"], "300000");
  EXPECT_EQ(state.headers["cache-control"], "no-store");
  // The one name in the folder is the partial file counted above, so the final name does not exist
  // yet.
  EXPECT_EQ(testing::listNames(root_.path()).size(), 1u) << "nothing visible before it is whole";

  const Response last = patch(location, 100000, bytes.substr(100000));
  EXPECT_EQ(last.status, "204 No Content");
  EXPECT_EQ(last.headers["upload-offset"], "300000");
  EXPECT_EQ(last.headers["vantorel-file"], "Anna-IMG_1.jpg");
  EXPECT_EQ(testing::readFile(root_.path() / "Anna-IMG_1.jpg"), bytes);
  EXPECT_TRUE(partials().empty());
  EXPECT_EQ(controller_->reservedBytes(), 0);
  // The client can have its answer before the server has given the slot back, so this count is
  // polled rather than read once.
  EXPECT_TRUE(eventually([&] { return controller_->inFlight() == 0; }));
  EXPECT_EQ(controller_->snapshot().files, 1);
  // The client that lost the last answer still learns the outcome.
  EXPECT_EQ(head(location).headers["upload-offset"], "300000");
  EXPECT_EQ(head(location).headers["vantorel-file"], "Anna-IMG_1.jpg");
}

// Sends one request per rule and compares status and body exactly. Many of them aim at the same
// open upload, so the checks after the loop can show that a refusal changes neither its offset nor
// its reservation, and that refused creations leave no partial file behind.
TEST_F(TusServerTest, RequestsThatBreakTheProtocolAreRefused) {
  const std::string location = create("Anna", "IMG_2.jpg", 1000);
  const std::string types =
      "file type not accepted; allowed: 3fr, arw, cr2, cr3, dng, fff, heic, heif, iiq, jpeg, "
      "jpg, nef, nrw, orf, pef, png, raf, rw2, srw, tif, tiff, x3f";
  struct Case {
    std::string request;
    const char* status;
    std::string body;
  };
  // The numbers sit just past each limit. 2147483649 is one byte over 2 GiB; an offset of 10 meets
  // an upload still at 0; and a PATCH declaring 1001 bytes at offset 0 exceeds the length of 1000.
  // That last one is refused on its declared length, as only three bytes of it are ever sent.
  const Case cases[] = {
      {"POST /upload/files HTTP/1.1\r\nHost: t\r\nUpload-Length: 5\r\n\r\n",
       "412 Precondition Failed", error("Tus-Resumable: 1.0.0 required")},
      {"POST /upload/files HTTP/1.1\r\nHost: t\r\nTus-Resumable: 0.2.2\r\nUpload-Length: 5\r\n\r\n",
       "412 Precondition Failed", error("Tus-Resumable: 1.0.0 required")},
      // A HEAD is answered with the head alone.
      {"HEAD " + location + " HTTP/1.1\r\nHost: t\r\n\r\n", "412 Precondition Failed", ""},
      {"POST /upload/files HTTP/1.1\r\nHost: t\r\n" + kResumable + "Upload-Metadata: filename " +
           base64("a.jpg") + "\r\n\r\n",
       "400 Bad Request", error("name must contain letters or digits")},
      {"POST /upload/files HTTP/1.1\r\nHost: t\r\n" + kResumable +
           "Upload-Length: 5\r\nUpload-Metadata: participant !!!\r\n\r\n",
       "400 Bad Request", error("Upload-Metadata is malformed")},
      {creation("Anna", "notes.txt", 5), "415 Unsupported Media Type", error(types)},
      {creation("Anna", "photo", 5), "400 Bad Request",
       error("file name must contain letters or digits and an extension")},
      {"POST /upload/files HTTP/1.1\r\nHost: t\r\n" + kResumable + "Upload-Defer-Length: 1\r\n" +
           "Upload-Metadata: participant " + base64("Anna") + ",filename " + base64("a.jpg") +
           "\r\n\r\n",
       "400 Bad Request", error("Upload-Length required")},
      {creation("Anna", "a.jpg", 0), "400 Bad Request", error("empty file")},
      {creation("Anna", "a.jpg", 2147483649), "413 Payload Too Large",
       error("files over 2 GB are not accepted")},
      {"HEAD /upload/files/0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: t\r\n" + kResumable +
           "\r\n",
       "404 Not Found", ""},
      {"DELETE /upload/files/nonsense HTTP/1.1\r\nHost: t\r\n" + kResumable + "\r\n",
       "404 Not Found", error("no such upload")},
      {"GET " + location + " HTTP/1.1\r\nHost: t\r\n" + kResumable + "\r\n",
       "405 Method Not Allowed", error("method not allowed")},
      {patchHead(location, 0, 3, "application/octet-stream") + "abc", "415 Unsupported Media Type",
       error("Content-Type must be application/offset+octet-stream")},
      {patchHead(location, 10, 3) + "abc", "409 Conflict",
       error("Upload-Offset does not match the upload")},
      {patchHead(location, 0, 1001) + "abc", "400 Bad Request",
       error("body longer than Upload-Length")},
      {"PATCH " + location + " HTTP/1.1\r\nHost: t\r\n" + kResumable +
           "Upload-Offset: 0\r\nContent-Type: application/offset+octet-stream\r\n\r\n",
       "411 Length Required", error("Content-Length required")},
  };
  for (const Case& c : cases) {
    const Response response = exchange(c.request);
    EXPECT_EQ(response.status, c.status) << c.request;
    EXPECT_EQ(response.body, c.body) << c.request;
    // Every refusal names the protocol version, including the 412 answers to clients that sent
    // none or another one.
    EXPECT_EQ(response.headers["tus-resumable"], "1.0.0") << c.request;
  }
  // The conflict answer also carries the real offset, so a client can resume from it without a
  // separate HEAD.
  EXPECT_EQ(exchange(patchHead(location, 10, 3) + "abc").headers["upload-offset"], "0");
  EXPECT_EQ(exchange("GET " + location + " HTTP/1.1\r\nHost: t\r\n" + kResumable + "\r\n")
                .headers["allow"],
            "OPTIONS, HEAD, PATCH, DELETE");
  // None of them touched the upload.
  EXPECT_EQ(head(location).headers["upload-offset"], "0");
  EXPECT_EQ(partials().size(), 1u);
  EXPECT_EQ(controller_->reservedBytes(), 1000);
}

TEST_F(TusServerTest, TheRulesOfTheRoomHoldAtCreationAndForEveryPatch) {
  const std::string location = create("Anna", "IMG_3.jpg", 1000);
  // The declared length is held from creation: a second upload that no longer fits is refused.
  free_ = GiB + 1500;
  EXPECT_EQ(exchange(creation("Ben", "b.jpg", 1000)).status, "507 Insufficient Storage");
  free_ = 100 * GiB;
  // Closing uploads stops new creations and also PATCHes to an upload that already exists. The
  // upload itself survives: its PATCH succeeds at the end of the test.
  controller_->setEnabled(false);
  EXPECT_EQ(exchange(creation("Ben", "b.jpg", 1000)).body,
            error("Uploads are closed right now, ask your Pro to open them"));
  EXPECT_EQ(patch(location, 0, photo(1000, 3)).status, "403 Forbidden");
  controller_->setEnabled(true);
  // Eight PATCHes in flight from eight addresses take every slot (an address holding two would
  // give one up to the newcomer, which holds none).
  std::vector<std::unique_ptr<RawSocket>> holders;
  for (int i = 0; i < 8; ++i) {
    const std::string held = create("Holder", "h" + std::to_string(i) + ".jpg", 10);
    const std::string source = "127.0.0." + std::to_string(2 + i);
    holders.push_back(std::make_unique<RawSocket>(server_->port(), source.c_str()));
    holders.back()->send(patchHead(held, 0, 10) + "x");
  }
  // The slots are taken only once the server has read the requests. Without this wait the next
  // PATCH could still find one free.
  ASSERT_TRUE(eventually([&] { return controller_->inFlight() == 8; }));
  const Response busy = patch(location, 0, photo(1000, 3));
  EXPECT_EQ(busy.status, "503 Service Unavailable");
  EXPECT_EQ(busy.body, error("busy, retry in a few seconds"));
  // Nine more bytes complete each declared body of 10, so all eight PATCHes can finish and release
  // their slots.
  for (auto& holder : holders) holder->send("123456789");
  for (auto& holder : holders) EXPECT_TRUE(holder->readAll().starts_with("HTTP/1.1 204"));
  EXPECT_TRUE(eventually([&] { return controller_->inFlight() == 0; }));
  // The earlier 403 and 503 left the offset at 0, so the same PATCH now goes through whole.
  EXPECT_EQ(patch(location, 0, photo(1000, 3)).status, "204 No Content");
}

TEST_F(TusServerTest, ADroppedPatchKeepsItsFlushedBytesUntilTheUploadExpires) {
  const std::string bytes = photo(200000, 4);
  const std::string location = create("Cleo", "IMG_4.jpg", bytes.size());
  {
    RawSocket client(server_->port());
    // The head promises 200000 bytes but only 80000 follow, so the server is still waiting for the
    // rest when the connection drops.
    client.send(patchHead(location, 0, bytes.size()) + bytes.substr(0, 80000));
    const fs::path partial = root_.path() / partials().at(0);
    // All 80000 bytes must have reached the file before the connection is cut, because a reset can
    // discard data the server has not read yet.
    ASSERT_TRUE(eventually([&] { return fs::file_size(partial) == 80000; }));
    client.reset();
  }
  // The offset moves only once the bytes are flushed; then the upload waits, holding no slot.
  ASSERT_TRUE(eventually([&] { return head(location).headers["upload-offset"] == "80000"; }));
  EXPECT_EQ(controller_->inFlight(), 0);
  // 200000 declared less the 80000 kept leaves 120000 reserved while the upload waits for its
  // client.
  EXPECT_EQ(controller_->reservedBytes(), 120000);

  // The clean-up of stale partial files (a store opening the folder) leaves a live one alone,
  // however long ago it was written.
  const fs::path partial = root_.path() / partials().at(0);
  // The first entry leaves the access time alone; the second sets the modification time to one
  // second after the epoch, so the file looks as stale as it can by its date.
  const timespec old[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, partial.c_str(), old, 0), 0);
  // Opening a second store on the same folder is what triggers the clean-up. The store itself is
  // not kept.
  ASSERT_TRUE(UploadStore::create(root_.path(), false));
  EXPECT_TRUE(fs::exists(partial));

  // 899 s is one second short of the expiry, so the upload is still there. The HEAD starts a new
  // 900 s, and the 901 s added next go past that. Had the HEAD not counted, the upload would have
  // lasted only until 900 s in all.
  now_ = now_ + 899;
  EXPECT_EQ(head(location).headers["upload-offset"], "80000");  // a HEAD restarts the expiry
  now_ = now_ + 901;
  // The wait only looks at the folder and sends no request, so it is the periodic sweep that has
  // to remove the file. A HEAD in this loop could extend the upload instead.
  ASSERT_TRUE(eventually([&] { return partials().empty(); }));
  EXPECT_EQ(head(location).status, "404 Not Found");
  EXPECT_EQ(controller_->reservedBytes(), 0);
  EXPECT_TRUE(testing::listNames(root_.path()).empty());
  const auto lines = log_.sink().messages("upload");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("of Cleo/IMG_4.jpg expired at 80000 of 200000 bytes") != std::string::npos;
  }));
}

TEST_F(TusServerTest, AClientThatReconnectsTakesItsUploadBackFromTheOldConnection) {
  const std::string bytes = photo(100000, 5);
  const std::string location = create("Dan", "IMG_5.jpg", bytes.size());
  RawSocket old(server_->port());
  old.send(patchHead(location, 0, bytes.size()) + bytes.substr(0, 30000));
  const fs::path partial = root_.path() / partials().at(0);
  // Makes sure the old connection's 30000 bytes are written before the HEAD arrives, so that the
  // offset it reports is certain.
  ASSERT_TRUE(eventually([&] { return fs::file_size(partial) == 30000; }));
  // The old connection still looks alive to the server; the new HEAD ends it.
  const Response state = head(location);
  EXPECT_EQ(state.headers["upload-offset"], "30000");
  // The old connection is closed without any answer to its unfinished PATCH.
  EXPECT_TRUE(old.readAll().empty());
  EXPECT_EQ(patch(location, 30000, bytes.substr(30000)).status, "204 No Content");
  EXPECT_EQ(testing::readFile(root_.path() / "Dan-IMG_5.jpg"), bytes);
}

TEST_F(TusServerTest, TerminationRemovesThePartialAndGivesTheSpaceBack) {
  const std::string location = create("Eve", "IMG_6.jpg", 5000);
  // This is a complete PATCH of 2000 bytes out of 5000, so the DELETE has both a partial file with
  // content and 3000 reserved bytes to clear.
  EXPECT_EQ(patch(location, 0, photo(2000, 6)).status, "204 No Content");
  const Response deleted =
      exchange("DELETE " + location + " HTTP/1.1\r\nHost: t\r\n" + kResumable + "\r\n");
  EXPECT_EQ(deleted.status, "204 No Content");
  EXPECT_TRUE(partials().empty());
  EXPECT_EQ(controller_->reservedBytes(), 0);
  EXPECT_EQ(head(location).status, "404 Not Found");
}

TEST_F(TusServerTest, TheSameBytesCompletedTwiceAreStoredOnceWhicheverWayTheyCame) {
  const std::string bytes = photo(50000, 7);
  const std::string location = create("Finn", "IMG_7.jpg", bytes.size());
  EXPECT_EQ(patch(location, 0, bytes).headers["vantorel-file"], "Finn-IMG_7.jpg");
  // Again through tus: 200 with the earlier name, nothing stored.
  const Response again = patch(create("Finn", "IMG_7.jpg", bytes.size()), 0, bytes);
  EXPECT_EQ(again.status, "200 OK");
  EXPECT_EQ(again.body, R"({"file":"Finn-IMG_7.jpg"})");
  // Again as a PUT: the same.
  const Response put =
      exchange("PUT /upload/Finn/IMG_7.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: " +
               std::to_string(bytes.size()) + "\r\n\r\n" + bytes);
  EXPECT_EQ(put.status, "200 OK");
  EXPECT_EQ(put.body, R"({"file":"Finn-IMG_7.jpg"})");
  // Other bytes under the same name, or the same bytes from someone else, are new files.
  std::string changed = bytes;
  // One flipped bit in the middle keeps name and length the same, so only a comparison of the
  // content can tell the files apart. It is stored as Finn-IMG_7-2.jpg.
  changed[25000] ^= 1;
  EXPECT_EQ(patch(create("Finn", "IMG_7.jpg", bytes.size()), 0, changed).status, "204 No Content");
  EXPECT_EQ(patch(create("Gail", "IMG_7.jpg", bytes.size()), 0, bytes).status, "204 No Content");
  // A stored copy that was removed meanwhile is stored again.
  fs::remove(root_.path() / "Finn-IMG_7.jpg");
  EXPECT_EQ(patch(create("Finn", "IMG_7.jpg", bytes.size()), 0, bytes).status, "204 No Content");
  EXPECT_EQ(testing::listNames(root_.path()),
            (std::vector<std::string>{"Finn-IMG_7-2.jpg", "Finn-IMG_7.jpg", "Gail-IMG_7.jpg"}));
  // Counts the files stored, not those present: the first upload, the changed one, Gail's and the
  // one stored again after removal make four, while the folder holds three. The two duplicates add
  // nothing.
  EXPECT_EQ(controller_->snapshot().files, 4);
  EXPECT_EQ(controller_->reservedBytes(), 0);
}

TEST_F(TusServerTest, OneDeviceHoldsAtMost32UnfinishedUploads) {
  // The source address stands for the device, so one test can play several of them. Each creation
  // declares 10 bytes and sends none, which leaves it unfinished.
  const auto createFrom = [&](const char* source, int i) {
    RawSocket client(server_->port(), source);
    client.send(creation("Hana", "IMG_" + std::to_string(i) + ".jpg", 10));
    return parse(client.readAll());
  };
  std::vector<std::string> locations;
  for (int i = 0; i < 32; ++i) {
    const Response created = createFrom("127.0.0.9", i);
    ASSERT_EQ(created.status, "201 Created") << i;
    locations.push_back(created.headers["location"]);
  }
  const Response refused = createFrom("127.0.0.9", 32);
  EXPECT_EQ(refused.status, "429 Too Many Requests");
  EXPECT_EQ(refused.body, error("too many unfinished uploads from this device"));
  // Another address still gets its upload, so the limit belongs to the device and not to the
  // server as a whole.
  EXPECT_EQ(createFrom("127.0.0.10", 33).status, "201 Created");
  // A completed one no longer counts.
  EXPECT_EQ(patch(locations[0], 0, photo(10, 8)).status, "204 No Content");
  // With one of the 32 completed the device holds 31, so one more creation fits. The refused
  // attempt in between took no place.
  EXPECT_EQ(createFrom("127.0.0.9", 34).status, "201 Created");
}

// The same server with a stall timeout of 0.3 s.
class TusStallTest : public TusServerTest {
 protected:
  TusStallTest() : TusServerTest(0.3) {}
};

TEST_F(TusStallTest, AStalledPatchIsAnswered408AndKeepsWhatItWrote) {
  const std::string bytes = photo(60000, 9);
  const std::string location = create("Ines", "IMG_9.jpg", bytes.size());
  RawSocket client(server_->port());
  client.send(patchHead(location, 0, bytes.size()) + bytes.substr(0, 25000));
  // The client sends 25000 of 60000 bytes and then only reads. The answer comes once the server
  // has seen no data for the stall timeout, and readAll returns when the connection ends.
  const Response stalled = parse(client.readAll());
  EXPECT_EQ(stalled.status, "408 Request Timeout");
  EXPECT_EQ(stalled.body, error("connection stalled, retry"));
  // The timeout answer itself gives the offset to resume from, and the HEAD that follows must
  // agree with it.
  EXPECT_EQ(stalled.headers["upload-offset"], "25000");
  EXPECT_EQ(head(location).headers["upload-offset"], "25000");
  EXPECT_TRUE(eventually([&] { return controller_->inFlight() == 0; }));
  // The remaining 35000 bytes go out on a new connection, and the finished file has to match the
  // original, so nothing was lost or written twice at the seam.
  EXPECT_EQ(patch(location, 25000, bytes.substr(25000)).status, "204 No Content");
  EXPECT_EQ(testing::readFile(root_.path() / "Ines-IMG_9.jpg"), bytes);
}

}  // namespace
}  // namespace vantorel
