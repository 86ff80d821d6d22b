/*
 * Starts a child program with pipes on its standard streams, gathers its output as lines and
 * collects its exit status. No thread reads in the background: the waiting methods call readLines,
 * and output() and linesContaining() see only what those calls have gathered. status_ stays -1
 * until waitpid has collected the child; from then on the process id may belong to another process
 * and must not be signalled. outFd_ turns -1 at the end of the output, which is how the waiting
 * loops tell that from a timeout.
 */
#include "tests/support/SpawnedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

extern char** environ;

namespace vantorel::testing {

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SpawnedProcess::SpawnedProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv) {
  // Unless the caller names a bus, the child gets a path where none exists, so it cannot inherit
  // and use the machine's system bus.
  const bool namesBus = std::any_of(extraEnv.begin(), extraEnv.end(), [](const std::string& e) {
    return e.starts_with("DBUS_SYSTEM_BUS_ADDRESS=");
  });
  if (!namesBus) extraEnv.emplace_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus");
  int outPipe[2];
  int inPipe[2];
  // Close-on-exec keeps the parent's ends out of the child. Otherwise the child would hold the
  // write end of its own input and never see it end.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& extra : extraEnv) {
      // The name keeps its '=', so an extra "PATH=/x" replaces "PATH=..." but leaves
      // "PATH_INFO=..." alone.
      const auto name = extra.substr(0, extra.find('=') + 1);
      if (text.starts_with(name)) replaced = true;
    }
    if (!replaced) env.emplace_back(text);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argvPointers;
  for (auto& arg : argv) argvPointers.push_back(arg.data());
  argvPointers.push_back(nullptr);
  // These pointers lead into the strings of `env`, so they are taken only once it is complete;
  // adding entries later could move the strings.
  std::vector<char*> envPointers;
  for (auto& entry : env) envPointers.push_back(entry.data());
  envPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 lose the close-on-exec flag and survive into the program. Output
  // and errors share one pipe, so they arrive in the order written.
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
  // argv[0] must be a path: posix_spawn does not search PATH.
  const int rc = posix_spawn(&pid_, argvPointers[0], &actions, nullptr, argvPointers.data(),
                             envPointers.data());
  // The parent then gives up the child's ends. While it held the output's write end, a read could
  // never report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(inPipe[0]);
  if (rc != 0) {
    // posix_spawn leaves the id unspecified on failure; -1 marks the object as never started.
    pid_ = -1;
    ::close(outPipe[0]);
    ::close(inPipe[1]);
    return;
  }
  outFd_ = outPipe[0];
  inFd_ = inPipe[1];
}

// The pipes are closed last, because terminate still reads output while the child shuts down. A
// child that has already ended is collected by isRunning and gets no signal.
SpawnedProcess::~SpawnedProcess() {
  if (pid_ > 0 && status_ == -1 && isRunning()) terminate(5.0);
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (inFd_ >= 0) ::close(inFd_);
}

// Also collects the child once it has ended, and stores the status so that waitpid is not called
// for it again.
bool SpawnedProcess::isRunning() {
  if (pid_ <= 0 || status_ != -1) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

// Does at most one read. False means that time ran out or the output ended; an interrupted call
// gives true so that the caller tries again.
bool SpawnedProcess::readLines(double deadline) {
  if (outFd_ < 0) return false;
  const double remaining = deadline - now();
  if (remaining <= 0) return false;
  pollfd waiter{outFd_, POLLIN, 0};
  const int ready = ::poll(&waiter, 1, static_cast<int>(remaining * 1000) + 1);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  char chunk[8192];
  const ssize_t got = ::read(outFd_, chunk, sizeof chunk);
  if (got < 0) return errno == EINTR;
  if (got == 0) {
    // A last line without a newline becomes a line of its own at the end of the output.
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    partial_.clear();
    ::close(outFd_);
    outFd_ = -1;
    return false;
  }
  partial_.append(chunk, static_cast<std::size_t>(got));
  std::size_t newline;
  // A read can stop mid-line: with "ab" held over, the chunk "c\nd" yields the line "abc" and
  // keeps "d" for the next read.
  while ((newline = partial_.find('\n')) != std::string::npos) {
    lines_.push_back(partial_.substr(0, newline));
    partial_.erase(0, newline + 1);
  }
  return true;
}

// scanned_ persists between calls, and lines passed over are not looked at again. Wait for lines
// in the order they are printed: after finding the second of two lines, a wait for the first one
// fails.
std::string SpawnedProcess::waitForLine(std::string_view text, double timeout) {
  const double deadline = now() + timeout;
  while (true) {
    for (; scanned_ < lines_.size(); ++scanned_) {
      if (lines_[scanned_].find(text) != std::string::npos) return lines_[scanned_++];
    }
    if (!readLines(deadline)) {
      if (outFd_ < 0 || now() >= deadline) break;
    }
  }
  // The read that hits the end of the output returns false yet may have added a final line, so the
  // new lines are searched once more.
  for (; scanned_ < lines_.size(); ++scanned_) {
    if (lines_[scanned_].find(text) != std::string::npos) return lines_[scanned_++];
  }
  return {};
}

// Counts from the first line with its own index and leaves scanned_ alone, so it also finds lines
// that waitForLine has already passed.
std::string SpawnedProcess::waitForAnyLine(std::string_view text, double timeout) {
  const double deadline = now() + timeout;
  std::size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(text) != std::string::npos) return lines_[checked];
    }
    if (!readLines(deadline) && (outFd_ < 0 || now() >= deadline)) break;
  }
  for (; checked < lines_.size(); ++checked) {
    if (lines_[checked].find(text) != std::string::npos) return lines_[checked];
  }
  return {};
}

std::uint16_t SpawnedProcess::waitForServerPort(double timeout) {
  static const std::regex address(R"(^http://(localhost|\d+\.\d+\.\d+\.\d+)(:(\d+))?/$)");
  const double deadline = now() + timeout;
  for (;;) {
    const std::string line = waitForLine("http://", deadline - now());
    if (line.empty()) return 0;
    std::smatch match;
    if (!std::regex_match(line, match, address)) continue;
    return match[3].matched ? static_cast<std::uint16_t>(std::stoi(match[3].str())) : 80;
  }
}

std::string SpawnedProcess::output() const {
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  return all + partial_;
}

// Blocks while the pipe is full, so a long text needs a child that is reading its input.
bool SpawnedProcess::write(std::string_view text) {
  while (inFd_ >= 0 && !text.empty()) {
    const ssize_t written = ::write(inFd_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return inFd_ >= 0;
}

// Returns the raw wait status, not the exit code: on Linux an exit with 3 gives 768. -1 means the
// child was still running at the deadline.
int SpawnedProcess::waitForExit(double timeout) {
  const double deadline = now() + timeout;
  while (isRunning() && now() < deadline) {
    // Reading while waiting keeps a child from blocking on a full pipe, and the 50 ms slices let
    // its exit be noticed soon.
    readLines(std::min(deadline, now() + 0.05));
    // With the output closed readLines returns at once; the pause prevents a busy loop.
    if (outFd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Picks up what was still in the pipe at exit. It stops after 50 ms of silence, since a process
  // the child started may keep the pipe open.
  while (outFd_ >= 0 && readLines(now() + 0.05)) {
  }
  return isRunning() ? -1 : status_;
}

std::size_t SpawnedProcess::linesContaining(std::string_view text) const {
  return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
    return l.find(text) != std::string::npos;
  }));
}

int SpawnedProcess::terminate(double timeout) {
  if (pid_ <= 0) return -1;
  // An already collected child gets no signal; its stored status is returned.
  if (status_ == -1) ::kill(pid_, SIGTERM);
  const double deadline = now() + timeout;
  while (status_ == -1 && now() < deadline) {
    if (!isRunning()) break;
    readLines(now() + 0.05);
    if (outFd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL cannot be caught or ignored, so the waitpid without a time limit will return.
  if (status_ == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  return status_;
}

}  // namespace vantorel::testing
