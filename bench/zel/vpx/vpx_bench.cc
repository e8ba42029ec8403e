// Frames per second of the VP8 stage against a bare libvpx loop with the
// same settings (I420 through libyuv, two threads, constant quality at 18,
// CPU use -16, the real-time deadline, the stage's bitrate and 24 frames a
// second), over the same eight changing frames, at 1920x1080 and 1280x720.
// The stage runs full screen on its own loop; the clock moves forward by
// one frame interval after each frame so every render encodes at once.
// Time is also given as the whole process's CPU time (the encoder's threads
// included), which holds better than frames a second on a busy machine.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/dispatch/dispatch.h"
#include "runtime/qel.h"
#include "zel/action/action.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/vpx/encoder/display.h"

namespace {

using common::graphics::Extent;
using common::graphics::Rectangle;

constexpr int kFrames = 8;

// Eight screens of gradients with a few moving blocks; Show picks the one
// the framebuffer holds now.
class Screens final : public zel::Image {
 public:
  Screens(uint32_t w, uint32_t h) : zel::Image(Extent(w, h), w) {
    const uint64_t n = uint64_t(w) * h;
    for (int k = 0; k < kFrames; ++k) {
      m_frames.emplace_back(n);
      std::vector<zel::Pixel>& f = m_frames.back();
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          f[uint64_t(y) * w + x] = ((x * 255 / w) << 16) | ((y * 255 / h) << 8) | ((x + y + 16 * k) & 0xFF);
      for (uint32_t b = 0; b < 6; ++b) {
        const uint32_t bx = (b * 300 + k * 24) % (w - 120), by = (b * 170 + k * 16) % (h - 90);
        for (uint32_t y = by; y < by + 90; ++y)
          for (uint32_t x = bx; x < bx + 120; ++x) f[uint64_t(y) * w + x] = 0x00E0A020u ^ ((x * 7 + y * 3) & 0x3F);
      }
    }
    Show(0);
  }
  void Show(int k) { m_buffer = zel::PixelBuffer(m_frames[size_t(k)].data(), m_frames[size_t(k)].size()); }
  zel::PixelBuffer& AsBuffer() override { return m_buffer; }
  const zel::PixelBuffer& AsBuffer() const override { return m_buffer; }

 private:
  std::vector<std::vector<zel::Pixel>> m_frames;
  zel::PixelBuffer m_buffer;
};

// Below the stage: takes every frame and answers it at once.
class Sink final : public zel::BaseDisplay {
 public:
  zel::IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  zel::IAction& AsAction() override { return m_action; }
  uint64_t bytes = 0;

 private:
  class Surface final : public zel::DisplaySurface {
   public:
    explicit Surface(Sink& owner) : m_owner(owner) {}
    void Attach(INotify&) override {}
    void Detach(INotify&) override {}
    void CursorDefine(zel::CursorId, const zel::cursor::Animation&) override {}
    void CursorSet(zel::CursorId) override {}
    zel::ISizeManager& AsSizeManager() override { return m_owner.m_sizes; }
    void Render(zel::IAction::Id id, const zel::ZEL& p) override {
      if (p.GetType() == zel::ZEL::Type::Video) m_owner.bytes += p.AsVideo().GetBuffer().Length();
      m_owner.m_action.Notify(id, 0);
    }
    int64_t TimeToReady() override { return 0; }
    waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

   private:
    Sink& m_owner;
    waitable::Ready m_ready;
  };
  class Sizes final : public zel::SizeManager {
   public:
    void SurfaceResize(Extent) override {}
  };
  Surface m_surface{*this};
  Sizes m_sizes;
  zel::Action m_action;
};

void BM_Vp8Stage(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  Screens screens(w, h);
  dispatch::QExecutorDispatcher loop;
  loop.SetInit([&] {
    Sink sink;
    zel::vpx::encoder::Display vp8(sink, screens, true);
    zel::ISurface& surface = vp8.AsDisplaySurface().AsSurface();
    const zel::BltRef update(Rectangle(0, 0, w, h), common::graphics::ORIGIN, zel::BufferImage(screens));
    dispatch::DispatcherBase* d = dispatch::DispatcherBase::Get();
    int k = 0;
    zel::IAction::Id id = 0;
    for (auto _ : state) {
      screens.Show(k++ % kFrames);
      surface.Render(id++, update);
      // The tick after it finds nothing new and leaves the next render to
      // encode at once.
      QELTimeAdvanceForTesting(uint64_t(vp8.Surface().Interval()) + 1000);
      d->DispatchOnce();
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["kbytes_per_frame"] = double(sink.bytes) / 1000.0 / double(state.iterations());
  });
  loop.Dispatch();
  QELTimeResetForTesting();
}
BENCHMARK(BM_Vp8Stage)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_BareLibvpx(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  Screens screens(w, h);
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
    return state.SkipWithError("no VP8 defaults");
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_threads = 2;
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 24;
  cfg.rc_end_usage = VPX_CQ;
  cfg.rc_target_bitrate = zel::vpx::encoder::BitrateFor(uint64_t(w) * h);
  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
    return state.SkipWithError("libvpx refused the settings");
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, -16);
  vpx_codec_control(&codec, VP8E_SET_CQ_LEVEL, 18);
  std::vector<uint8_t> i420(uint64_t(w) * h * 3 / 2);
  uint8_t* y = i420.data();
  uint8_t* u = y + uint64_t(w) * h;
  uint8_t* v = u + uint64_t(w) * h / 4;
  uint64_t bytes = 0;
  int64_t pts = 0;
  int k = 0;
  for (auto _ : state) {
    screens.Show(k++ % kFrames);
    libyuv::ARGBToI420(reinterpret_cast<const uint8_t*>(screens.AsBuffer().Data()), int(w * 4), y, int(w), u,
                       int(w / 2), v, int(w / 2), int(w), int(h));
    vpx_image_t image;
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, w, h, 1, i420.data());
    vpx_codec_encode(&codec, &image, pts++, 1, 0, VPX_DL_REALTIME);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&codec, &iter))
      if (p->kind == VPX_CODEC_CX_FRAME_PKT) bytes += p->data.frame.sz;
  }
  vpx_codec_destroy(&codec);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kbytes_per_frame"] = double(bytes) / 1000.0 / double(state.iterations());
}
BENCHMARK(BM_BareLibvpx)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
