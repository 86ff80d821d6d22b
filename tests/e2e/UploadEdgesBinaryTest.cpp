// Uploads at the edges against the real `vantorel --headless` binary: a disk that fills in the
// middle of an upload, a second request in the same packet, a chunked body, a server that was
// stopped while participants sent, and the HTTP details every response carries.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServer.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::RawSocket;

std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string uploadHead(const std::string& path, std::size_t length) {
  return "PUT " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// A body no two uploads share, so a mixed-up file shows.
std::string bodyOfSize(std::size_t size, char seed) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(seed + (i * 131) % 251);
  return body;
}

class UploadEdgesBinaryTest : public ::testing::Test {
 protected:
  // Starts the binary with uploads open into `folder` (flat layout); waits until it listens.
  void launch(const fs::path& folder) {
    port_ = testing::freePort();
    testing::writeAt(home_, "config/Vantorel/config.json",
                     "{\"port\": " + std::to_string(port_) + ", \"hostname\": \"\"}");
    testing::writeAt(home_, "config/Vantorel/preferences.json",
                     "{\"uploadFolder\": \"" + folder.string() + "\"}");
    app_ = std::make_unique<testing::SpawnedProcess>(
        std::vector<std::string>{VANTOREL_BIN, "--headless", "--uploads"},
        std::vector<std::string>{"HOME=" + home_.path().string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "VANTOREL_LOG=stderr"});
    ASSERT_FALSE(app_->waitForLine("listening on port " + std::to_string(port_)).empty())
        << app_->output();
  }

  testing::TempDir home_;
  std::unique_ptr<testing::SpawnedProcess> app_;
  std::uint16_t port_ = 0;
};

TEST_F(UploadEdgesBinaryTest, ADiskThatFillsMidUploadAnswers507AndLeavesNothing) {
  // Room for the upload and the 1 GiB margin when it starts (a tmpfs takes memory only for what
  // is written); then the disk shrinks to what is in it, as if another program had filled it.
  testing::SmallTmpfs disk(1024LL * 1024 * 1024 + 64 * 1024 * 1024);
  ASSERT_TRUE(disk.isMounted()) << "mounting a tmpfs needs root";
  launch(disk.path());
  const std::size_t declared = 8 * 1024 * 1024;
  RawSocket participant(port_);
  ASSERT_TRUE(participant.send(uploadHead("/upload/Anna/big.jpg", declared) +
                               std::string(1024 * 1024, 'x')));
  const fs::path partial = disk.path() / ".Anna-big.jpg.partial";
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return fs::file_size(partial, error) >= 1024 * 1024;
  })) << app_->output();
  ASSERT_EQ(::mount("tmpfs", disk.path().c_str(), "tmpfs", MS_REMOUNT, "size=2m"), 0)
      << std::strerror(errno);

  participant.send(std::string(declared - 1024 * 1024, 'y'));
  const std::string response = participant.readAll(15.0);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 507 Insufficient Storage\r\n")) << response;
  EXPECT_EQ(bodyOf(response), R"({"error":"not enough space on the Pro's disk"})");
  EXPECT_TRUE(eventually([&] { return testing::listNames(disk.path()).empty(); }))
      << "the partial file is removed";
}

TEST_F(UploadEdgesBinaryTest, APutFollowedByASecondRequestInOnePacketIsStoredAndAnswered) {
  testing::TempDir folder;
  launch(folder.path());
  RawSocket participant(port_);
  ASSERT_TRUE(participant.send(uploadHead("/upload/Anna/IMG_1.jpg", 5) +
                               "helloGET /status HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string response = participant.readAll();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 201 Created\r\n")) << response;
  EXPECT_EQ(bodyOf(response), R"({"file":"Anna-IMG_1.jpg"})") << "one answer, then the close";
  EXPECT_EQ(testing::readFile(folder.path() / "Anna-IMG_1.jpg"), "hello");
}

TEST_F(UploadEdgesBinaryTest, AChunkedPutGets411WithTheJSONErrorOfTheOtherReplies) {
  testing::TempDir folder;
  launch(folder.path());
  const std::string response =
      testing::exchange(port_,
                        "PUT /upload/Anna/a.jpg HTTP/1.1\r\nHost: t\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 411 Length Required\r\n")) << response;
  EXPECT_NE(response.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(response), R"({"error":"Content-Length required"})");
  // curl sends a body of unknown length chunked.
  const std::string curled = testing::curl(
      "-s -o /dev/null -w '%{http_code}' -T - -H 'Transfer-Encoding: chunked' http://127.0.0.1:" +
      std::to_string(port_) + "/upload/Anna/b.jpg < /dev/null");
  EXPECT_EQ(curled, "411");
  EXPECT_TRUE(testing::listNames(folder.path()).empty());
}

TEST_F(UploadEdgesBinaryTest, EveryResponseIsDatedAndMethodsAreAnsweredByTheRoute) {
  testing::TempDir folder;
  launch(folder.path());
  const std::regex dated(
      "^HTTP/1\\.1 [^\\r]*\\r\\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
      "\\d\\d:\\d\\d:\\d\\d GMT\\r\\n");
  struct Case {
    std::string request;
    std::string status;
    std::string allow;  // the Allow header's value, when there must be one
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", "200 OK", ""},
      {"GET /nope HTTP/1.1\r\nHost: t\r\n\r\n", "404 Not Found", ""},
      {"POST /upload/Anna/a.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       "405 Method Not Allowed", "PUT"},
      {"DELETE /upload/Anna/a.jpg HTTP/1.1\r\nHost: t\r\n\r\n", "405 Method Not Allowed", "PUT"},
      {"POST /status HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed",
       "GET, HEAD"},
      {"PUT /stream HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed",
       "GET, HEAD"},
      {"BREW / HTTP/1.1\r\nHost: t\r\n\r\n", "501 Not Implemented", ""},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request", ""},
      {uploadHead("/upload/Anna/c.jpg", 3) + "abc", "201 Created", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const std::string response = testing::exchange(port_, c.request);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 " + c.status + "\r\n")) << response;
    EXPECT_TRUE(std::regex_search(response, dated)) << response;
    if (!c.allow.empty()) {
      EXPECT_NE(response.find("\r\nAllow: " + c.allow + "\r\n"), std::string::npos) << response;
    }
  }
  // The stream head too.
  RawSocket viewer(port_);
  viewer.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(std::regex_search(viewer.readUntil("\r\n\r\n"), dated));
  // curl sees the date as a header of its own.
  const std::string head = testing::curl("-s -I http://127.0.0.1:" + std::to_string(port_) + "/");
  EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
}

// The stall rule measures the participant: a server stopped for longer than the stall timeout
// (SIGSTOP, a suspended laptop) finds the bytes waiting in its sockets and takes them.
TEST_F(UploadEdgesBinaryTest, UploadsSentWhileTheServerWasStoppedCompleteByteIdentical) {
  testing::TempDir folder;
  launch(folder.path());
  const std::string first = bodyOfSize(200 * 1024, 'a');
  const std::string second = bodyOfSize(300 * 1024, 'k');
  RawSocket anna(port_);
  RawSocket ben(port_);
  // Both uploads begin and are under way before the stop.
  ASSERT_TRUE(
      anna.send(uploadHead("/upload/Anna/IMG_1.jpg", first.size()) + first.substr(0, 1000)));
  ASSERT_TRUE(
      ben.send(uploadHead("/upload/Ben/IMG_2.jpg", second.size()) + second.substr(0, 1000)));
  // Both admitted, in whichever order the server took them (the output is read in order).
  for (int admitted = 0; admitted < 2; ++admitted) {
    ASSERT_FALSE(app_->waitForLine("[upload] default: start ").empty()) << app_->output();
  }

  ASSERT_EQ(::kill(app_->pid(), SIGSTOP), 0);
  // Every byte is sent while the server does not run; the sockets' buffers hold them.
  std::thread annaSends([&] { anna.send(first.substr(1000)); });
  std::thread benSends([&] { ben.send(second.substr(1000)); });
  std::this_thread::sleep_for(std::chrono::seconds(35));
  ::kill(app_->pid(), SIGCONT);
  annaSends.join();
  benSends.join();

  const std::string annaReply = anna.readAll(15.0);
  const std::string benReply = ben.readAll(15.0);
  EXPECT_TRUE(annaReply.starts_with("HTTP/1.1 201 Created\r\n")) << annaReply;
  EXPECT_TRUE(benReply.starts_with("HTTP/1.1 201 Created\r\n")) << benReply;
  EXPECT_TRUE(testing::readFile(folder.path() / "Anna-IMG_1.jpg") == first);
  EXPECT_TRUE(testing::readFile(folder.path() / "Ben-IMG_2.jpg") == second);
}

}  // namespace
}  // namespace vantorel
