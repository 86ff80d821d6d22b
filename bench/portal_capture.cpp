// The capture path on a Wayland desktop (the desktop portal and PipeWire) beside the X11 path on
// Xvfb, in one run, with the same engine, settings and phases.
//
// Wayland: the headless sway desktop of tests/wayland/portal-env.sh (1920x1080, pixman, xdg-
// desktop-portal-wlr), a fullscreen foot terminal filling its whole screen with new random text
// in a new colour each time (busy content, as the X11 bars are).
// X11: Xvfb 1920x1080x24 with the x_test_client tool's full-screen window of moving bars. Each
// runs the real CaptureEngine at the default settings (fps 20, scale 2, motion rate 8, qualities
// 0.92 / 0.7) into a broadcaster with one subscriber, and this process's CPU time (getrusage) is
// read per phase:
//   motion  the screen repainted at 60 Hz for --seconds: CPU-seconds per motion frame sent;
//   crisp   one repaint a second for --crisp-seconds: each change gives a motion and a crisp
//           frame; the crisp cost is what remains after the motion frames' and the idle cost;
//   still   nothing changes for --still-seconds: the share of one core.
// Beside each figure: the frames the service delivered and the desktop's own CPU per delivered
// frame (sway, the portal backend and PipeWire on Wayland; Xvfb on X11). Last, the picture of the
// last crisp frame is decoded into our own memory and encoded again with the crisp and the motion
// settings: what the content costs without the capture, since the two desktops show different
// pictures.
//
// GNOME (--desktop gnome): the headless GNOME Shell of tests/gnome/portal-env.sh at 1920x1080
// with xdg-desktop-portal-gnome (a seeded restore token, no dialog) and the same terminal; its
// frames carry no damage, so the tile compare finds the changes.
//
// Usage: portal_capture [--desktop sway|gnome] [--seconds 10] [--crisp-seconds 8]
//                       [--still-seconds 5]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/CaptureBench.h"
#include "core/capture/CaptureEngine.h"
#include "core/capture/FrameBroadcaster.h"
#include "core/capture/PixelBufferJPEGEncoder.h"
#include "core/config/VantorelConfig.h"
#include "platform/linux/desktop/FilePreferences.h"
#include "platform/linux/portal/PortalCaptureService.h"
#include "platform/linux/x11/X11CaptureService.h"

namespace {

using namespace vantorel;

using bench::processCPU;
using bench::selfCPU;
using bench::sleepFor;
using bench::spawn;

int runAndWait(std::vector<std::string> argv, const std::vector<std::string>& env) {
  const pid_t pid = spawn(std::move(argv), env);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

// A capture service that counts the frames its streams deliver.
class CountingService : public CaptureService {
 public:
  explicit CountingService(std::shared_ptr<CaptureService> inner) : inner_(std::move(inner)) {}
  void shareableContent(
      ShareableContentOptions options,
      std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) override {
    inner_->shareableContent(options, std::move(completion));
  }
  Result<std::shared_ptr<CaptureStream>, CaptureServiceError> makeStream(
      const CaptureFilter& filter, const CaptureStreamConfiguration& configuration,
      std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers) override {
    auto onSample = handlers.onSample;
    handlers.onSample = [this, onSample](const CaptureSample& sample) {
      ++delivered;
      onSample(sample);
    };
    return inner_->makeStream(filter, configuration, std::move(sampleQueue), std::move(handlers));
  }
  std::atomic<std::int64_t> delivered{0};

 private:
  std::shared_ptr<CaptureService> inner_;
};

struct Counts {
  std::int64_t motion = 0, crisp = 0, delivered = 0, motionBytes = 0, crispBytes = 0;
  Frame lastCrisp;
};

struct Figures {
  bool ok = false;
  std::int64_t motionFrames = 0, motionDelivered = 0, crispFrames = 0, crispDelivered = 0;
  double perMotion = 0, perCrisp = 0, perChange = 0, stillShare = 0;
  double motionKB = 0, crispKB = 0;  // per frame
  double desktopPerMotionDelivered = 0, desktopPerCrispChange = 0, desktopStillShare = 0;
  // CPU-s of encoding the last crisp frame's picture alone (decoded, in our own memory), as the
  // crisp and as a motion frame: what the content costs, without the capture around it.
  double encodeCrisp = 0, encodeMotion = 0;
};

// The CPU-seconds per encode of `jpeg`'s picture, decoded into a buffer of our own, with the
// engine's crisp (full size, 0.92) and motion (half size, 0.7) settings.
std::pair<double, double> encodeAlone(const Frame& jpeg) {
  if (!jpeg) return {0, 0};
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  std::shared_ptr<PixelBuffer> picture;
  if (tjDecompressHeader3(handle, jpeg->data(), static_cast<unsigned long>(jpeg->size()), &width,
                          &height, &subsampling, &colorspace) == 0) {
    picture = PixelBuffer::allocate(width, height);
  }
  const bool decoded =
      picture && tjDecompress2(handle, jpeg->data(), static_cast<unsigned long>(jpeg->size()),
                               picture->baseAddress(), width,
                               static_cast<int>(picture->bytesPerRow()), height, TJPF_BGRX, 0) == 0;
  tjDestroy(handle);
  if (!decoded) return {0, 0};
  constexpr int kRounds = 20;
  auto perEncode = [&](double quality, double scale) {
    const double cpu0 = selfCPU();
    for (int i = 0; i < kRounds; ++i) {
      auto bytes = PixelBufferJPEGEncoder::encode(*picture, quality, std::nullopt, scale);
      if (!bytes) return 0.0;
    }
    return (selfCPU() - cpu0) / kRounds;
  };
  return {perEncode(0.92, 1.0), perEncode(0.7, 0.5)};
}

struct Durations {
  double motion = 10, crisp = 8, still = 5;
};

// The three phases on one service; `animate` sets the screen moving ("motion"), changing once a
// second ("crisp") or still ("still"); `desktop` are the processes whose CPU is the desktop's.
Figures measure(std::shared_ptr<CaptureService> inner,
                const std::function<void(const std::string&)>& animate,
                const std::vector<pid_t>& desktop, const Durations& durations) {
  Figures figures;
  auto service = std::make_shared<CountingService>(std::move(inner));
  auto broadcaster = std::make_shared<FrameBroadcaster>();
  auto engine = CaptureEngine::create(broadcaster, service);
  std::mutex lock;
  Counts counts;
  auto subscription = broadcaster->subscribe([&](const Frame& frame) {
    const int width = bench::jpegWidth(frame->data(), frame->size());
    std::lock_guard guard(lock);
    const auto bytes = static_cast<std::int64_t>(frame->size());
    if (width == 1920) {
      ++counts.crisp;
      counts.crispBytes += bytes;
      counts.lastCrisp = frame;
    } else {
      ++counts.motion;
      counts.motionBytes += bytes;
    }
  });
  auto snapshot = [&] {
    std::lock_guard guard(lock);
    Counts now = counts;
    now.delivered = service->delivered;
    return now;
  };

  std::promise<std::vector<CaptureSource>> listed;
  engine->listSources(std::nullopt, [&](auto result) {
    listed.set_value(result ? *result : std::vector<CaptureSource>{});
  });
  const auto sources = listed.get_future().get();
  if (sources.empty()) return figures;
  std::promise<bool> started;
  engine->start(sources.front(), VantorelConfig{},
                [&](auto result) { started.set_value(result.has_value()); });
  if (!started.get_future().get()) return figures;
  sleepFor(1.0);

  animate("motion");
  sleepFor(1.0);
  Counts before = snapshot();
  double cpu0 = selfCPU(), d0 = processCPU(desktop);
  sleepFor(durations.motion);
  Counts after = snapshot();
  const double motionCPU = selfCPU() - cpu0, motionDesktop = processCPU(desktop) - d0;
  animate("still");
  figures.motionFrames = after.motion - before.motion;
  figures.motionDelivered = after.delivered - before.delivered;
  figures.perMotion = motionCPU / std::max<std::int64_t>(1, figures.motionFrames);
  figures.motionKB = static_cast<double>(after.motionBytes - before.motionBytes) / 1000 /
                     static_cast<double>(std::max<std::int64_t>(1, figures.motionFrames));
  figures.desktopPerMotionDelivered =
      motionDesktop / std::max<std::int64_t>(1, figures.motionDelivered);
  sleepFor(1.5);

  cpu0 = selfCPU();
  d0 = processCPU(desktop);
  sleepFor(durations.still);
  const double stillCPU = selfCPU() - cpu0;
  figures.stillShare = stillCPU / durations.still;
  figures.desktopStillShare = (processCPU(desktop) - d0) / durations.still;

  animate("crisp");
  sleepFor(0.2);
  before = snapshot();
  cpu0 = selfCPU();
  d0 = processCPU(desktop);
  sleepFor(durations.crisp);
  animate("still");
  sleepFor(0.9);
  after = snapshot();
  const double crispPhaseCPU = selfCPU() - cpu0, crispDesktop = processCPU(desktop) - d0;
  figures.crispFrames = after.crisp - before.crisp;
  figures.crispDelivered = after.delivered - before.delivered;
  figures.crispKB = static_cast<double>(after.crispBytes - before.crispBytes) / 1000 /
                    static_cast<double>(std::max<std::int64_t>(1, figures.crispFrames));
  const double span = durations.crisp + 0.9;
  figures.perCrisp =
      (crispPhaseCPU - static_cast<double>(after.motion - before.motion) * figures.perMotion -
       figures.stillShare * span) /
      std::max<std::int64_t>(1, figures.crispFrames);
  figures.perChange =
      crispPhaseCPU / static_cast<double>(std::max<std::int64_t>(1, figures.crispFrames));
  figures.desktopPerCrispChange = crispDesktop / std::max<std::int64_t>(1, figures.crispFrames);

  std::promise<void> stopped;
  engine->stop([&] { stopped.set_value(); });
  stopped.get_future().wait();
  broadcaster->unsubscribe(subscription);
  std::tie(figures.encodeCrisp, figures.encodeMotion) = encodeAlone(snapshot().lastCrisp);
  figures.ok = figures.motionFrames > 0 && figures.crispFrames > 0;
  return figures;
}

void print(const char* name, const char* desktop, const Figures& f, const Durations& d) {
  std::printf(
      "%-8s motion %4lld frames (%4lld delivered) in %.0f s  %.4f CPU-s/frame  %3.0f KB  %s "
      "%.4f CPU-s/delivered frame\n",
      name, static_cast<long long>(f.motionFrames), static_cast<long long>(f.motionDelivered),
      d.motion, f.perMotion, f.motionKB, desktop, f.desktopPerMotionDelivered);
  std::printf(
      "%-8s crisp  %4lld frames (%4lld delivered) in %.0f s  %.4f CPU-s/frame  %3.0f KB  %s "
      "%.4f CPU-s/change\n",
      name, static_cast<long long>(f.crispFrames), static_cast<long long>(f.crispDelivered),
      d.crisp, f.perCrisp, f.crispKB, desktop, f.desktopPerCrispChange);
  std::printf(
      "%-8s change %.4f CPU-s per change a second (its motion and crisp frames and the "
      "idle time around them)\n",
      name, f.perChange);
  std::printf("%-8s still  %.2f%% of one core (%s %.2f%%)\n", name, 100 * f.stillShare, desktop,
              100 * f.desktopStillShare);
  std::printf(
      "%-8s encode of the last crisp picture alone: crisp %.4f, motion %.4f CPU-s; beyond it: "
      "crisp %.4f, motion %.4f CPU-s/frame\n",
      name, f.encodeCrisp, f.encodeMotion, f.perCrisp - f.encodeCrisp,
      f.perMotion - f.encodeMotion);
}

// Xvfb with the test client's full-screen bars.
Figures measureX11(const std::filesystem::path& tools, const Durations& durations) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                            "1920x1080x24", "+extension", "RANDR", "-nolisten", "tcp"},
                           {}, -1, -1, fds[1]);
  close(fds[1]);
  std::string number;
  char c = 0;
  while (xvfb > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) {
    std::fprintf(stderr, "portal_capture: Xvfb is needed (package xvfb)\n");
    return {};
  }
  const std::string display = ":" + number;
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return {};
  fcntl(toChild[1], F_SETFD, FD_CLOEXEC);
  fcntl(fromChild[0], F_SETFD, FD_CLOEXEC);
  const pid_t client =
      spawn({(tools / "x_test_client").string()}, {"DISPLAY=" + display}, toChild[0], fromChild[1]);
  close(toChild[0]);
  close(fromChild[1]);
  auto send = [&](const std::string& command) {
    const std::string line = command + "\n";
    if (write(toChild[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    char ch = 0;
    while (read(fromChild[0], &ch, 1) == 1 && ch != '\n') {
    }
  };
  send("warp 1919 1079");
  send("window w 0 0 1920 1080 000000 Bench");
  const Figures figures = measure(
      X11CaptureService::make(display),
      [&](const std::string& mode) {
        send(mode == "motion" ? "bars w 60" : mode == "crisp" ? "bars w 1" : "still");
      },
      {xvfb}, durations);
  send("quit");
  close(toChild[1]);
  close(fromChild[0]);
  if (client > 0) waitpid(client, nullptr, 0);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return figures;
}

// The headless sway or GNOME desktop with a fullscreen terminal that fills itself with new text.
Figures measureWayland(const std::filesystem::path& folder, const Durations& durations,
                       bool gnome) {
  const std::string script =
      std::string(VANTOREL_SOURCE_DIR) +
      (gnome ? "/tests/gnome/portal-env.sh" : "/tests/wayland/portal-env.sh");
  const std::string base = (folder / (gnome ? "gnome" : "sway")).string();
  const std::vector<std::string> baseEnv = {
      std::string(gnome ? "GNCAP_BASE=" : "WLCAP_BASE=") + base, "GNCAP_SIZE=1920x1080"};
  if (runAndWait({"bash", script, "start"}, baseEnv) != 0) {
    std::fprintf(stderr, "portal_capture: the Wayland desktop did not start (see %s/log)\n",
                 base.c_str());
    return {};
  }
  std::vector<std::string> env;
  std::ifstream envFile(base + "/env");
  for (std::string line; std::getline(envFile, line);) {
    const auto space = line.find(' '), equals = line.find('=');
    if (space == std::string::npos || equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    env.push_back(line.substr(space + 1, equals - space - 1) + "=" + value);
  }
  std::map<std::string, pid_t> pids;
  std::ifstream pidFile(base + "/pids");
  pid_t pid = 0;
  for (std::string name; pidFile >> pid >> name;) pids[name] = pid;
  std::vector<pid_t> desktop = {pids["pipewire"]};
  if (gnome) {
    desktop.insert(desktop.end(), {pids["gnome-shell"], pids["xdpg"]});
    // A restore token of the monitor, so no dialog asks.
    const std::string token = "11111111-1111-4111-8111-111111111111";
    std::vector<std::string> seedEnv = env;
    seedEnv.insert(seedEnv.end(), baseEnv.begin(), baseEnv.end());
    runAndWait({"bash", script, "seed", token, "monitor"}, seedEnv);
    std::ofstream(folder / "preferences.json")
        << R"({"portalRestoreToken": ")" << token << R"(", "portalRestoreType": "monitor"})";
  } else {
    // sway runs in a user namespace under unshare: its own process is unshare's child.
    desktop.push_back(pids["xdpw"]);
    std::ifstream children("/proc/" + std::to_string(pids["sway"]) + "/task/" +
                           std::to_string(pids["sway"]) + "/children");
    for (pid_t child; children >> child;) desktop.push_back(child);
    desktop.push_back(pids["sway"]);
  }

  const std::string control = (folder / "mode").string();
  std::ofstream(control) << "stop\n";
  const pid_t terminal = spawn(
      {"foot", "--fullscreen", "-e", "sh", "-c",
       "i=0; while :; do read d < '" + control +
           "'; if [ \"$d\" = stop ]; then sleep 0.05; continue; fi; printf '\\033[H\\033[3%dm' "
           "$((i % 8)); head -c 2500 /dev/urandom | base64 -w 270; i=$((i + 1)); sleep $d; done"},
      env);
  sleepFor(1.0);
  if (!gnome) runAndWait({"swaymsg", "-q", "[app_id=foot] fullscreen enable"}, env);
  sleepFor(0.5);

  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  for (const std::string& entry : env) {
    const auto equals = entry.find('=');
    if (entry.starts_with("XDG_CONFIG_HOME=")) continue;
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  const Figures figures = measure(
      PortalCaptureService::make(std::make_shared<FilePreferences>(folder / "preferences.json")),
      [&](const std::string& mode) {
        std::ofstream(control) << (mode == "motion"  ? "0.016"
                                   : mode == "crisp" ? "1"
                                                     : "stop")
                               << "\n";
      },
      desktop, durations);
  if (terminal > 0) {
    kill(terminal, SIGTERM);
    waitpid(terminal, nullptr, 0);
  }
  runAndWait({"bash", script, "stop"}, baseEnv);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Durations durations;
  std::string desktopName = "sway";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") durations.motion = std::atof(argv[i + 1]);
    if (flag == "--crisp-seconds") durations.crisp = std::atof(argv[i + 1]);
    if (flag == "--still-seconds") durations.still = std::atof(argv[i + 1]);
    if (flag == "--desktop") desktopName = argv[i + 1];
  }
  const bool gnome = desktopName == "gnome";
  signal(SIGPIPE, SIG_IGN);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path tools = self.parent_path() / "../tests/tools";
  char pattern[] = "/tmp/portal_capture-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path folder = pattern;

  const Figures x11 = measureX11(tools, durations);
  const Figures wayland = measureWayland(folder, durations, gnome);
  std::filesystem::remove_all(folder);

  std::printf("machine: %u cores; 1920x1080 both; capture at fps 20, scale 2, motion rate 8\n",
              std::thread::hardware_concurrency());
  print("X11", "Xvfb", x11, durations);
  print(gnome ? "GNOME" : "Wayland", gnome ? "gnome-shell+portal+PipeWire" : "sway+portal+PipeWire",
        wayland, durations);
  if (x11.ok && wayland.ok) {
    std::printf("ratio %s/X11 per frame: motion %.2f, crisp %.2f, per change %.2f (goal <= 1.20)\n",
                gnome ? "GNOME" : "Wayland", wayland.perMotion / x11.perMotion,
                wayland.perCrisp / x11.perCrisp, wayland.perChange / x11.perChange);
    std::printf(
        "ratio %s/X11 of the encode of each one's own picture alone: crisp %.2f, motion %.2f\n",
        gnome ? "GNOME" : "Wayland", wayland.encodeCrisp / x11.encodeCrisp,
        wayland.encodeMotion / x11.encodeMotion);
  }
  return x11.ok && wayland.ok ? 0 : 1;
}
