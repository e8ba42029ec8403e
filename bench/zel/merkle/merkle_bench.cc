// A full leaf pass of the tile-hash tree over a 1920 × 1080 frame (with the
// vector units where there are any, and with general-purpose registers only)
// against memcmp of the frame with an equal copy (the baseline: the least
// work that reads every pixel), a naive pass that hashes one tile at a time byte after
// byte (what the interleaved pass replaces), and the comparison of two trees
// that differ in one tile, in the same run.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/zel/support/frame.h"
#include "zel/merkle/tree.h"

namespace {

using common::graphics::Rectangle;
using zel::merkle::Tree;

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr int64_t kBytes = int64_t(kWidth) * kHeight * 4;

kit::Frame& Frame() {
  static kit::Frame frame(kWidth, kHeight);
  return frame;
}

void BM_MemcmpOfTheFrame(benchmark::State& state) {
  const kit::Frame& frame = Frame();
  std::vector<zel::Pixel> copy(frame.AsBuffer().Data(), frame.AsBuffer().Data() + frame.AsBuffer().Length());
  for (auto _ : state) {
    int r = memcmp(frame.AsBuffer().Data(), copy.data(), size_t(kBytes));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_MemcmpOfTheFrame)->Unit(benchmark::kMicrosecond);

void BM_LeafPass(benchmark::State& state) {
  Tree tree(Frame(), false);
  for (auto _ : state) {
    tree.Update(Rectangle(0, 0, kWidth, kHeight));
    benchmark::DoNotOptimize(tree.Top());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_LeafPass)->Unit(benchmark::kMicrosecond);

void BM_LeafPassScalar(benchmark::State& state) {
  Tree::SetScalarOnly(true);
  BM_LeafPass(state);
  Tree::SetScalarOnly(false);
}
BENCHMARK(BM_LeafPassScalar)->Unit(benchmark::kMicrosecond);

void BM_NaiveLeafPass(benchmark::State& state) {
  const kit::Frame& frame = Frame();
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(frame.AsBuffer().Data());
  std::vector<uint32_t> leaves(uint64_t(kWidth / 8) * ((kHeight + 7) / 8));
  for (auto _ : state) {
    for (uint32_t r = 0; r < (kHeight + 7) / 8; ++r)
      for (uint32_t c = 0; c < kWidth / 8; ++c) {
        uint32_t h = zel::merkle::FNV_OFFSET_BASIS;
        for (uint32_t y = r * 8; y < r * 8 + 8 && y < kHeight; ++y)
          h = zel::merkle::Fnv1a(pixels + (uint64_t(y) * kWidth + c * 8) * 4, 32, h);
        leaves[uint64_t(r) * (kWidth / 8) + c] = h;
      }
    benchmark::DoNotOptimize(leaves.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}
BENCHMARK(BM_NaiveLeafPass)->Unit(benchmark::kMicrosecond);

void BM_DiffOfOneTile(benchmark::State& state) {
  kit::Frame frame(kWidth, kHeight);
  const Tree before(frame, true);
  Tree after(frame, true);
  frame.At(1000, 500) = 0;
  after.Update(Rectangle(1000, 500, 1, 1));
  for (auto _ : state) benchmark::DoNotOptimize(after.Diff(before));
}
BENCHMARK(BM_DiffOfOneTile)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
