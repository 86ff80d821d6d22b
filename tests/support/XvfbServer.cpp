/*
 * Starts, waits for and ends child processes for the tests, and runs Xvfb on top of those helpers.
 * XvfbServer::start() gives the server a pipe, reads the display number from it and keeps the
 * process id, which the destructor later terminates. kill() instead ends the server at once and
 * holds its display number with a socket that the destructor closes. A process id of -1 means
 * there is no server left to signal.
 */
#include "tests/support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

extern char** environ;

namespace vantorel::testing {

Result<pid_t, std::string> spawnProcess(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& environment, int stdinFD, int stdoutFD,
    int stderrFD, int keepOpen) {
  if (argv.empty()) return failure(std::string("nothing to start"));
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [key, value] : environment) {
      // The "=" is part of the match, so a HOME override drops "HOME=/root" but keeps
      // "HOMEPAGE=x".
      if (entry.starts_with(key + "=")) replaced = true;
    }
    if (!replaced) envStrings.push_back(std::move(entry));
  }
  for (const auto& [key, value] : environment) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, because growing the vector could move the
  // strings and leave earlier pointers dangling.
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {stdinFD, stdoutFD, stderrFD};
  // File actions run in the child in the order they are added, so the duplications onto 0, 1 and 2
  // happen before the originals are closed below.
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Close everything else but `keepOpen` in the child.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd == keepOpen) continue;
    if (fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_addclose(&actions, fd);
  }
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, which is why status and not errno goes to
  // strerror.
  const int status = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    return failure("cannot start " + argv[0] + ": " + std::strerror(status));
  }
  return pid;
}

// Polls every 5 ms without blocking, and checks the child at least once even when `seconds` is 0.
// A collected child is reaped, so its status can be had only once. The value is the raw wait
// status, 0 for a clean exit; -1 also covers a waitpid failure, such as a child that was already
// reaped.
int waitForExit(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void terminateProcess(pid_t pid) {
  // kill() treats 0 and negative ids as process groups or as every process it may signal, so they
  // must not get through. This also makes the destructor harmless after XvfbServer::kill() has set
  // pid_ to -1.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (waitForExit(pid, 5) != -1) return;
  ::kill(pid, SIGKILL);
  waitForExit(pid, 5);
}

Result<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start(
    std::vector<std::string> extraArguments, std::string screen) {
  int fds[2];
  if (pipe(fds) != 0) return failure(std::string("pipe failed"));
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // -displayfd names the pipe's write end by number, so the child must inherit it under that same
  // number; keepOpen below sees to that. -noreset keeps the server from resetting when its last
  // client disconnects.
  std::vector<std::string> argv = {"Xvfb",       "-displayfd", std::to_string(fds[1]),
                                   "-screen",    "0",          screen,
                                   "+extension", "RANDR",      "-nolisten",
                                   "tcp",        "-noreset"};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  auto pid = spawnProcess(argv, {}, -1, -1, -1, fds[1]);
  // With our copy closed, a server that dies early shows up as end of file instead of using up the
  // 30 seconds.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return failure("Xvfb is required for the X11 tests (package xvfb): " + pid.error());
  }
  // Xvfb writes the display number and a newline once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The newline marks the number as complete, since a read could end between two digits. "99\n"
  // becomes display ":99".
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    terminateProcess(*pid);
    return failure(std::string("Xvfb did not report a display number"));
  }
  number.erase(number.find('\n'));
  return std::unique_ptr<XvfbServer>(new XvfbServer(*pid, ":" + number));
}

XvfbServer::~XvfbServer() {
  terminateProcess(pid_);
  if (heldSocket_ >= 0) close(heldSocket_);
}

void XvfbServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaping waits until the process is really gone and its sockets are released, so the bind below
  // can take over the name.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // A server that another test starts now would take the free display number (servers pick
  // the first whose sockets they can bind), and a client of this display would reach it. Binding
  // the display's abstract socket keeps the number taken, and refuses connections, until this
  // object goes.
  heldSocket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + displayName_.substr(1);
  // The zero byte left at sun_path[0] makes the name abstract, so no file is created. Every byte
  // counts in such a name, so the length passed to bind stops at the last character: for ":99"
  // that is the leading zero plus the 18 characters of "/tmp/.X11-unix/X99".
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  if (heldSocket_ >= 0 &&
      bind(heldSocket_, reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())) != 0) {
    close(heldSocket_);
    heldSocket_ = -1;
  }
}

}  // namespace vantorel::testing
