// Keeping the settled screens for a whole talk: what a kept screen costs beside encoding it, and
// the memory a two-hour talk holds with the caps in force.
//
// A 1920 x 1080 desktop-like picture (panel, a window of text-like lines, a photo-like corner) is
// encoded as the crisp frame is (full size, quality 0.92). Then:
//   BM_EncodeCrisp      the encode the engine does anyway at every settle;
//   BM_KeepScreen       ScreenHistory::keep of such a JPEG (header read, list upkeep, caps);
//   a summary           400 distinct screens kept one after another (a two-hour talk with a
//                       settle every 18 s): screens and bytes held, and the process's resident
//                       memory before and after.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/capture/PixelBufferJPEGEncoder.h"
#include "core/lookback/ScreenHistory.h"

namespace {

using vantorel::Bytes;
using vantorel::Frame;
using vantorel::PixelBuffer;
using vantorel::ScreenHistory;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::shared_ptr<PixelBuffer> makeDesk(int variant) {
  auto buffer = PixelBuffer::allocate(kWidth, kHeight);
  std::uint32_t state = 0x9e3779b9u + static_cast<std::uint32_t>(variant);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = buffer->baseAddress() + static_cast<std::size_t>(y) * buffer->bytesPerRow();
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = row + x * 4;
      std::uint8_t shade = 245;
      if (y < 32) {
        shade = 40;
      } else if (x > 1400 && y > 600) {  // a photo-like corner
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        shade = static_cast<std::uint8_t>((x + y + variant * 7) / 8 + (state & 31));
      } else if ((y - 80) % 24 < 14 && (x / 9 + y / 24 + variant) % 7 != 0 && x % 9 < 7) {
        shade = 30;  // text-like lines
      }
      p[0] = p[1] = p[2] = shade;
      p[3] = 255;
    }
  }
  return buffer;
}

Frame crispOf(int variant) {
  auto buffer = makeDesk(variant);
  auto jpeg = vantorel::PixelBufferJPEGEncoder::encode(*buffer, 0.92);
  return std::make_shared<const Bytes>(std::move(*jpeg));
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_EncodeCrisp(benchmark::State& state) {
  auto buffer = makeDesk(0);
  for (auto _ : state) {
    auto jpeg = vantorel::PixelBufferJPEGEncoder::encode(*buffer, 0.92);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_EncodeCrisp)->Unit(benchmark::kMillisecond);

void BM_KeepScreen(benchmark::State& state) {
  ScreenHistory history;
  const Frame jpeg = crispOf(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(history.keep(jpeg, 1.0, std::chrono::system_clock::now()));
  }
}
BENCHMARK(BM_KeepScreen)->Unit(benchmark::kMicrosecond);

void talk() {
  ScreenHistory history;
  const long before = residentKiB();
  std::int64_t made = 0;
  for (int i = 0; i < 400; ++i) {
    Frame jpeg = crispOf(i);
    made += static_cast<std::int64_t>(jpeg->size());
    history.keep(std::move(jpeg), 1.0, std::chrono::system_clock::now());
  }
  std::printf(
      "\ntalk: 400 screens of %dx%d made (%.1f MiB of JPEG); kept %zu screens, %.1f MiB; "
      "resident %ld MiB before, %ld MiB after\n",
      kWidth, kHeight, made / 1048576.0, history.screens().size(), history.bytes() / 1048576.0,
      before / 1024, residentKiB() / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  talk();
  return 0;
}
