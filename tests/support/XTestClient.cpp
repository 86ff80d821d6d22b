/*
 * Talks to the x_test_client process over two pipes, one for commands and one for answers. start()
 * creates the pipes and the process, send() writes one line and waits for one line back, and
 * makeWindow() builds a command on top of send(). Bytes read past an answer's newline stay in
 * buffered_ for the next call, so answers are matched to commands purely by order.
 */
#include "tests/support/XTestClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/XvfbServer.h"

namespace vantorel::testing {

Result<std::unique_ptr<XTestClient>, std::string> XTestClient::start(
    const std::string& displayName, const std::string& windowClass) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0) return failure(std::string("pipe failed"));
  if (pipe(fromChild) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return failure(std::string("pipe failed"));
  }
  fcntl(toChild[1], F_SETFD, FD_CLOEXEC);
  fcntl(fromChild[0], F_SETFD, FD_CLOEXEC);
  // A client that died must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  auto pid =
      spawnProcess({std::string(VANTOREL_TOOLS_DIR) + "/x_test_client", "--class", windowClass},
                   {{"DISPLAY", displayName}}, toChild[0], fromChild[1], 2);
  // The child has its own copies of these ends. Keeping ours open would hide its death: read() on
  // the answer pipe reports end of file only once every write end is closed.
  close(toChild[0]);
  close(fromChild[1]);
  if (!pid) {
    close(toChild[1]);
    close(fromChild[0]);
    return failure(pid.error());
  }
  return std::unique_ptr<XTestClient>(new XTestClient(*pid, toChild[1], fromChild[0]));
}

// Closing in_ after "quit" also gives the client end of file on its input. It has 5 seconds to
// leave before it is terminated, and out_ stays open until then so that a last answer does not
// meet a closed pipe.
XTestClient::~XTestClient() {
  const char quit[] = "quit\n";
  (void)!write(in_, quit, sizeof quit - 1);
  close(in_);
  if (waitForExit(pid_, 5) == -1) terminateProcess(pid_);
  close(out_);
}

Result<std::string, std::string> XTestClient::send(const std::string& command, double seconds) {
  const std::string line = command + "\n";
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return failure("x_test_client is not reading: " + command);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t newline;
  // An answer may arrive in pieces, so reading goes on until a newline is buffered. The time left
  // is worked out afresh on each pass, which keeps the whole wait within one deadline however many
  // reads it takes.
  while ((newline = buffered_.find('\n')) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failure("no answer to: " + command);
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return failure("x_test_client ended before answering: " + command);
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
  std::string answer = buffered_.substr(0, newline);
  buffered_.erase(0, newline + 1);
  // "ok" gives an empty text and "ok w 42" gives "w 42"; anything else becomes the error text,
  // prefixed with the command.
  if (answer == "ok") return std::string();
  if (answer.starts_with("ok ")) return answer.substr(3);
  return failure(command + ": " + answer);
}

Result<unsigned long, std::string> XTestClient::makeWindow(const std::string& name, int x, int y,
                                                           int width, int height,
                                                           const std::string& color,
                                                           const std::string& title) {
  auto answer =
      send("window " + name + " " + std::to_string(x) + " " + std::to_string(y) + " " +
           std::to_string(width) + " " + std::to_string(height) + " " + color + " " + title);
  if (!answer) return failure(answer.error());
  // send() has already removed "ok ", so the id is the number after the first remaining space: "w
  // 42" gives 42.
  const std::size_t space = answer->find(' ');
  if (space == std::string::npos) return failure("bad answer: " + *answer);
  return std::stoul(answer->substr(space + 1));
}

}  // namespace vantorel::testing
