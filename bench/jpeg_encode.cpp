// The JPEG encoder on a screen-sized frame, against the same work done with direct calls.
//
// A deterministic 3024 x 1964 BGRX image that looks like a desktop (flat areas, title bars, lines
// of text-like glyphs, a photo-like region) is encoded as the capture engine does it:
//   crisp:  full size, quality 0.92;
//   motion: scale 0.5 (box filter), quality 0.7.
// Each is measured through PixelBufferJPEGEncoder::encode and through direct libjpeg-turbo (and
// libyuv for the scale) calls with no wrapper, in the same run; a summary prints the ratios.
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/capture/PixelBufferJPEGEncoder.h"

namespace {

using vantorel::PixelBuffer;

constexpr int kWidth = 3024;
constexpr int kHeight = 1964;
constexpr double kCrispQuality = 0.92;
constexpr double kMotionQuality = 0.7;
constexpr double kMotionScale = 0.5;

// A small deterministic generator, so every run encodes the same picture.
struct Random {
  std::uint32_t state = 0x12345678;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

void fill(std::uint8_t* p, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  p[0] = b;
  p[1] = g;
  p[2] = r;
  p[3] = 255;
}

std::shared_ptr<PixelBuffer> makeScreenImage() {
  auto buffer = PixelBuffer::allocate(kWidth, kHeight);
  Random random;
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = buffer->baseAddress() + static_cast<std::size_t>(y) * buffer->bytesPerRow();
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = row + x * 4;
      if (y < 48) {  // the top panel
        fill(p, 40, 36, 34);
      } else if (x >= 120 && x < 1800 && y >= 120 && y < 1800) {  // a document window
        if (y < 180) {
          fill(p, 230, 226, 222);  // its title bar
        } else {
          // Lines of text-like glyphs: 22-pixel lines, glyphs 10 pixels wide with gaps.
          const int line = (y - 200) / 30;
          const int inLine = (y - 200) % 30;
          const int glyph = (x - 160) / 12;
          const bool inText = y >= 200 && inLine < 22 && x >= 160 && x < 1760 &&
                              (line * 7 + glyph * 13) % 17 != 0;  // word gaps
          // Each glyph is a few strokes picked from its hash: two bars, three crossbars.
          bool ink = false;
          if (inText && (x - 160) % 12 < 10) {
            const std::uint32_t h =
                static_cast<std::uint32_t>(line * 131 + glyph * 31) * 2654435761u >> 20;
            const int cx = (x - 160) % 12;
            const int cy = inLine - 3;
            ink = ((h & 1) && cx < 2) || ((h & 2) && cx >= 7 && cx < 9) ||
                  ((h & 4) && cy >= 0 && cy < 2) || ((h & 8) && cy >= 7 && cy < 9) ||
                  ((h & 16) && cy >= 14 && cy < 16) || ((h & 32) && cx == (cy >> 1));
            ink = ink && cy >= 0 && cy < 16;
          }
          if (ink) {
            fill(p, 30, 30, 30);
          } else {
            fill(p, 255, 255, 255);
          }
        }
      } else if (x >= 1900 && x < 2900 && y >= 300 && y < 1300) {  // a photo
        const double fx = (x - 1900) / 1000.0;
        const double fy = (y - 300) / 1000.0;
        const int noise = static_cast<int>(random.next() % 9) - 4;
        auto channel = [&](double v) {
          const int c = static_cast<int>(v * 255) + noise;
          return static_cast<std::uint8_t>(c < 0 ? 0 : (c > 255 ? 255 : c));
        };
        fill(p, channel(0.5 + 0.4 * std::sin(fx * 9 + fy * 3)),
             channel(0.45 + 0.35 * std::cos(fx * 5 - fy * 7)), channel(0.3 + 0.6 * fy * fx));
      } else {  // the desktop background: a gentle gradient
        fill(p, static_cast<std::uint8_t>(120 + y / 30), static_cast<std::uint8_t>(80 + x / 60),
             60);
      }
    }
  }
  return buffer;
}

PixelBuffer& screen() {
  static std::shared_ptr<PixelBuffer> image = makeScreenImage();
  return *image;
}

void ours(benchmark::State& state, double quality, double scale) {
  PixelBuffer& buffer = screen();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = vantorel::PixelBufferJPEGEncoder::encode(buffer, quality, std::nullopt, scale);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().description().c_str());
      return;
    }
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg->data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

// The same work with the libraries called directly: one compressor made once, the scaled bitmap
// allocated once, the library's own output buffer.
void direct(benchmark::State& state, double quality, double scale) {
  PixelBuffer& buffer = screen();
  tjhandle compressor = tjInitCompress();
  const int jpegQuality = static_cast<int>(std::lround(quality * 100));
  const int width = scale < 1 ? static_cast<int>(std::lround(kWidth * scale)) : kWidth;
  const int height = scale < 1 ? static_cast<int>(std::lround(kHeight * scale)) : kHeight;
  std::unique_ptr<std::uint8_t[]> scaled(scale < 1 ? new std::uint8_t[width * height * 4]
                                                   : nullptr);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::uint8_t* pixels = buffer.baseAddress();
    int pitch = static_cast<int>(buffer.bytesPerRow());
    if (scaled) {
      libyuv::ARGBScale(pixels, pitch, kWidth, kHeight, scaled.get(), width * 4, width, height,
                        libyuv::kFilterBox);
      pixels = scaled.get();
      pitch = width * 4;
    }
    unsigned char* output = nullptr;
    unsigned long size = 0;
    if (tjCompress2(compressor, pixels, width, pitch, height, TJPF_BGRX, &output, &size, TJSAMP_420,
                    jpegQuality, 0) != 0) {
      state.SkipWithError(tjGetErrorStr2(compressor));
      tjFree(output);
      break;
    }
    bytes = size;
    benchmark::DoNotOptimize(output);
    tjFree(output);
  }
  tjDestroy(compressor);
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

// The fastest repetition: on a shared machine other work only ever adds time, so the minimum is
// the steadiest estimate of the encoder's own cost.
double fastest(const std::vector<double>& times) {
  return times.empty() ? 0 : *std::min_element(times.begin(), times.end());
}

BENCHMARK_CAPTURE(ours, crisp, kCrispQuality, 1.0)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(direct, crisp, kCrispQuality, 1.0)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(ours, motion, kMotionQuality, kMotionScale)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(direct, motion, kMotionQuality, kMotionScale)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

// Prints the usual table and remembers each benchmark's CPU time per iteration (of the fastest
// repetition when repetitions are asked for).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
      if (run.run_type == Run::RT_Aggregate || !cpuMs.count(name)) {
        cpuMs[name] = run.GetAdjustedCPUTime();  // in the benchmark's unit, milliseconds
      }
    }
  }
  std::map<std::string, double> cpuMs;
};

double ratio(const std::map<std::string, double>& t, const std::string& a, const std::string& b) {
  return t.count(a) && t.count(b) && t.at(b) > 0 ? t.at(a) / t.at(b) : NAN;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("jpeg_encode: %dx%d screen-like BGRX image, %u cores, one thread per encode\n",
              kWidth, kHeight, std::thread::hardware_concurrency());
  screen();  // build the image before timing
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.cpuMs;
  std::printf("\nsummary (CPU ms per frame):\n");
  for (const auto& [name, ms] : t) std::printf("  %-14s %8.2f\n", name.c_str(), ms);
  std::printf("ours / direct, crisp:   %.3f (goal <= 1.05)\n",
              ratio(t, "ours/crisp", "direct/crisp"));
  std::printf("ours / direct, motion:  %.3f (goal <= 1.05)\n",
              ratio(t, "ours/motion", "direct/motion"));
  std::printf("motion / crisp, ours:   %.3f (goal <= 0.35)\n",
              ratio(t, "ours/motion", "ours/crisp"));
  std::printf("motion / crisp, direct: %.3f\n", ratio(t, "direct/motion", "direct/crisp"));
  benchmark::Shutdown();
  return 0;
}
