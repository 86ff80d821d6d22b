/*
 * Drives a desktop through its shell script: start() runs "start", waits for the script to exit,
 * then reads the env file it wrote into environment_. The base folder ties the calls together,
 * since run() and spawn() source its env file, pidOf() reads its pids file, and the destructor
 * hands the same folder to "stop". Commands started with spawn() are remembered by process id and
 * ended before the desktop is stopped.
 */
#include "tests/support/WaylandDesktop.h"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/support/XvfbServer.h"

namespace vantorel::testing {

Result<std::unique_ptr<WaylandDesktop>, std::string> WaylandDesktop::start(Kind kind) {
  const std::string source = VANTOREL_SOURCE_DIR;
  auto desktop = std::unique_ptr<WaylandDesktop>(
      kind == Kind::gnome
          ? new WaylandDesktop(source + "/tests/gnome/portal-env.sh", "GNCAP_BASE")
          : new WaylandDesktop(source + "/tests/wayland/portal-env.sh", "WLCAP_BASE"));
  // Set before anything can fail: an early return destroys the object, and the destructor passes
  // base_ to the script's "stop".
  desktop->base_ = desktop->folder_.path() / "desktop";
  // GNOME Shell renders in software: a small monitor keeps it cheap on a machine with few cores.
  const auto started =
      spawnProcess({"bash", desktop->script_, "start"},
                   {{desktop->baseVariable_, desktop->base_.string()}, {"GNCAP_SIZE", "1280x720"}});
  if (!started) return failure("portal-env.sh: " + started.error());
  const int status = waitForExit(*started, 60.0);
  if (status != 0) {
    terminateProcess(*started);
    return failure("the Wayland desktop did not start (portal-env.sh status " +
                   std::to_string(status) + "; logs in " + desktop->base_.string() + "/log)");
  }
  std::ifstream env(desktop->base_ / "env");
  std::string line;
  while (std::getline(env, line)) {
    // export NAME="value"
    const auto space = line.find(' ');
    // For export HOME="/tmp/a" the space is at 6 and the equals sign at 11, so the name is the 4
    // characters from 7, and the value loses its quotes. Lines without that shape are skipped.
    const auto equals = line.find('=');
    if (space == std::string::npos || equals == std::string::npos || equals < space) continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    desktop->environment_.push_back(line.substr(space + 1, equals - space - 1) + "=" + value);
  }
  if (desktop->environment_.empty()) return failure(std::string("portal-env.sh wrote no env"));
  return desktop;
}

WaylandDesktop::~WaylandDesktop() {
  for (pid_t pid : spawned_) terminateProcess(pid);
  if (const auto stopping =
          spawnProcess({"bash", script_, "stop"}, {{baseVariable_, base_.string()}})) {
    if (waitForExit(*stopping, 20.0) == -1) terminateProcess(*stopping);
  }
}

int WaylandDesktop::run(const std::string& command, double timeout) const {
  // The env file and the command travel as $0 and $1, so neither needs quoting inside the script
  // text. If sourcing fails, the command does not run. The result is the raw wait status, so exit
  // code 1 comes back as 256.
  const auto started = spawnProcess(
      {"bash", "-c", "source \"$0\" && eval \"$1\"", (base_ / "env").string(), command},
      {{baseVariable_, base_.string()}});
  if (!started) return -1;
  const int status = waitForExit(*started, timeout);
  if (status == -1) terminateProcess(*started);
  return status;
}

void WaylandDesktop::spawn(const std::string& command) {
  // With exec the shell running the command takes over the process id recorded here, so
  // terminateProcess reaches it and not a wrapper around it.
  const auto started = spawnProcess(
      {"bash", "-c", "source \"$0\" && exec bash -c \"$1\"", (base_ / "env").string(), command},
      {{baseVariable_, base_.string()}});
  if (started) spawned_.push_back(*started);
}

pid_t WaylandDesktop::pidOf(std::string_view name) const {
  std::ifstream pids(base_ / "pids");
  pid_t pid = -1;
  std::string which;
  // Each entry is a process id followed by a name; the first match wins.
  while (pids >> pid >> which) {
    if (which == name) return pid;
  }
  return -1;
}

}  // namespace vantorel::testing
