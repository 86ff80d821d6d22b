// A child process for end-to-end tests: the real `vantorel` binary or a test tool, with its
// standard output and error captured line by line and its standard input writable.
// Not thread-safe: one test thread drives one process. The destructor kills the child (SIGKILL
// after a SIGTERM grace period) and reaps it, so a failing test leaves nothing running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::testing {

class SpawnedProcess {
 public:
  // Starts `argv[0]` (a path) with `argv`, the current environment plus `extraEnv` entries of
  // the form "NAME=value". isRunning() is false when it could not be started. The child never
  // reaches the machine's system bus, so a program under test cannot publish a name on the real
  // network through a running avahi-daemon: DBUS_SYSTEM_BUS_ADDRESS points nowhere unless
  // `extraEnv` sets it.
  SpawnedProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv = {});
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the child has not exited.
  bool isRunning();

  // Waits until a line of standard output or error (both are merged) contains `text`; returns
  // that line, or an empty string after `timeout` seconds or when the child exits first.
  std::string waitForLine(std::string_view text, double timeout = 15.0);
  // The same over every line, also those read before the last line waitForLine returned: for
  // lines whose order against others is not fixed.
  std::string waitForAnyLine(std::string_view text, double timeout = 15.0);
  // Waits for the server address `vantorel --headless` prints, "http://<IPv4 or localhost>/" with
  // an optional ":<port>"; returns the port (80 without one), or 0 after `timeout` seconds.
  std::uint16_t waitForServerPort(double timeout = 15.0);
  // Reads the output until the child exits or `timeout` seconds pass; returns its wait status,
  // or -1 when it still runs.
  int waitForExit(double timeout = 10.0);
  // How many of the lines read so far contain `text`.
  [[nodiscard]] std::size_t linesContaining(std::string_view text) const;
  // Every line read so far, in order.
  const std::vector<std::string>& lines() const { return lines_; }
  std::string output() const;

  // Writes to the child's standard input.
  bool write(std::string_view text);
  // Sends SIGTERM and waits up to `timeout` seconds; returns the exit status (or -1).
  int terminate(double timeout = 10.0);

 private:
  bool readLines(double deadline);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int inFd_ = -1;
  int status_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t scanned_ = 0;
};

}  // namespace vantorel::testing
