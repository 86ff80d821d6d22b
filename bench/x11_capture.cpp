// The capture path on a real X server against ffmpeg doing the same capture and encode.
//
// Starts Xvfb (1920x1080x24) and the x_test_client tool with a full-screen window, then runs the
// real CaptureEngine over X11CaptureService at the default settings (fps 20, scale 2, crisp
// quality 0.92, motion quality 0.7) with the motion rate the coordinator picks for one viewer
// (20) and one broadcaster subscriber, and measures this process's CPU time (getrusage) in three
// phases:
//   motion  the whole screen repainted at 60 Hz for --seconds: the delivered motion rate (goal
//           >= 19.5 frames a second) and CPU-seconds per motion frame;
//   crisp   the screen repainted once a second for --crisp-seconds: each change gives one motion
//           and one crisp frame; the crisp cost is what remains after the motion frames' cost
//           (from the first phase) and the idle cost (from the third);
//   still   nothing changes for --still-seconds: the share of one core used (the once-a-second
//           check for changes without damage included).
// Then ffmpeg from Debian captures and encodes the same animation for --seconds
// ("-f x11grab -framerate 20 -video_size 1920x1080 -c:v mjpeg -q:v Q", output read and counted):
// CPU-seconds per frame from its rusage. The X server's CPU is reported beside each figure.
//
// Usage: x11_capture [--seconds 20] [--crisp-seconds 10] [--still-seconds 20] [--ffmpeg-q 3]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/CaptureBench.h"
#include "core/capture/CaptureEngine.h"
#include "core/capture/FrameBroadcaster.h"
#include "core/config/VantorelConfig.h"
#include "platform/linux/x11/X11CaptureService.h"

namespace {

using namespace vantorel;

using bench::seconds;
using bench::selfCPU;
using bench::sleepFor;

// CPU seconds the process has used so far; the phases below subtract two readings, so what Xvfb
// spent before a window starts does not count.
double processCPU(pid_t pid) { return bench::processCPU({pid}); }

// An empty `display` adds nothing to the environment; otherwise the child gets DISPLAY set to it.
// Of the calls here, the Xvfb one passes `keepOpen`: the pipe end whose number stands in its own
// arguments.
pid_t spawn(std::vector<std::string> argv, const std::string& display, int in, int out,
            int keepOpen = -1) {
  return bench::spawn(
      std::move(argv),
      display.empty() ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY=" + display},
      in, out, keepOpen);
}

// Drives the test client through two pipes: each command goes out as one line, and the client
// answers with one line. The object owns both pipe ends and the child process.
class Client {
 public:
  // If a pipe cannot be made, the members keep -1, so each later send fails at the write and
  // returns false instead of blocking.
  Client(const std::string& path, const std::string& display) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    // Our ends close on exec. Otherwise the child, and ffmpeg later, would inherit the write end
    // of the command pipe, and closing `in_` would no longer give the client an end of input.
    fcntl(toChild[1], F_SETFD, FD_CLOEXEC);
    fcntl(fromChild[0], F_SETFD, FD_CLOEXEC);
    pid_ = spawn({path}, display, toChild[0], fromChild[1]);
    // With the child's ends closed here, a read on `out_` ends when the client exits; an open copy
    // of the write end would keep it waiting for good.
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  // Does not wait for an answer to quit. The pid is checked because waitpid(-1) waits for any
  // child, which could be Xvfb.
  ~Client() {
    send("quit", false);
    close(in_);
    close(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // With `wait`, reads one byte at a time up to the newline, so nothing of a later answer is
  // consumed. The call thus returns after the client has answered, and a measurement that follows
  // starts no earlier. An exited client gives an empty answer, which counts as failure.
  bool send(const std::string& command, bool wait = true) {
    const std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    if (!wait) return true;
    std::string answer;
    char c = 0;
    while (read(out_, &c, 1) == 1 && c != '\n') answer.push_back(c);
    return answer.starts_with("ok");
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Running totals that are never reset: a phase takes the difference of two snapshots.
// `motionTimes` grows by one entry with each `motion` count, so a count read earlier is also the
// index of the first later time.
struct Counts {
  std::int64_t motion = 0, crisp = 0, motionBytes = 0, crispBytes = 0;
  std::vector<double> motionTimes;  // when each motion frame reached the subscriber
};

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  double motionSeconds = 20, crispSeconds = 10, stillSeconds = 20;
  int ffmpegQ = 3;
  // Flags come in pairs with their value: a last flag without one is ignored, and an unknown flag
  // is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") motionSeconds = std::atof(argv[i + 1]);
    if (flag == "--crisp-seconds") crispSeconds = std::atof(argv[i + 1]);
    if (flag == "--still-seconds") stillSeconds = std::atof(argv[i + 1]);
    if (flag == "--ffmpeg-q") ffmpegQ = std::atoi(argv[i + 1]);
  }
  // Without this, writing a command to a client that has exited would end the whole benchmark; now
  // the write fails and send returns false.
  signal(SIGPIPE, SIG_IGN);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // Found relative to this executable, so the working directory does not matter.
  const std::string clientPath = (self.parent_path() / "../tests/tools/x_test_client").string();

  // The X server.
  int fds[2];
  // Xvfb picks a free display number itself and writes it to this pipe once it is ready, so
  // reading the number is also the wait for the server.
  if (pipe(fds) != 0) return 1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                            "1920x1080x24", "+extension", "RANDR", "-nolisten", "tcp"},
                           "", -1, -1, fds[1]);
  // Once our copy is closed, the read below ends if Xvfb exits without writing a number.
  close(fds[1]);
  if (xvfb < 0) {
    std::fprintf(stderr, "x11_capture: Xvfb is needed (package xvfb)\n");
    return 1;
  }
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  const std::string display = ":" + number;

  // Set inside the block below. The end of that block lets go of the client, the engine and the
  // service while the X server they talk to still runs.
  int status = 0;
  {
    Client client(clientPath, display);
    client.send("warp 1919 1079");
    client.send("window w 0 0 1920 1080 000000 Bench");

    auto service = X11CaptureService::make(display);
    auto broadcaster = std::make_shared<FrameBroadcaster>();
    auto engine = CaptureEngine::create(broadcaster, service);
    // `counts` is written by the subscriber and read by this thread, so both sides take this lock.
    std::mutex lock;
    Counts counts;
    // Tells the two kinds apart by width: a crisp frame has the full 1920 pixels, while a motion
    // frame at scale 2 is encoded at 1/2 and is 960 wide.
    auto subscription = broadcaster->subscribe([&](const Frame& frame) {
      const int width = bench::jpegWidth(frame->data(), frame->size());
      std::lock_guard guard(lock);
      if (width == 1920) {
        ++counts.crisp;
        counts.crispBytes += static_cast<std::int64_t>(frame->size());
      } else {
        ++counts.motion;
        counts.motionBytes += static_cast<std::int64_t>(frame->size());
        counts.motionTimes.push_back(steadySeconds());
      }
    });
    auto snapshot = [&] {
      std::lock_guard guard(lock);
      return counts;
    };

    // The promise turns the callback into a wait. A failed listing arrives as an empty list and
    // ends at the check below.
    std::promise<std::vector<CaptureSource>> listed;
    engine->listSources(std::nullopt, [&](auto result) {
      listed.set_value(result ? *result : std::vector<CaptureSource>{});
    });
    const auto sources = listed.get_future().get();
    if (sources.empty() || sources.front().kind != CaptureSource::Kind::display) {
      std::fprintf(stderr, "x11_capture: no display to capture\n");
      return 1;
    }
    std::promise<bool> started;
    engine->start(sources.front(), VantorelConfig{},
                  [&](auto result) { started.set_value(result.has_value()); });
    if (!started.get_future().get()) {
      std::fprintf(stderr, "x11_capture: capture did not start\n");
      return 1;
    }
    // What the coordinator sets once a second for one viewer on a wired link.
    engine->setMotionFPS(20);
    // Longer than the engine's settle delay of 0.5 s, so the first screen's crisp frame can go out
    // before anything is measured.
    sleepFor(1.5);

    // Motion.
    client.send("bars w 60");
    sleepFor(1.0);
    Counts before = snapshot();
    // Read right beside the frame counts at both ends of the window, so that CPU time and frames
    // cover the same span.
    double cpu0 = selfCPU(), x0 = processCPU(xvfb);
    sleepFor(motionSeconds);
    Counts after = snapshot();
    const double motionCPU = selfCPU() - cpu0, motionX = processCPU(xvfb) - x0;
    // Sent after the closing readings, so the wait for its answer is not charged to the motion
    // phase.
    client.send("still");
    const std::int64_t motionFrames = after.motion - before.motion;
    const double motionBytes = static_cast<double>(after.motionBytes - before.motionBytes) /
                               std::max<std::int64_t>(1, motionFrames);
    // The max keeps a phase without frames from dividing by zero. The crisp phase uses this figure
    // again to take out its motion frames.
    const double perMotion = motionCPU / std::max<std::int64_t>(1, motionFrames);
    // The delivered rate over the window, and the spread of the intervals.
    const std::vector<double> times(after.motionTimes.begin() + before.motion,
                                    after.motionTimes.end());
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    // n arrivals enclose n - 1 intervals: frames at 0, 0.05 and 0.10 s give 2 / 0.10 = 20 frames a
    // second.
    const double motionRate =
        times.size() > 1 ? (times.size() - 1) / (times.back() - times.front()) : 0;
    // Reads a quantile from the sorted gaps: with 399 of them, 0.5 picks index 199 and 0.99 picks
    // index 395. The min keeps the index inside for q = 1.
    const auto gapAt = [&](double q) {
      return gaps.empty()
                 ? 0.0
                 : gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(q * gaps.size()))];
    };
    // 75 ms is one and a half of the 50 ms intervals of 20 frames a second, so ordinary jitter
    // stays below it and a missed frame shows.
    const std::size_t doubled = static_cast<std::size_t>(
        std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 0.075; }));
    // Leaves time for the crisp frame that follows the last motion, so its encode does not count
    // as idle cost.
    sleepFor(1.5);

    // Still.
    cpu0 = selfCPU();
    x0 = processCPU(xvfb);
    before = snapshot();
    sleepFor(stillSeconds);
    after = snapshot();
    const double stillCPU = selfCPU() - cpu0, stillX = processCPU(xvfb) - x0;
    const std::int64_t stillFrames = after.motion + after.crisp - before.motion - before.crisp;

    // Crisp: one change a second.
    client.send("bars w 1");
    sleepFor(0.2);
    before = snapshot();
    cpu0 = selfCPU();
    x0 = processCPU(xvfb);
    sleepFor(crispSeconds);
    client.send("still");
    // Longer than the 0.5 s settle delay, so the crisp frame of the last change still falls inside
    // the window. `crispSpan` adds the same 0.9 s when the idle cost is taken out.
    sleepFor(0.9);
    after = snapshot();
    const double crispPhaseCPU = selfCPU() - cpu0, crispX = processCPU(xvfb) - x0;
    const std::int64_t crispFrames = after.crisp - before.crisp;
    const std::int64_t crispMotion = after.motion - before.motion;
    const double crispBytes = static_cast<double>(after.crispBytes - before.crispBytes) /
                              std::max<std::int64_t>(1, crispFrames);
    const double crispSpan = crispSeconds + 0.9;
    // For example, 1.0 CPU-s in the phase, 10 motion frames at 0.01, an idle cost of 0.002 per
    // second over 10.9 s and 10 crisp frames give (1.0 - 0.1 - 0.0218) / 10 = 0.0878 per crisp
    // frame.
    const double perCrisp =
        (crispPhaseCPU - crispMotion * perMotion - stillCPU / stillSeconds * crispSpan) /
        std::max<std::int64_t>(1, crispFrames);

    // The engine has to be fully stopped before ffmpeg starts, or both would capture at once and
    // the X server's figure would mix the two.
    std::promise<void> stopped;
    engine->stop([&] { stopped.set_value(); });
    stopped.get_future().wait();
    broadcaster->unsubscribe(subscription);

    // ffmpeg on the same animation.
    client.send("bars w 60");
    sleepFor(0.5);
    int out[2];
    if (pipe(out) != 0) return 1;
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    // The process id keeps two runs at the same time from writing to one file.
    const std::string progress = "/tmp/x11_capture_ffmpeg_progress." + std::to_string(getpid());
    x0 = processCPU(xvfb);
    const auto wallStart = std::chrono::steady_clock::now();
    const pid_t ffmpeg = spawn({"ffmpeg",      "-nostdin",
                                "-loglevel",   "error",
                                "-progress",   progress,
                                "-f",          "x11grab",
                                "-framerate",  "20",
                                "-video_size", "1920x1080",
                                "-draw_mouse", "1",
                                "-i",          display,
                                "-t",          std::to_string(motionSeconds),
                                "-c:v",        "mjpeg",
                                "-q:v",        std::to_string(ffmpegQ),
                                "-f",          "mjpeg",
                                "pipe:1"},
                               display, -1, out[1]);
    // The read loop ends when the last write end closes, so ours must go before it starts.
    close(out[1]);
    // The output has to be drained while ffmpeg runs: a full pipe would block it and stretch its
    // run.
    std::int64_t ffmpegBytes = 0;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) ffmpegBytes += n;
    close(out[0]);
    rusage usage{};
    int ffmpegStatus = 0;
    // wait4 reports the usage of this one child, without Xvfb or the client. If ffmpeg did not
    // start, `usage` stays zero.
    if (ffmpeg > 0) wait4(ffmpeg, &ffmpegStatus, 0, &usage);
    const double ffmpegWall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double ffmpegX = processCPU(xvfb) - x0;
    client.send("still");
    std::int64_t ffmpegFrames = 0;
    {
      std::ifstream lines(progress);
      std::string line;
      // ffmpeg appends a block of values with each progress report, so the last "frame=" line
      // holds the final count.
      while (std::getline(lines, line)) {
        if (line.starts_with("frame=")) ffmpegFrames = std::atoll(line.c_str() + 6);
      }
      std::filesystem::remove(progress);
    }
    const double ffmpegCPU = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    const double perFFmpeg = ffmpegCPU / std::max<std::int64_t>(1, ffmpegFrames);

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf(
        "machine: %u cores, load %.1f; Xvfb 1920x1080x24; capture at fps 20, scale 2, motion rate "
        "20\n",
        std::thread::hardware_concurrency(), load[0]);
    std::printf(
        "motion rate  %.2f frames/s of a full-screen 60 Hz animation (goal >= 19.5); intervals "
        "p50 %.1f ms, p99 %.1f ms, %zu of %zu longer than 75 ms\n",
        motionRate, 1000 * gapAt(0.5), 1000 * gapAt(0.99), doubled, gaps.size());
    std::printf(
        "ours motion  %5lld frames in %.0f s  %.4f CPU-s/frame (Xvfb %.4f)  %.0f KB/frame "
        "960x540 q0.70\n",
        static_cast<long long>(motionFrames), motionSeconds, perMotion,
        motionX / std::max<std::int64_t>(1, motionFrames), motionBytes / 1000);
    std::printf(
        "ours crisp   %5lld frames in %.0f s  %.4f CPU-s/frame (Xvfb %.4f per change)  "
        "%.0f KB/frame 1920x1080 q0.92\n",
        static_cast<long long>(crispFrames), crispSeconds, perCrisp,
        crispX / std::max<std::int64_t>(1, crispFrames), crispBytes / 1000);
    std::printf(
        "ffmpeg mjpeg %5lld frames in %.0f s  %.4f CPU-s/frame (Xvfb %.4f)  %.0f KB/frame "
        "1920x1080 -q:v %d%s\n",
        static_cast<long long>(ffmpegFrames), ffmpegWall, perFFmpeg,
        ffmpegX / std::max<std::int64_t>(1, ffmpegFrames),
        static_cast<double>(ffmpegBytes) / std::max<std::int64_t>(1, ffmpegFrames) / 1000, ffmpegQ,
        ffmpeg > 0 && WIFEXITED(ffmpegStatus) && WEXITSTATUS(ffmpegStatus) == 0
            ? ""
            : "  (ffmpeg failed: install package ffmpeg)");
    std::printf("ratio ours/ffmpeg per frame: motion %.2f, crisp %.2f (goal <= 0.50)\n",
                perMotion / perFFmpeg, perCrisp / perFFmpeg);
    std::printf(
        "still screen %.0f s: %.2f%% of one core (goal < 1%%), Xvfb %.2f%%, %lld frames sent\n",
        stillSeconds, 100 * stillCPU / stillSeconds, 100 * stillX / stillSeconds,
        static_cast<long long>(stillFrames));
    // The exit status tells whether ffmpeg reported any frames; the goals are printed but do not
    // affect it.
    status = ffmpegFrames > 0 ? 0 : 1;
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return status;
}
