// A real X server for the X11 tests: Xvfb on a free display number, started and stopped by the
// test that needs it. A missing Xvfb is an error the test reports as a failure.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/support/Result.h"

namespace vantorel::testing {

// Starts `argv` (searched in PATH) with `environment` added to (or replacing in) ours, standard
// input, output and error from the given descriptors (-1: /dev/null). The child keeps no other
// descriptor of ours except `keepOpen`. Returns the process id, or an error text.
Result<pid_t, std::string> spawnProcess(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& environment, int stdinFD = -1,
    int stdoutFD = -1, int stderrFD = -1, int keepOpen = -1);

// Waits up to `seconds` for the child to exit; returns its wait status, or -1 on a timeout.
int waitForExit(pid_t pid, double seconds);

// Sends SIGTERM, waits a little, then SIGKILL; reaps the child.
void terminateProcess(pid_t pid);

class XvfbServer {
 public:
  // Starts "Xvfb -displayfd N -screen 0 1920x1080x24 +extension RANDR -nolisten tcp" plus
  // `extraArguments` (for example {"-extension", "DAMAGE"}), and waits until it accepts clients.
  static Result<std::unique_ptr<XvfbServer>, std::string> start(
      std::vector<std::string> extraArguments = {}, std::string screen = "1920x1080x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  const std::string& displayName() const { return displayName_; }
  pid_t pid() const { return pid_; }

  // Kills the server at once (SIGKILL), as a crash would. Its display number stays taken until
  // this object is destroyed.
  void kill();

 private:
  XvfbServer(pid_t pid, std::string displayName)
      : pid_(pid), displayName_(std::move(displayName)) {}

  pid_t pid_;
  std::string displayName_;
  int heldSocket_ = -1;  // after kill(): the display's abstract socket, bound by us
};

}  // namespace vantorel::testing
