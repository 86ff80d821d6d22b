// The real `vantorel --headless --share` on a real Xvfb, watched by a media player (Debian's
// ffmpeg) and by raw sockets: the settled full-size frame reaches a player at once, and the end
// of the program ends every stream with the closing delimiter.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RawSocket.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestFiles.h"
#include "tests/x11/HeadlessDesk.h"

namespace vantorel {
namespace {

using testing::RawSocket;
using testing::SpawnedProcess;

class MediaPlayerTest : public testing::HeadlessDesk {
 protected:
  void SetUp() override {
    startDesk();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client->makeWindow("slides", 0, 0, 800, 600, "203040", "Slides").has_value());
    startSharing();
  }

  // ffmpeg decoding the stream, one showinfo line ("... s:800x600 ...") per decoded frame.
  std::unique_ptr<SpawnedProcess> startFFmpeg() const {
    return std::make_unique<SpawnedProcess>(std::vector<std::string>{
        "/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-probesize", "32",
        "-analyzeduration", "0", "-fflags", "nobuffer", "-f", "mpjpeg", "-i",
        "http://127.0.0.1:" + std::to_string(port) + "/stream", "-vf", "showinfo", "-f", "null",
        "-"});
  }

  // The size in the last showinfo line read so far ("800x600"), or "".
  static std::string lastFrameSize(const SpawnedProcess& player) {
    for (auto line = player.lines().rbegin(); line != player.lines().rend(); ++line) {
      const std::size_t at = line->find(" s:");
      if (at == std::string::npos || line->find("showinfo") == std::string::npos) continue;
      return line->substr(at + 3, line->find(' ', at + 3) - at - 3);
    }
    return "";
  }

  // Reads the player's output until its last decoded frame is `size`, for at most `seconds`.
  static bool waitForLastFrame(SpawnedProcess& player, const std::string& size, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (lastFrameSize(player) == size) return true;
      player.waitForLine("\x01 never printed", 0.2);
    }
    return lastFrameSize(player) == size;
  }
};

TEST_F(MediaPlayerTest, FFmpegDecodesTheSettledFullSizeFrameWhileTheStreamStaysOpen) {
  ASSERT_TRUE(client->send("animate slides 30 80 e2791b").has_value());
  auto ffmpeg = startFFmpeg();
  ASSERT_TRUE(waitForLastFrame(*ffmpeg, "400x300", 15.0)) << "motion frames are half size\n"
                                                          << ffmpeg->output();

  ASSERT_TRUE(client->send("still").has_value());
  // Nothing follows the settled frame; a reader that needs the next boundary never shows it.
  EXPECT_TRUE(waitForLastFrame(*ffmpeg, "800x600", 10.0)) << ffmpeg->output();
  EXPECT_TRUE(ffmpeg->isRunning());

  // The program's end closes the stream with its closing delimiter: ffmpeg ends on its own and
  // without a read error.
  const int exit = app->terminate();
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
  const int ended = ffmpeg->waitForExit(10.0);
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended << "\n" << ffmpeg->output();
  EXPECT_EQ(ffmpeg->output().find("I/O error"), std::string::npos) << ffmpeg->output();
}

TEST_F(MediaPlayerTest, EveryStreamEndsWithTheClosingDelimiterWhenTheProgramEnds) {
  struct Viewer {
    const char* agent;
    const char* ending;  // what the stream ends with
    std::unique_ptr<RawSocket> socket;
  };
  Viewer viewers[] = {
      // A browser's open part (its header block already sent) ends empty.
      {"Mozilla/5.0 (X11; Linux x86_64)",
       "Content-Type: image/jpeg\r\n\r\n\r\n--vantorelframe--\r\n"},
      // Everyone else's last part is whole: its JPEG, then the delimiter.
      {"Lavf/59.27.100", "\xFF\xD9\r\n--vantorelframe--\r\n"},
  };
  for (Viewer& viewer : viewers) {
    viewer.socket = std::make_unique<RawSocket>(port);
    ASSERT_TRUE(viewer.socket->send("GET /stream HTTP/1.1\r\nHost: t\r\nUser-Agent: " +
                                    std::string(viewer.agent) + "\r\n\r\n"));
  }
  std::vector<std::string> received(std::size(viewers));
  for (std::size_t i = 0; i < std::size(viewers); ++i) {
    // The latest frame arrives at once; then the screen is still.
    received[i] = viewers[i].socket->readUntil("\xFF\xD9");
    ASSERT_FALSE(received[i].empty()) << viewers[i].agent;
  }
  const int exit = app->terminate();
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
  for (std::size_t i = 0; i < std::size(viewers); ++i) {
    received[i] += viewers[i].socket->readAll();
    EXPECT_TRUE(received[i].ends_with(viewers[i].ending))
        << viewers[i].agent << ": "
        << received[i].substr(received[i].size() > 120 ? received[i].size() - 120 : 0);
  }
}

}  // namespace
}  // namespace vantorel
