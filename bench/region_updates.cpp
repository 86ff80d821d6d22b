// The updates stream against the MJPEG stream on one synthetic 1920 x 1080 text desk, per viewer
// and for a room of viewers: bytes a viewer receives per second and the server's CPU, for a
// clock redrawn once a second, typing, full-screen motion and a still screen.
//
//   region_updates [--seconds S] [--room N] [--scenario clock|typing|motion|still|room|codecs]
//
// A real CaptureEngine, UpdateBroadcaster and StreamServer run in this process on loopback; the
// capture service is a scripted one of our own that delivers the desk's frames with the damage a
// desktop would report. Each figure is measured with only /stream viewers and then with only
// /updates viewers, in the same run. CPU is this process's user + system time over the window
// (the stream's own encoding runs in both cases: the engine always makes the stream's frames).
// "codecs" prints the size and time of the desk as one JPEG (0.92), lossless WebP and PNG.
#include <png.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webp/encode.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/CaptureEngine.h"
#include "core/capture/PixelBufferJPEGEncoder.h"
#include "core/capture/RegionEncoder.h"
#include "core/capture/UpdateBroadcaster.h"
#include "core/http/StreamServer.h"
#include "tests/support/FakeCaptureService.h"
#include "tests/support/RawSocket.h"

namespace {

using namespace vantorel;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kCellWidth = 10;
constexpr int kCellHeight = 20;

double now() { return CaptureEngine::uptime(); }

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A desk of text: a light page with dark glyphs (each a random 6 x 12 pattern with a grey
// anti-aliasing fringe) in 10 x 20 cells, a title bar and a dark panel. Rows are 4 bytes a pixel.
class Desk {
 public:
  Desk() : pixels_(static_cast<std::size_t>(kWidth) * (kHeight * 2) * 4) {
    std::mt19937 random(7);
    for (auto& glyph : glyphs_) {
      for (auto& bit : glyph) bit = (random() % 3) == 0;
    }
    fill(0, 0, kWidth, kHeight * 2, 0xf4f4f0);
    for (int row = 2; row < (kHeight * 2) / kCellHeight; ++row) {
      const int length = 20 + static_cast<int>(random() % 150);
      for (int column = 1; column < std::min(length, kWidth / kCellWidth - 1); ++column) {
        if (random() % 7 != 0) glyph(column, row, static_cast<int>(random() % glyphs_.size()));
      }
    }
    fill(0, 0, kWidth, 28, 0x2b2b30);  // panel
  }

  void fill(int x, int y, int width, int height, std::uint32_t rgb) {
    for (int row = y; row < y + height; ++row) {
      for (int column = x; column < x + width; ++column) put(column, row, rgb);
    }
  }

  void glyph(int column, int row, int which) {
    const int x0 = column * kCellWidth + 2;
    const int y0 = row * kCellHeight + 4;
    fill(column * kCellWidth, row * kCellHeight, kCellWidth, kCellHeight, 0xf4f4f0);
    for (int y = 0; y < 12; ++y) {
      for (int x = 0; x < 6; ++x) {
        if (!glyphs_[which][y * 6 + x]) continue;
        put(x0 + x, y0 + y, 0x202020);
        if (x + 1 < 6 && !glyphs_[which][y * 6 + x + 1]) put(x0 + x + 1, y0 + y, 0x909090);
      }
    }
  }

  // The 1920 x 1080 view from line `top` of the desk, as a new buffer.
  std::shared_ptr<PixelBuffer> frame(int top = 0) const {
    auto buffer = PixelBuffer::allocate(kWidth, kHeight);
    std::memcpy(buffer->baseAddress(), pixels_.data() + static_cast<std::size_t>(top) * kWidth * 4,
                static_cast<std::size_t>(kWidth) * kHeight * 4);
    return buffer;
  }

 private:
  void put(int x, int y, std::uint32_t rgb) {
    std::uint8_t* p = pixels_.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
    p[0] = static_cast<std::uint8_t>(rgb);
    p[1] = static_cast<std::uint8_t>(rgb >> 8);
    p[2] = static_cast<std::uint8_t>(rgb >> 16);
    p[3] = 0;
  }

  std::vector<std::uint8_t> pixels_;
  std::array<std::array<bool, 72>, 64> glyphs_{};
};

// Viewers on loopback that read and count everything after the response head.
class Viewers {
 public:
  Viewers(std::uint16_t port, const std::string& path, int count) {
    epoll_ = epoll_create1(0);
    for (int i = 0; i < count; ++i) {
      auto socket = std::make_unique<testing::RawSocket>(port);
      socket->send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      socket->readUntil("\r\n\r\n");
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = socket->fd();
      epoll_ctl(epoll_, EPOLL_CTL_ADD, socket->fd(), &event);
      sockets_.push_back(std::move(socket));
    }
    reader_ = std::thread([this] { read(); });
  }
  ~Viewers() {
    stop_ = true;
    reader_.join();
    ::close(epoll_);
  }
  std::int64_t bytes() const { return bytes_.load(); }

 private:
  void read() {
    std::vector<char> chunk(1 << 20);
    epoll_event events[64];
    while (!stop_) {
      const int ready = epoll_wait(epoll_, events, 64, 50);
      for (int i = 0; i < ready; ++i) {
        const ssize_t got = ::recv(events[i].data.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got > 0) bytes_ += got;
      }
    }
  }

  int epoll_ = -1;
  std::vector<std::unique_ptr<testing::RawSocket>> sockets_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> bytes_{0};
};

struct Figures {
  double bytesPerViewerSecond = 0;
  double cpuSeconds = 0;
  double bytesPerCpuSecond = 0;
};

class Bench {
 public:
  Bench() {
    service_->setContent(
        ShareableContent{{CaptureDisplay{1, Rect{0, 0, kWidth, kHeight}, true}}, {}, {}});
    engine_ = CaptureEngine::create(broadcaster_, service_, &CaptureEngine::uptime, updates_);
    server_ = std::make_shared<StreamServer>(
        0, broadcaster_, std::nullopt, nullptr, "", 15.0, 4096, [] { return StatusSnapshot{}; },
        nullptr, StreamServer::JoinAddressProvider{},
        ConnectionLimits{.maxConnectionsPerAddress = 4096}, ListenSocket::Opener{}, updates_);
    port_ = *server_->startAndWait();
    std::promise<void> listed;
    engine_->listSources(std::nullopt, [&](auto sources) {
      VantorelConfig config;
      engine_->start((*sources)[0], config, [&](auto) { listed.set_value(); });
    });
    listed.get_future().wait();
    stream_ = service_->lastStream();
    deliver(desk_.frame(), std::nullopt);
  }

  void deliver(std::shared_ptr<PixelBuffer> buffer, std::optional<std::vector<Rect>> dirty) {
    CaptureSample sample;
    sample.buffer = std::move(buffer);
    CaptureFrameInfo info;
    info.status = CaptureFrameStatus::complete;
    info.scaleFactor = 1.0;
    info.contentRect = Rect{0, 0, kWidth, kHeight};
    info.dirtyRects = std::move(dirty);
    sample.info = info;
    sample.time = now();
    stream_->deliver(std::move(sample));
  }

  // Runs `step(t)` every `interval` for `seconds` while `count` viewers of `path` read.
  Figures measure(const std::string& path, int count, double interval, double seconds,
                  const std::function<void(int)>& step) {
    Viewers viewers(port_, path, count);
    run(interval, 1.5, step);  // the first picture and the first changes: not counted
    const std::int64_t bytesBefore = viewers.bytes();
    const double cpuBefore = cpuSeconds();
    run(interval, seconds, step);
    const double cpu = cpuSeconds() - cpuBefore;
    const auto bytes = static_cast<double>(viewers.bytes() - bytesBefore);
    run(0.1, 1.0, [](int) {});  // let the settle finish before the next measurement
    return Figures{bytes / seconds / count, cpu, cpu > 0 ? bytes / cpu : 0};
  }

  Desk& desk() { return desk_; }

 private:
  void run(double interval, double seconds, const std::function<void(int)>& step) {
    const double start = now();
    for (int i = 0;; ++i) {
      const double at = start + i * interval;
      if (at - start >= seconds) break;
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, at - now())));
      step(tick_++);
    }
  }

  std::shared_ptr<testing::FakeCaptureService> service_ =
      std::make_shared<testing::FakeCaptureService>();
  std::shared_ptr<FrameBroadcaster> broadcaster_ = std::make_shared<FrameBroadcaster>();
  std::shared_ptr<UpdateBroadcaster> updates_ = std::make_shared<UpdateBroadcaster>();
  std::shared_ptr<CaptureEngine> engine_;
  std::shared_ptr<StreamServer> server_;
  std::shared_ptr<testing::FakeCaptureStream> stream_;
  std::uint16_t port_ = 0;
  Desk desk_;
  int tick_ = 0;
};

void report(const char* scenario, int viewers, const Figures& stream, const Figures& updates) {
  std::printf(
      "%-8s viewers %4d  /stream %10.1f B/s per viewer, %.3f CPU-s, %.3g B per CPU-s  |  "
      "/updates %10.1f B/s per viewer, %.3f CPU-s, %.3g B per CPU-s\n",
      scenario, viewers, stream.bytesPerViewerSecond, stream.cpuSeconds, stream.bytesPerCpuSecond,
      updates.bytesPerViewerSecond, updates.cpuSeconds, updates.bytesPerCpuSecond);
  std::fflush(stdout);
}

Bytes pngOf(PixelBuffer& buffer) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, buffer.width(), buffer.height(), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_write_info(png, info);
  png_set_bgr(png);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < buffer.height(); ++y) {
    png_write_row(png, buffer.baseAddress() + static_cast<std::size_t>(y) * buffer.bytesPerRow());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void codecs(Desk& desk) {
  auto buffer = desk.frame();
  auto time = [](const std::function<std::size_t()>& encode) {
    const double start = cpuSeconds();
    std::size_t size = 0;
    for (int i = 0; i < 5; ++i) size = encode();
    return std::make_pair(size, (cpuSeconds() - start) / 5 * 1000);
  };
  auto jpeg = time([&] { return PixelBufferJPEGEncoder::encode(*buffer, 0.92)->size(); });
  auto webp = time([&] {
    return RegionEncoder::encodeLossless(*buffer, PixelRect{0, 0, kWidth, kHeight})->size();
  });
  auto png = time([&] { return pngOf(*buffer).size(); });
  std::printf(
      "codecs   1920x1080 desk: JPEG 0.92 %zu B %.1f ms | lossless WebP (method 0) %zu B "
      "%.1f ms | PNG (zlib 1, sub filter) %zu B %.1f ms\n",
      jpeg.first, jpeg.second, webp.first, webp.second, png.first, png.second);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 6;
  int room = 256;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--seconds") seconds = std::atof(argv[i + 1]);
    if (name == "--room") room = std::atoi(argv[i + 1]);
    if (name == "--scenario") only = argv[i + 1];
  }
  Bench bench;
  auto wanted = [&](const char* name) { return only.empty() || only == name; };

  if (wanted("codecs")) codecs(bench.desk());

  // A 100 x 22 clock in the bottom-right corner, redrawn once a second.
  auto clock = [&](int t) {
    Desk& desk = bench.desk();
    desk.fill(1800, 1050, 100, 22, 0xf4f4f0);
    for (int digit = 0; digit < 8; ++digit) desk.glyph(180 + digit, 52, (t * 7 + digit * 3) % 64);
    bench.deliver(desk.frame(), std::vector<Rect>{{1800, 1040, 100, 22}});
  };
  if (wanted("clock")) {
    report("clock", 1, bench.measure("/stream", 1, 1.0, seconds, clock),
           bench.measure("/updates", 1, 1.0, seconds, clock));
  }

  // Typing: one character cell 10 times a second along a line.
  auto typing = [&](int t) {
    const int column = 2 + t % 180;
    const int row = 30 + (t / 180) % 10;
    bench.desk().glyph(column, row, t % 64);
    bench.deliver(bench.desk().frame(), std::vector<Rect>{{static_cast<double>(column * kCellWidth),
                                                           static_cast<double>(row * kCellHeight),
                                                           kCellWidth, kCellHeight}});
  };
  if (wanted("typing")) {
    report("typing", 1, bench.measure("/stream", 1, 0.1, seconds, typing),
           bench.measure("/updates", 1, 0.1, seconds, typing));
  }

  // Full-screen motion: the page scrolls 4 lines a frame at 20 frames a second.
  auto motion = [&](int t) { bench.deliver(bench.desk().frame((t * 4) % kHeight), std::nullopt); };
  if (wanted("motion")) {
    report("motion", 1, bench.measure("/stream", 1, 0.05, seconds, motion),
           bench.measure("/updates", 1, 0.05, seconds, motion));
  }

  auto still = [](int) {};
  if (wanted("still")) {
    report("still", 1, bench.measure("/stream", 1, 0.1, seconds, still),
           bench.measure("/updates", 1, 0.1, seconds, still));
  }

  if (wanted("room")) {
    report("motion", room, bench.measure("/stream", room, 0.05, seconds, motion),
           bench.measure("/updates", room, 0.05, seconds, motion));
  }
  return 0;
}
