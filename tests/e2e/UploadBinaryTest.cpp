// Uploads against the real `vantorel --headless` binary on a free port, with its own
// configuration, preferences and upload folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServer.h"
#include "tests/support/TusRequests.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::RawSocket;

class UploadBinaryTest : public ::testing::Test {
 protected:
  // Starts the binary with the flat layout into uploads(); waits until it listens.
  std::unique_ptr<testing::SpawnedProcess> launch(bool openUploads) {
    port_ = testing::freePort();
    testing::writeAt(home_, "config/Vantorel/config.json",
                     "{\"port\": " + std::to_string(port_) + "}");
    testing::writeAt(home_, "config/Vantorel/preferences.json",
                     "{\"uploadFolder\": \"" + uploads().string() + "\"}");
    std::vector<std::string> argv{VANTOREL_BIN, "--headless"};
    if (openUploads) argv.push_back("--uploads");
    auto process = std::make_unique<testing::SpawnedProcess>(
        argv, std::vector<std::string>{"HOME=" + home_.path().string(),
                                       "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                       "VANTOREL_LOG=stderr"});
    EXPECT_FALSE(process->waitForLine("listening on port " + std::to_string(port_)).empty())
        << process->output();
    return process;
  }

  std::string put(const std::string& participant, const std::string& file,
                  const std::string& body) {
    return testing::exchange(port_, "PUT /upload/" + participant + "/" + file +
                                        " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  fs::path uploads() const { return home_.path() / "Uploads"; }

  testing::TempDir home_;
  std::uint16_t port_ = 0;
};

std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST_F(UploadBinaryTest, FlatUploadsGetCollisionFreeNamesAndTheMenuLinesFollow) {
  auto vantorel = launch(true);
  EXPECT_NE(vantorel->output().find("\nUploads: 0 files, 0 MB, 0 participants\n"),
            std::string::npos)
      << vantorel->output();
  const std::string first = put("Anna", "IMG_1.jpg", "first photo");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 201 Created\r\n")) << first;
  EXPECT_EQ(bodyOf(first), R"({"file":"Anna-IMG_1.jpg"})");
  const std::string second = put("Anna", "IMG_1.jpg", "second photo");
  EXPECT_EQ(bodyOf(second), R"({"file":"Anna-IMG_1-2.jpg"})");
  EXPECT_EQ(testing::readFile(uploads() / "Anna-IMG_1.jpg"), "first photo");
  EXPECT_EQ(testing::readFile(uploads() / "Anna-IMG_1-2.jpg"), "second photo");
  EXPECT_FALSE(vantorel->waitForLine("done Anna Anna-IMG_1-2.jpg 12 bytes in ").empty());
  // The once-a-second tick brings the counters to the menu lines.
  EXPECT_FALSE(vantorel->waitForLine("Uploads: 2 files, 0 MB, 1 participant").empty())
      << vantorel->output();
  EXPECT_FALSE(vantorel->waitForLine("Last: Anna (2 files)").empty()) << vantorel->output();
}

// A phone that names every photo "image.jpg", or someone uploading a hundred tiny files under
// Alice's name, never runs the names out.
TEST_F(UploadBinaryTest, CollisionNamesNeverRunOut) {
  auto vantorel = launch(true);
  for (int n = 1; n <= 100; ++n) {
    // Each one different: the same bytes again would be answered with the name already stored.
    const std::string response = put("alice", "IMG_0001.jpg", "x" + std::to_string(n));
    ASSERT_TRUE(response.starts_with("HTTP/1.1 201 Created\r\n")) << n << ": " << response;
  }
  const std::string real = put("alice", "IMG_0001.jpg", "the real photo");
  ASSERT_TRUE(real.starts_with("HTTP/1.1 201 Created\r\n")) << real;
  EXPECT_EQ(bodyOf(real), R"({"file":"alice-IMG_0001-101.jpg"})");
  EXPECT_EQ(testing::readFile(uploads() / "alice-IMG_0001-101.jpg"), "the real photo");
  EXPECT_EQ(bodyOf(put("alice", "IMG_0001.jpg", "y")), R"({"file":"alice-IMG_0001-102.jpg"})");
}

// Two devices holding all eight upload slots cannot keep a newcomer out: the slowest upload of a
// device holding several gives way, answered 503 with Retry-After, its partial file removed.
TEST_F(UploadBinaryTest, ANewcomerTakesTheSlotOfTheSlowestUploadOfADeviceHoldingSeveral) {
  auto vantorel = launch(true);
  const std::int64_t declared = 20 * 1024 * 1024;
  const auto head = [&](const std::string& path, std::int64_t length) {
    return "PUT " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
           "\r\nExpect: 100-continue\r\n\r\n";
  };
  std::vector<std::unique_ptr<RawSocket>> held;
  const auto hold = [&](const char* source, const std::string& path) {
    held.push_back(std::make_unique<RawSocket>(port_, source));
    held.back()->send(head(path, declared));
    const std::string interim = held.back()->readUntil("\r\n\r\n");
    EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << path << ": " << interim;
  };
  // The first admitted sends nothing at all: the slowest.
  hold("127.0.0.2", "/upload/Slow/v.jpg");
  for (int i = 1; i < 4; ++i) hold("127.0.0.2", "/upload/Slow/s" + std::to_string(i) + ".jpg");
  for (int i = 0; i < 4; ++i) hold("127.0.0.3", "/upload/Other/o" + std::to_string(i) + ".jpg");
  for (std::size_t i = 1; i < held.size(); ++i) held[i]->send(std::string(65536, 'x'));

  // A device already holding four gets the busy answer, with Retry-After.
  RawSocket fifth(port_, "127.0.0.3");
  fifth.send(head("/upload/Other/o4.jpg", 3));
  const std::string busy = fifth.readAll();
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 5\r\n"), std::string::npos) << busy;
  EXPECT_EQ(bodyOf(busy), R"({"error":"busy, retry in a few seconds"})");

  RawSocket newcomer(port_, "127.0.0.4");
  newcomer.send(head("/upload/Anna/a.jpg", 3));
  const std::string interim = newcomer.readUntil("\r\n\r\n");
  ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  newcomer.send("abc");
  const std::string stored = newcomer.readAll();
  EXPECT_NE(stored.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << stored;
  EXPECT_EQ(testing::readFile(uploads() / "Anna-a.jpg"), "abc");

  const std::string gaveWay = held[0]->readAll();
  EXPECT_TRUE(gaveWay.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << gaveWay;
  EXPECT_NE(gaveWay.find("\r\nRetry-After: 5\r\n"), std::string::npos) << gaveWay;
  EXPECT_EQ(bodyOf(gaveWay), R"({"error":"busy, retry in a few seconds"})");
  EXPECT_TRUE(eventually([&] { return !fs::exists(uploads() / ".Slow-v.jpg.partial"); }));
  // The others carry on.
  EXPECT_TRUE(fs::exists(uploads() / ".Slow-s1.jpg.partial"));
  EXPECT_TRUE(fs::exists(uploads() / ".Other-o0.jpg.partial"));
}

// One device running slow resumable uploads cannot keep a newcomer out either: its slowest PATCH
// gives way with 503 and Retry-After, but keeps every byte it wrote, and the upload completes
// when its client resumes from the offset HEAD reports.
TEST_F(UploadBinaryTest, ASlowPatchGivesItsSlotToANewcomerAndTheUploadResumesWhereItStopped) {
  auto vantorel = launch(true);
  const std::string bytes = testing::photo(4 * 1024 * 1024, 3);
  const std::size_t kept = 100000;       // what the slowest PATCH sends before it gives way
  const std::size_t sent = 1024 * 1024;  // what every other holder sends
  const auto create = [&](const std::string& participant, const std::string& file,
                          std::size_t length) {
    const testing::Response created =
        testing::parse(testing::exchange(port_, testing::creation(participant, file, length)));
    EXPECT_EQ(created.status, "201 Created") << created.body;
    return created.headers["location"];
  };
  const auto partialOf = [&](const std::string& location) {
    return uploads() / (".tus-" + location.substr(location.rfind('/') + 1) + ".partial");
  };
  // The next holder is admitted only once the last one's bytes are all in its file, so each
  // holder's age and rate are known.
  const auto holds = [&](const fs::path& partial, std::size_t size) {
    return eventually([&] {
      std::error_code error;
      return fs::file_size(partial, error) == size && !error;
    });
  };
  std::vector<std::unique_ptr<RawSocket>> held;
  std::vector<std::string> locations;
  for (int i = 0; i < 4; ++i) {
    locations.push_back(create("Slow", "v" + std::to_string(i) + ".jpg", bytes.size()));
    held.push_back(std::make_unique<RawSocket>(port_, "127.0.0.2"));
    const std::size_t count = i == 0 ? kept : sent;
    held.back()->send(testing::patchHead(locations.back(), 0, bytes.size()) +
                      bytes.substr(0, count));
    ASSERT_TRUE(holds(partialOf(locations.back()), count)) << vantorel->output();
  }
  for (int i = 0; i < 4; ++i) {
    const std::string name = "o" + std::to_string(i) + ".jpg";
    held.push_back(std::make_unique<RawSocket>(port_, "127.0.0.3"));
    held.back()->send("PUT /upload/Other/" + name + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                      std::to_string(20 * sent) + "\r\n\r\n" + std::string(sent, 'x'));
    ASSERT_TRUE(holds(uploads() / (".Other-" + name + ".partial"), sent)) << vantorel->output();
  }

  // The newcomer's PATCH takes the slot of the slowest upload, the first PATCH of "Slow".
  const std::string small = testing::photo(5000, 9);
  const std::string newcomerLocation = create("Anna", "a.jpg", small.size());
  RawSocket newcomer(port_, "127.0.0.4");
  newcomer.send(testing::patchHead(newcomerLocation, 0, small.size()) + small);
  const testing::Response stored = testing::parse(newcomer.readAll());
  EXPECT_EQ(stored.status, "204 No Content") << stored.body;
  EXPECT_EQ(stored.headers["vantorel-file"], "Anna-a.jpg");
  EXPECT_EQ(testing::readFile(uploads() / "Anna-a.jpg"), small);

  const testing::Response gaveWay = testing::parse(held[0]->readAll());
  EXPECT_EQ(gaveWay.status, "503 Service Unavailable") << gaveWay.body;
  EXPECT_EQ(gaveWay.headers["retry-after"], "5");
  EXPECT_EQ(gaveWay.headers["upload-offset"], std::to_string(kept));
  EXPECT_EQ(gaveWay.body, R"({"error":"busy, retry in a few seconds"})");
  // Nothing it wrote is lost, and the others carry on.
  EXPECT_EQ(fs::file_size(partialOf(locations[0])), kept);
  EXPECT_TRUE(fs::exists(partialOf(locations[1])));
  EXPECT_TRUE(fs::exists(uploads() / ".Other-o0.jpg.partial"));

  const std::string headRequest =
      "HEAD " + locations[0] + " HTTP/1.1\r\nHost: t\r\n" + testing::kResumable + "\r\n";
  const testing::Response state = testing::parse(testing::exchange(port_, headRequest));
  EXPECT_EQ(state.status, "200 OK");
  EXPECT_EQ(state.headers["upload-offset"], std::to_string(kept));

  // Resumed from there (a free slot again: the newcomer is done), the upload completes intact.
  RawSocket resumed(port_, "127.0.0.2");
  resumed.send(
      testing::patchHead(locations[0], static_cast<std::int64_t>(kept), bytes.size() - kept) +
      bytes.substr(kept));
  const testing::Response completed = testing::parse(resumed.readAll());
  EXPECT_EQ(completed.status, "204 No Content") << completed.body;
  EXPECT_EQ(completed.headers["upload-offset"], std::to_string(bytes.size()));
  EXPECT_EQ(completed.headers["vantorel-file"], "Slow-v0.jpg");
  EXPECT_EQ(testing::readFile(uploads() / "Slow-v0.jpg"), bytes);
  EXPECT_FALSE(fs::exists(partialOf(locations[0])));
}

TEST_F(UploadBinaryTest, ClosedUploadsRefuseWithTheMessage) {
  auto vantorel = launch(false);
  const std::string response = put("Anna", "IMG_1.jpg", "photo");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 403 Forbidden\r\n")) << response;
  EXPECT_EQ(bodyOf(response),
            R"({"error":"Uploads are closed right now, ask your Pro to open them"})");
  EXPECT_TRUE(testing::listNames(uploads()).empty());
}

TEST_F(UploadBinaryTest, KilledMidUploadLeavesOnlyTheHiddenPartialFile) {
  auto vantorel = launch(true);
  RawSocket socket(port_);
  ASSERT_TRUE(socket.isOpen());
  socket.send("PUT /upload/Anna/big.jpg HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n");
  socket.send(std::string(300000, 'x'));
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    const auto size = fs::file_size(uploads() / ".Anna-big.jpg.partial", error);
    return !error && size == 300000;
  })) << vantorel->output();
  ::kill(vantorel->pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !vantorel->isRunning(); }));
  EXPECT_EQ(testing::listNames(uploads()), std::vector<std::string>{".Anna-big.jpg.partial"});

  // The next run removes partial files untouched for ten minutes when it opens the folder, and
  // leaves a younger one alone (it may belong to an upload that can still finish).
  const fs::path stale = uploads() / ".Anna-big.jpg.partial";
  const fs::path young = uploads() / ".Ben-young.jpg.partial";
  testing::writeFile(young, "young");
  const timespec elevenMinutesAgo{::time(nullptr) - 660, 0};
  const timespec times[2] = {elevenMinutesAgo, elevenMinutesAgo};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  vantorel = launch(true);
  EXPECT_EQ(testing::listNames(uploads()), std::vector<std::string>{".Ben-young.jpg.partial"});
  EXPECT_NE(vantorel->output().find("removed stale partial file .Anna-big.jpg.partial"),
            std::string::npos)
      << vantorel->output();
  fs::remove(young);

  // A leftover under the name of a new upload is replaced, and nothing new stays hidden.
  testing::writeFile(stale, "left over");
  EXPECT_EQ(bodyOf(put("Anna", "big.jpg", "whole")), R"({"file":"Anna-big.jpg"})");
  EXPECT_EQ(testing::listNames(uploads()), std::vector<std::string>{"Anna-big.jpg"});
}

TEST_F(UploadBinaryTest, AnUploadFolderRemovedWhileRunningIsCreatedAgain) {
  auto vantorel = launch(true);
  EXPECT_EQ(bodyOf(put("Anna", "a.jpg", "first")), R"({"file":"Anna-a.jpg"})");
  fs::remove_all(uploads());
  // Not "not enough space": the folder comes back and the counters follow what it holds.
  EXPECT_EQ(bodyOf(put("Anna", "a.jpg", "second")), R"({"file":"Anna-a.jpg"})");
  EXPECT_EQ(testing::readFile(uploads() / "Anna-a.jpg"), "second");
  EXPECT_EQ(nlohmann::json::parse(
                bodyOf(testing::exchange(port_, "GET /upload/status HTTP/1.1\r\nHost: t\r\n\r\n"))),
            nlohmann::json::parse(R"({"bytes":6,"enabled":true,"files":1,"lastParticipant":"Anna",)"
                                  R"("lastParticipantFiles":1,"participants":1})"));

  // When it cannot be created, the participant is told it could not be stored, and the log why.
  fs::remove_all(uploads());
  testing::writeFile(uploads(), "a file where the folder was");
  const std::string refused = put("Anna", "b.jpg", "third");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << refused;
  EXPECT_EQ(bodyOf(refused), R"({"error":"could not create the file"})");
  EXPECT_FALSE(
      vantorel
          ->waitForLine("reserve Anna/b.jpg failed: could not create or use upload root \"" +
                        uploads().string() + "\"")
          .empty())
      << vantorel->output();
}

}  // namespace
}  // namespace vantorel
