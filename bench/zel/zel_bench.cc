// One Blt primitive and its acknowledgement: straight into a downstream that
// answers inside Render (the baseline), through a chain of ten pass-through
// stages, and through the fan-out display with four such downstreams, in the
// same run. The allocs counter is heap allocations per primitive.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/zel/support/leaf.h"
#include "tests/zel/support/passthrough.h"
#include "zel/action/action.h"
#include "zel/broadcast/display.h"
#include "zel/decorator/decorator.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/display.h"

namespace {
// Relaxed order is enough because the count is only added to and read, and orders no other memory.
// Run reads it before and after its loop, so the difference also covers what the stages and sinks
// allocate.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole benchmark binary. malloc may answer a zero-byte
// request with null, which would look like exhaustion here, so one byte is asked for instead.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must release with free, as the memory came from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;

// Answers every primitive inside Render, always ready.
class Sink : public kit::LeafDisplay {
 public:
  void Render(zel::IAction::Id id, const zel::ZEL& primitive) override {
    benchmark::DoNotOptimize(primitive.GetDestination());
    // The value 1 is what Run's final check counts.
    m_action.Notify(id, 1);
  }
};

class Top : public zel::IAction::INotify {
 public:
  void OnAction(zel::IAction::Id, uint32_t value) override { sum += value; }
  uint64_t sum = 0;
};

struct Frame {
  // Declared before image, which is built over this storage and so needs it to exist first.
  std::vector<zel::Pixel> pixels = std::vector<zel::Pixel>(64 * 64);
  zel::BufferImage image{Extent(64, 64), 64, zel::PixelBuffer(pixels.data(), pixels.size())};
};

void Run(benchmark::State& state, zel::IDisplay& display, Top& top) {
  Frame frame;
  display.AsAction().Attach(top);
  zel::ISurface& surface = display.AsDisplaySurface().AsSurface();
  // Taken after the set-up, so building the frame and the stages is not counted.
  const uint64_t before = g_allocations.load();
  zel::IAction::Id id = 0;
  for (auto _ : state) {
    surface.Render(id++, zel::BltRef(Rectangle(8, 8, 16, 16), Point(), frame.image));
  }
  state.counters["allocs"] =
      benchmark::Counter(double(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
  display.AsAction().Detach();
  // One answer of 1 per primitive must reach the top: 1000 iterations must sum to 1000.
  if (top.sum != uint64_t(state.iterations())) state.SkipWithError("answers lost");
}

void BM_Direct(benchmark::State& state) {
  Sink sink;
  Top top;
  Run(state, sink, top);
}

void BM_TenPassThroughStages(benchmark::State& state) {
  Sink sink;
  std::vector<std::unique_ptr<kit::PassThrough>> chain;
  zel::IDisplay* below = &sink;
  for (int i = 0; i < 10; ++i) {
    chain.emplace_back(new kit::PassThrough(*below));
    // Each new stage wraps the one before, so below ends as the outermost.
    below = chain.back().get();
  }
  Top top;
  Run(state, *below, top);
}

void BM_FanOutToFour(benchmark::State& state) {
  Sink sinks[4];
  Frame frame;
  zel::broadcast::Display fanOut(zel::FanOutMode::First, &frame.image);
  for (Sink& s : sinks) fanOut.Add(s);
  Top top;
  // Run's check holds only if the four sinks' answers arrive as one.
  Run(state, fanOut, top);
  for (Sink& s : sinks) fanOut.Remove(s);
}

BENCHMARK(BM_Direct);
BENCHMARK(BM_TenPassThroughStages);
BENCHMARK(BM_FanOutToFour);

}  // namespace

BENCHMARK_MAIN();
