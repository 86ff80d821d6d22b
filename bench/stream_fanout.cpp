// Fan-out of the MJPEG stream to many viewers over loopback: bytes delivered per server
// CPU-second, frames per viewer per second, publish-to-receive latency, server memory per viewer.
//
//   stream_fanout [--viewers N] [--fps F] [--frame-bytes B] [--warmup S] [--seconds S]
//
// The server (a real StreamServer, this process) publishes frames of B bytes at F per second; a
// load process of our own (this binary again, spawned with --load) opens N stream connections
// and reads them with a few epoll threads. Each frame carries its publish time (CLOCK_MONOTONIC) in
// its first 8 bytes; the load process takes the latency when a frame's last byte has arrived.
// Server CPU is this process's user + system time over the measured window (the publisher's
// share included). Prints one "figure" line per value and a final "result" line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/FrameBroadcaster.h"
#include "core/http/HTTPResponse.h"
#include "core/http/MJPEGFramer.h"
#include "core/http/StreamServer.h"

// One binary plays both ends of the measurement: main picks the role, and the server role spawns
// the load role as a child joined to it by two pipes. The child connects its viewers and writes
// "connected"; the server then waits for its own viewer count, starts publishing and, after the
// warm-up, sends "s" and "e" to open and close the window. The child answers with one line of
// name=value totals, which the server divides by its own CPU and wall time. The stream is parsed
// by byte counts alone, so both processes must use the same frame size.
extern char** environ;

namespace {

using namespace vantorel;

// Publisher and readers are separate processes, but CLOCK_MONOTONIC is one clock for the whole
// machine, so a stamp from one can be subtracted from a reading in the other.
std::int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// RUSAGE_SELF sums all threads of this process and leaves out child processes, so the load
// process's reading is not charged to the server.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The offset 6 skips "VmRSS:", and atol then skips blanks and stops at the unit: "VmRSS:   51200
// kB" gives 51200. Without such a line the result is 0.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Options {
  int viewers = 256;
  int fps = 20;
  // At least 8, as the publish stamp overwrites the first 8 bytes.
  std::size_t frameBytes = 150000;
  double warmup = 2.0;
  double seconds = 10.0;
};

// ---- The load process.

struct Viewer {
  int fd = -1;
  // Spent once per connection; when it reaches 0, partLeft is loaded for the first time.
  std::size_t openingLeft = 0;  // bytes of head + lead-in still to come
  std::size_t partLeft = 0;     // bytes of the current frame + trailer still to come
  // Stamp bytes collected so far, 0 to 8. They are part of the frame, so they count against
  // partLeft as well.
  std::size_t stampHave = 0;
  unsigned char stamp[8]{};
  std::int64_t frames = 0;
};

// Counters of one reader thread.
struct ReaderTotals {
  // Raw bytes received in the window, including trailers and frames cut off by its edges, so this
  // is not frames times frame size.
  std::int64_t bytes = 0;
  std::int64_t frames = 0;
  // In nanoseconds, one entry per counted frame.
  std::vector<std::int64_t> latencies;
};

// Set by the load process's main thread and polled by the readers. Relaxed loads are enough
// because no other data is handed over through these flags; the totals are read after the threads
// are joined.
std::atomic<bool> gMeasuring{false};
std::atomic<bool> gFinished{false};

// Serves viewers first up to but not including last. Ranges of different threads do not overlap
// and each thread has its own totals, so the shared vectors need no lock.
void readViewers(std::vector<Viewer>& viewers, std::vector<std::int64_t>& framesPerViewer,
                 std::size_t first, std::size_t last, std::size_t partSize, ReaderTotals& totals) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = first; i < last; ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    // The index, not the descriptor, is stored because it selects both the viewer and its entry in
    // framesPerViewer.
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, viewers[i].fd, &event);
  }
  auto buffer = std::make_unique<unsigned char[]>(1 << 18);
  epoll_event events[64];
  while (!gFinished.load(std::memory_order_relaxed)) {
    // The 100 ms timeout bounds how long an idle reader takes to notice gFinished.
    const int ready = epoll_wait(epoll, events, 64, 100);
    // Read once per wake-up, so the bytes and frames of one batch are either both counted or both
    // left out.
    const bool measuring = gMeasuring.load(std::memory_order_relaxed);
    for (int e = 0; e < ready; ++e) {
      const std::size_t index = events[e].data.u64;
      Viewer& viewer = viewers[index];
      // Drains the socket until recv would block, which needs the descriptor to be non-blocking.
      // One read may end anywhere in a frame or span several, so the parsing position is kept in
      // the viewer.
      for (;;) {
        const ssize_t got = recv(viewer.fd, buffer.get(), 1 << 18, 0);
        if (got <= 0) break;
        if (measuring) totals.bytes += got;
        std::size_t at = 0;
        const auto count = static_cast<std::size_t>(got);
        while (at < count) {
          if (viewer.openingLeft > 0) {
            const std::size_t take = std::min(viewer.openingLeft, count - at);
            viewer.openingLeft -= take;
            at += take;
            if (viewer.openingLeft == 0) viewer.partLeft = partSize;
            continue;
          }
          // Copies the stamp without moving at: the same bytes are consumed below through
          // partLeft. If a read ends 3 bytes into a frame, stampHave becomes 3 and partLeft falls
          // by 3; the next read supplies the other 5.
          if (viewer.stampHave < 8) {
            const std::size_t take = std::min<std::size_t>(8 - viewer.stampHave, count - at);
            std::memcpy(viewer.stamp + viewer.stampHave, buffer.get() + at, take);
            viewer.stampHave += take;
          }
          const std::size_t take = std::min(viewer.partLeft, count - at);
          viewer.partLeft -= take;
          at += take;
          // partLeft also covers the trailer, so the latency is taken once that has been read too.
          // A frame that began before the window but ends inside it counts as a whole frame.
          if (viewer.partLeft == 0) {
            std::int64_t published = 0;
            std::memcpy(&published, viewer.stamp, 8);
            if (measuring) {
              totals.latencies.push_back(monotonicNanos() - published);
              ++totals.frames;
              ++framesPerViewer[index];
            }
            // The next frame follows the trailer directly, so the counters are reset without
            // looking for a boundary.
            viewer.partLeft = partSize;
            viewer.stampHave = 0;
          }
        }
      }
    }
  }
  close(epoll);
}

// Connects all viewers before any reader starts, then obeys the commands from the parent. A failed
// connection returns before "connected" is printed; the parent then sees end of file and gives up.
int runLoad(std::uint16_t port, const Options& options) {
  const std::size_t opening = HTTPResponse::mjpegHead().size() + MJPEGFramer::leadIn.size();
  const std::size_t partSize = options.frameBytes + MJPEGFramer::trailer.size();
  std::vector<Viewer> viewers(static_cast<std::size_t>(options.viewers));
  for (auto& viewer : viewers) {
    viewer.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(viewer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
    const char request[] = "GET /stream HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (send(viewer.fd, request, sizeof request - 1, 0) < 0) return 1;
    // Switched after connect and send, which are simpler while blocking: a non-blocking connect
    // would normally return before the connection is made.
    fcntl(viewer.fd, F_SETFL, fcntl(viewer.fd, F_GETFL) | O_NONBLOCK);
    viewer.openingLeft = opening;
  }
  // Enough reader threads that reading never holds the viewers back.
  const std::size_t threads =
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 8);
  std::vector<std::int64_t> framesPerViewer(viewers.size(), 0);
  std::vector<ReaderTotals> totals(threads);
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < threads; ++t) {
    // Multiplying before dividing spreads the remainder and leaves no gaps: 256 viewers over 3
    // threads give 0-85, 85-170 and 170-256, end excluded.
    const std::size_t first = viewers.size() * t / threads;
    const std::size_t last = viewers.size() * (t + 1) / threads;
    readers.emplace_back(readViewers, std::ref(viewers), std::ref(framesPerViewer), first, last,
                         partSize, std::ref(totals[t]));
  }
  std::printf("connected\n");
  std::fflush(stdout);

  // Commands on standard input: "s" starts the measured window, "e" ends it.
  for (;;) {
    char command = 0;
    // End of file counts as "e", so the load process also ends if its parent goes away.
    if (read(0, &command, 1) != 1 || command == 'e') break;
    if (command == 's') gMeasuring = true;
  }
  gMeasuring = false;
  gFinished = true;
  // The joins must come before the merge below, since the readers write totals and framesPerViewer
  // without locks.
  for (auto& reader : readers) reader.join();

  std::int64_t bytes = 0;
  std::int64_t frames = 0;
  std::vector<std::int64_t> latencies;
  for (auto& part : totals) {
    bytes += part.bytes;
    frames += part.frames;
    latencies.insert(latencies.end(), part.latencies.begin(), part.latencies.end());
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) -> double {
    if (latencies.empty()) return 0;
    // Rounds down to an existing sample, with no interpolation: for 1000 latencies, 0.99 * 999 =
    // 989.01 picks index 989, and p = 1 picks the last, the maximum.
    const auto index = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
    return static_cast<double>(latencies[index]) / 1e6;
  };
  const auto [fewest, most] = std::minmax_element(framesPerViewer.begin(), framesPerViewer.end());
  std::printf(
      "load bytes=%lld frames=%lld p50_ms=%.3f p99_ms=%.3f max_ms=%.3f min_viewer=%lld "
      "max_viewer=%lld readers=%zu\n",
      static_cast<long long>(bytes), static_cast<long long>(frames), percentile(0.5),
      percentile(0.99), percentile(1.0), static_cast<long long>(*fewest),
      static_cast<long long>(*most), threads);
  std::fflush(stdout);
  return 0;
}

// ---- The server process.

struct Child {
  pid_t pid = -1;
  // Write end of the child's standard input, for the commands.
  int in = -1;
  // Read end of the child's standard output, buffered for readLine.
  FILE* out = nullptr;
};

Child spawnLoad(std::uint16_t port, const Options& options) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the original pipe ends out of the child. Its descriptors 0 and 1, made by
  // dup2 below, do not inherit the flag and stay open.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) std::exit(1);
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--load",
                                   std::to_string(port),
                                   "--viewers",
                                   std::to_string(options.viewers),
                                   "--frame-bytes",
                                   std::to_string(options.frameBytes),
                                   "--fps",
                                   std::to_string(options.fps),
                                   "--seconds",
                                   std::to_string(options.seconds)};
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must be complete by now and must
  // outlive the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  Child child;
  if (posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept the write end of fromChild, readLine would never
  // see end of file after the child died.
  close(toChild[0]);
  close(fromChild[1]);
  child.in = toChild[1];
  child.out = fdopen(fromChild[0], "r");
  return child;
}

// Returns an empty string at end of file, so a child that died early fails the "connected" check.
std::string readLine(FILE* from) {
  char line[512];
  if (std::fgets(line, sizeof line, from) == nullptr) return {};
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Takes the first "name=" in the line and lets atof stop at the following space; a missing name
// gives 0.
double field(const std::string& line, const std::string& name) {
  const auto at = line.find(name + "=");
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + name.size() + 1);
}

int runServer(const Options& options) {
  auto broadcaster = std::make_shared<FrameBroadcaster>();
  // Every viewer of the load process comes from 127.0.0.1: lift the per-address cap for it.
  ConnectionLimits limits;
  limits.maxConnectionsPerAddress = options.viewers + 16;
  auto server = std::make_shared<StreamServer>(
      0, broadcaster, std::nullopt, nullptr, "bench", 15.0, options.viewers + 16,
      [] { return StatusSnapshot{}; }, /*accessGate=*/nullptr, StreamServer::JoinAddressProvider{},
      limits);
  auto started = server->startAndWait();
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().description().c_str());
    return 1;
  }
  // A JPEG-sized buffer of noise; every published frame is a fresh immutable copy stamped with
  // its publish time.
  Bytes noise(options.frameBytes);
  std::mt19937 random(42);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());

  // Taken after the noise buffer exists and before viewers connect, so the growth reported covers
  // the connections and the published frames, not the buffer.
  const long rssBefore = residentKiB();
  Child load = spawnLoad(*started, options);
  if (readLine(load.out) != "connected") return 1;
  // "connected" means that the requests were sent, not that the server has handled them. Waiting
  // here lets publishing start with all viewers registered.
  while (broadcaster->viewerCount() < options.viewers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::atomic<bool> publishing{true};
  std::atomic<long> peakRss{0};
  std::thread publisher([&] {
    // 20 frames a second give 50,000,000 ns. main rejects fps below 1, which keeps this from
    // dividing by zero.
    const auto interval = std::chrono::nanoseconds(1000000000 / options.fps);
    auto next = std::chrono::steady_clock::now();
    while (publishing) {
      auto frame = std::make_shared<Bytes>(noise);
      // Stamped after the copy, so the time to duplicate the noise is not part of the latency.
      const std::int64_t now = monotonicNanos();
      std::memcpy(frame->data(), &now, 8);
      broadcaster->publish(std::move(frame));
      const long rss = residentKiB();
      // This thread alone writes peakRss, so a separate compare and store cannot lose a larger
      // value.
      if (rss > peakRss) peakRss = rss;
      // Advancing a fixed schedule rather than sleeping a full interval keeps the work above from
      // lowering the rate. After a delay, sleep_until returns at once until the schedule is caught
      // up.
      next += interval;
      std::this_thread::sleep_until(next);
    }
  });

  std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
  if (write(load.in, "s", 1) != 1) return 1;
  const double cpuStart = cpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  if (write(load.in, "e", 1) != 1) return 1;
  // Read right after "e", before waiting for the result, so the time the child spends joining and
  // sorting stays outside the window.
  const double cpu = cpuSeconds() - cpuStart;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const std::string result = readLine(load.out);
  publishing = false;
  // The publisher is joined before the server stops and before peakRss is reported, so both are
  // done with no frame still being published.
  publisher.join();
  int status = 0;
  waitpid(load.pid, &status, 0);
  server->stop();

  const double bytes = field(result, "bytes");
  const double frames = field(result, "frames");
  const double perCpuSecond = cpu > 0 ? bytes / cpu : 0;
  std::printf("machine cores=%u\n", std::thread::hardware_concurrency());
  std::printf("figure viewers=%d fps=%d frame_bytes=%zu window_s=%.2f\n", options.viewers,
              options.fps, options.frameBytes, wall);
  std::printf("figure server_cpu_s=%.3f delivered_bytes=%.0f\n", cpu, bytes);
  std::printf("figure bytes_per_cpu_second=%.0f (%.2f GB/s)\n", perCpuSecond, perCpuSecond / 1e9);
  // 51,200 frames over 256 viewers and 10 s give 20.00, the full rate at 20 fps; a lower figure
  // means that viewers missed frames or received them late.
  std::printf("figure frames_per_viewer_per_second=%.2f (fewest viewer %.0f, most %.0f frames)\n",
              frames / options.viewers / wall, field(result, "min_viewer"),
              field(result, "max_viewer"));
  std::printf("figure latency_p50_ms=%.3f latency_p99_ms=%.3f latency_max_ms=%.3f\n",
              field(result, "p50_ms"), field(result, "p99_ms"), field(result, "max_ms"));
  std::printf("figure rss_per_viewer_kib=%.1f (rss before %ld KiB, peak %ld KiB)\n",
              static_cast<double>(peakRss - rssBefore) / options.viewers, rssBefore,
              peakRss.load());
  std::printf("result ours_bytes_per_cpu_second=%.0f\n", perCpuSecond);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket then returns an error instead of ending the process, which
  // lets the checks on the command writes work.
  signal(SIGPIPE, SIG_IGN);
  Options options;
  bool load = false;
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i past the value, so the loop does not take it for an option.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--viewers")
      options.viewers = std::stoi(value());
    else if (arg == "--fps")
      options.fps = std::stoi(value());
    else if (arg == "--frame-bytes")
      options.frameBytes = std::stoul(value());
    else if (arg == "--warmup")
      options.warmup = std::stod(value());
    else if (arg == "--seconds")
      options.seconds = std::stod(value());
    else if (arg == "--load") {
      load = true;
      port = static_cast<std::uint16_t>(std::stoi(value()));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  // Checked in both roles: the stamp needs 8 bytes, the viewer count is a divisor and must leave
  // framesPerViewer non-empty, and fps divides the publishing interval.
  if (options.frameBytes < 8 || options.viewers < 1 || options.fps < 1) return 2;
  return load ? runLoad(port, options) : runServer(options);
}
