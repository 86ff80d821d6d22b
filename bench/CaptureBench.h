// Small helpers the capture benchmarks share: CPU time of this and other processes, starting a
// helper process with a changed environment, and the width of an encoded frame. Header-only (each
// bench/*.cpp is its own program). Not thread-safe beyond what the C library gives.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantorel::bench {

inline double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// This process's user + system CPU seconds.
inline double selfCPU() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// utime + stime of other processes, from /proc (0 for one that is gone).
inline double processCPU(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) total += std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
      if (i == 15) break;
    }
  }
  return total;
}

// The width of a JPEG, 0 when it does not decode.
inline int jpegWidth(const unsigned char* jpeg, std::size_t size) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, jpeg, static_cast<unsigned long>(size), &width, &height,
                          &subsampling, &colorspace) != 0) {
    width = 0;
  }
  tjDestroy(handle);
  return width;
}

inline void sleepFor(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Starts `argv` (searched in PATH) with our environment, where the NAME=value entries of `env`
// replace (or add to) ours. Standard input and output from `in` and `out` (-1: inherited and
// /dev/null), standard error to /dev/null; no other descriptor of ours but `keepOpen`. Returns
// the process id, or -1.
inline pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, int in = -1,
                   int out = -1, int keepOpen = -1) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& mine : env) replaced |= entry.starts_with(mine.substr(0, mine.find('=') + 1));
    if (!replaced) all.push_back(entry);
  }
  all.insert(all.end(), env.begin(), env.end());
  std::vector<char*> envp, argp;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (int fd = 3; fd < 256; ++fd) {
    if (fd != keepOpen && fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_addclose(&actions, fd);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace vantorel::bench
