// A real headless Wayland desktop for the Wayland and GNOME tests, in a folder of its own with its
// own session bus, started and stopped by the test that needs it: tests/wayland/portal-env.sh
// (sway on the headless backend, PipeWire, WirePlumber, xdg-desktop-portal with its wlroots
// backend) or tests/gnome/portal-env.sh (GNOME Shell 43 headless at 1280x720, PipeWire,
// WirePlumber, xdg-desktop-portal-gnome). A desktop that does not come up is an error the test
// reports as a failure.
// Not thread-safe: one test thread drives one desktop.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/Result.h"
#include "tests/support/TempDir.h"

namespace vantorel::testing {

class WaylandDesktop {
 public:
  enum class Kind { sway, gnome };
  static Result<std::unique_ptr<WaylandDesktop>, std::string> start(Kind kind = Kind::sway);
  // Ends every process the script started.
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  // The desktop's environment as "NAME=value" entries (WAYLAND_DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, HOME, ...), for SpawnedProcess.
  const std::vector<std::string>& environment() const { return environment_; }
  // Runs a shell command in the desktop's environment and waits up to `timeout` seconds;
  // returns its exit status (-1 on a timeout).
  int run(const std::string& command, double timeout = 15.0) const;
  // Starts a shell command in the desktop's environment in the background; it ends with the
  // desktop.
  void spawn(const std::string& command);
  // The desktop's script (for its own commands: seed, choose, eval on GNOME).
  const std::string& script() const { return script_; }
  // The process id of one of the script's processes ("sway", "xdpw", "xdp", "pipewire";
  // "gnome-shell", "xdpg"), or -1.
  pid_t pidOf(std::string_view name) const;
  // The folder everything lives in (logs under log/).
  const std::filesystem::path& base() const { return base_; }

 private:
  WaylandDesktop(std::string script, std::string baseVariable)
      : script_(std::move(script)), baseVariable_(std::move(baseVariable)) {}

  const std::string script_;
  const std::string baseVariable_;  // WLCAP_BASE or GNCAP_BASE
  TempDir folder_;
  std::filesystem::path base_;
  std::vector<std::string> environment_;
  std::vector<pid_t> spawned_;
};

}  // namespace vantorel::testing
