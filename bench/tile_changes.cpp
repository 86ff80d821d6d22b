// The cost of finding changed tiles in a 1920x1080 frame (TileChanges::changed over the whole
// frame), for a picture that did not change (every tile read to the end), one that changed in
// one small spot (a terminal line), and one that changed everywhere (each tile stops at its
// first row). Compare with the JPEG encode of the same frame (jpeg_encode).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/capture/TileChanges.h"

namespace {

using namespace vantorel;

constexpr int kWidth = 1920, kHeight = 1080;

void compare(benchmark::State& state, int changedRows) {
  std::vector<std::uint8_t> previous(static_cast<std::size_t>(kWidth) * kHeight * 4, 0x30);
  std::vector<std::uint8_t> current = previous;
  for (int y = 0; y < changedRows; ++y) {
    for (int x = 0; x < (changedRows >= kHeight ? kWidth : 300); ++x) {
      current[(static_cast<std::size_t>(y) * kWidth + x) * 4] = 0x90;
    }
  }
  const std::vector<Rect> all{{0, 0, kWidth, kHeight}};
  for (auto _ : state) {
    auto changed = TileChanges::changed({current.data(), kWidth * 4}, {previous.data(), kWidth * 4},
                                        kWidth, kHeight, all);
    benchmark::DoNotOptimize(changed);
  }
}

void BM_TileChangesStill(benchmark::State& state) { compare(state, 0); }
void BM_TileChangesOneLine(benchmark::State& state) { compare(state, 14); }
void BM_TileChangesEverywhere(benchmark::State& state) { compare(state, kHeight); }

BENCHMARK(BM_TileChangesStill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileChangesOneLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileChangesEverywhere)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
