// A viewer's pipeline (router, repair, VP8 through libvpx, port multiplexer,
// JPEG, in the sets of stages the flags choose) between a producer and a
// stage below that answers at once, later or not at all, driven by
// arbitrary sequences of renders (a few rectangles again and again, so that
// one becomes the video area), answers, readiness, screen size changes and
// passes of the loop on a moving clock. Every id rendered must be answered
// exactly once, and once the stage below answers everything, none may be left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/dispatch/dispatch.h"
#include "fuzz/zel/fuzzkit.h"
#include "runtime/qel.h"
#include "zel/pipeline/pipeline.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using fuzzkit::Fake;
using fuzzkit::Input;
using fuzzkit::Producer;
using fuzzkit::Value;
using namespace zelutils::server;

constexpr uint64_t kMostPixels = 201 * 141;

// A framebuffer that changes its size as the capture's does: a new
// allocation of exactly the new size, so a stage reading past it is caught.
class Screen final : public zel::Image {
 public:
  Screen() : zel::Image(Extent(), 0) { Resize(192, 128); }
  void Resize(uint32_t w, uint32_t h) {
    static const std::vector<zel::Pixel> pattern = [] {
      std::vector<zel::Pixel> v(kMostPixels);
      for (uint64_t i = 0; i < kMostPixels; ++i) v[i] = zel::Pixel(i * 2654435761u);
      return v;
    }();
    const uint64_t n = uint64_t(w) * h;
    if (n > kMostPixels) abort();
    m_pixels.reset(new zel::Pixel[n]);
    memcpy(m_pixels.get(), pattern.data(), n * sizeof(zel::Pixel));
    m_buffer = zel::PixelBuffer(m_pixels.get(), n);
    SetExtent(Extent(w, h), w);
  }
  zel::PixelBuffer& AsBuffer() override { return m_buffer; }
  const zel::PixelBuffer& AsBuffer() const override { return m_buffer; }

 private:
  std::unique_ptr<zel::Pixel[]> m_pixels;
  zel::PixelBuffer m_buffer;
};

const uint32_t kFlags[] = {
    PIPELINE_DEFAULT,
    PIPELINE_DEFAULT | PIPELINE_FRAMERATE,
    PIPELINE_REPAIR | PIPELINE_VPX | PIPELINE_MUX | PIPELINE_CODECS,
    PIPELINE_RCA | PIPELINE_VPX,
    PIPELINE_RCA | PIPELINE_REPAIR,
    PIPELINE_VPX,
};

const Rectangle kAreas[] = {
    Rectangle(0, 0, 120, 110),   Rectangle(40, 10, 130, 112), Rectangle(0, 0, 192, 128), Rectangle(50, 50, 10, 10),
    Rectangle(150, 100, 60, 60), Rectangle(101, 0, 101, 101), Rectangle(0, 0, 1, 1),     Rectangle(-5, -5, 120, 120),
};

void Pass(uint64_t ms) {
  QELTimeAdvanceForTesting(ms * 1000000);
  dispatch::Dispatch(
      waitable::READY, [] {}, true);
  dispatch::DispatcherBase::Get()->DispatchOnce();
}

void Run(Input& in) {
  Screen screen;
  Fake below;
  Pipeline pipeline(below, kFlags[in.U8() % (sizeof kFlags / sizeof kFlags[0])]);
  pipeline.Init(screen);
  Producer top;
  pipeline.AsAction().Attach(top);
  pipeline.AsDisplaySurface().AsSizeManager().Attach(top);
  zel::ISurface& surface = pipeline.AsDisplaySurface().AsSurface();

  for (int steps = 0; in.More() && steps < 256; ++steps) {
    const uint8_t op = in.U8();
    switch (op % 9) {
      case 0:
      case 1: {
        const Rectangle& r = kAreas[in.U8() % (sizeof kAreas / sizeof kAreas[0])];
        surface.Render(top.Next(), zel::BltRef(r, Point(), zel::BufferImage(screen)));
        break;
      }
      case 2: {
        const Rectangle r(int8_t(in.U8()) * 2, int8_t(in.U8()) * 2, in.U8(), in.U8());
        surface.Render(top.Next(), zel::BltRef(r, Point(), zel::BufferImage(screen)));
        break;
      }
      case 3:
        below.Answer(in.U16(), Value(in));
        break;
      case 4:
        below.SetReady(!(in.U8() & 1));
        break;
      case 5:
        below.m_answerInside = in.U8() & 1;
        below.m_value = Value(in);
        break;
      case 6: {
        // The capture's screen changes, then it says so.
        screen.Resize(2 + in.U8() % 200, 2 + in.U8() % 140);
        pipeline.AsDisplaySurface().AsSizeManager().SurfaceResize(screen.GetExtent());
        break;
      }
      case 7:
        Pass(uint64_t(in.U8()) * 2);
        break;
      case 8:
        below.Request(Extent(in.U8(), in.U8()));
        break;
    }
  }

  // The viewer catches up: everything it is sent is delivered.
  below.SetReady(true);
  below.m_answerInside = true;
  below.m_value = 0;
  for (int round = 0; round < 200 && top.Outstanding(); ++round) {
    below.AnswerAll(0);
    Pass(50);
  }
  if (top.Outstanding()) abort();
  pipeline.AsDisplaySurface().AsSizeManager().Detach();
  pipeline.AsAction().Detach();
  pipeline.Terminate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzzkit::RunInLoop(data, size, Run); }
