// A full 1920 × 1080 frame to a viewer: through the still-image stage (JPEG,
// quality 80) and the display-protocol encoder into a multiplexer on a socket
// pair, against tjCompress2 of the same pixels at the same quality; and raw
// (format 0) through the encoder alone, against a memcpy of the frame. The
// viewer is a thread that reads everything and acknowledges every primitive.
// Each path is timed twice: until Render returns (/0) and until the socket
// has taken the whole frame (/1).
#include <fcntl.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/mux/mux.h"
#include "framework/dispatch/dispatch.h"
#include "framework/stream/fdstream.h"
#include "zel/action/action.h"
#include "zel/codecs/encoder/display.h"
#include "zel/codecs/jpeg/codec.h"
#include "zel/protocol/encode/display.h"
#include "zel/zel/display.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kQuality = 80;

// A desktop-like frame: smooth colour, windows with edges, some fine detail.
class Frame : public zel::Image {
 public:
  Frame() : zel::Image(Extent(kWidth, kHeight), kWidth), m_pixels(size_t(kWidth) * kHeight) {
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint32_t t = (x + y) % 512;
        uint32_t r = x * 255 / kWidth, g = y * 255 / kHeight, b = t < 256 ? t : 511 - t;
        if ((x / 400 + y / 300) % 2) {
          r = 240;
          g = 240;
          b = 240;
          // Lines of "text".
          if (y % 16 < 10 && (x * 7 + y * 3) % 11 < 4) r = g = b = 30;
        }
        m_pixels[size_t(y) * kWidth + x] = 0xFF000000u | r << 16 | g << 8 | b;
      }
    m_buffer = zel::PixelBuffer(m_pixels.data(), m_pixels.size());
  }
  zel::PixelBuffer& AsBuffer() override { return m_buffer; }
  const zel::PixelBuffer& AsBuffer() const override { return m_buffer; }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(m_pixels.data()); }

 private:
  std::vector<zel::Pixel> m_pixels;
  zel::PixelBuffer m_buffer;
};

const Frame& GetFrame() {
  static Frame f;
  return f;
}

// The viewer: reads every byte and answers each primitive on channel 2.
class Viewer {
 public:
  explicit Viewer(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
  ~Viewer() {
    shutdown(m_fd, SHUT_WR);
    m_thread.join();
  }

 private:
  void Ack(uint32_t wireId) {
    uint8_t p[13] = {9, 0, 0, 0, 2};
    memcpy(p + 5, &wireId, 4);
    memset(p + 9, 0, 4);
    for (size_t off = 0; off < sizeof p;) {
      const ssize_t n = send(m_fd, p + off, sizeof p - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  void Run() {
    std::vector<uint8_t> buf(1 << 20);
    // Where we are in the packet stream: the header (length, channel, the
    // first bytes of the message) is kept, the rest skipped.
    uint8_t head[16];
    size_t headHave = 0;
    uint64_t skip = 0;
    for (;;) {
      const ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      for (size_t at = 0; at < size_t(n);) {
        if (skip) {
          const size_t k = size_t(std::min<uint64_t>(skip, uint64_t(n) - at));
          skip -= k;
          at += k;
          continue;
        }
        head[headHave++] = buf[at++];
        if (headHave < 4) continue;
        uint32_t len;
        memcpy(&len, head, 4);
        // The channel and up to five bytes of wire id.
        if (headHave < 4 + std::min<size_t>(len, 6)) continue;
        if (len && head[4] == 1) {
          uint32_t id = 0;
          for (int i = 0; i < 5; ++i) {
            id |= uint32_t(head[5 + i] & 0x7F) << (7 * i);
            if (!(head[5 + i] & 0x80)) break;
          }
          Ack(id);
        }
        skip = uint64_t(len) - (headHave - 4);
        headHave = 0;
      }
    }
  }
  int m_fd;
  std::thread m_thread;
};

struct Info : zel::protocol::encode::IStreamInfo {
  uint64_t Latency() override { return 0; }
};

struct Answers : zel::IAction::INotify {
  uint64_t refused = 0;
  void OnAction(zel::IAction::Id, uint32_t value) override {
    if (value == zel::NOACTION) ++refused;
  }
};

// Runs body inside a loop whose encoder writes to one end of a socket pair
// and whose viewer reads the other.
template <typename Body>
void WithEncoder(benchmark::State& state, Body body) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)) abort();
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  {
    Viewer viewer(fds[1]);
    dispatch::QExecutorDispatcher d;
    d.SetInit([&] {
      stream::posix::fd::Stream s(fds[0]);
      common::mux::Mux mux(s);
      Info info;
      zel::protocol::encode::Display encoder(mux, info);
      Answers answers;
      encoder.AsAction().Attach(answers);
      const std::function<void()> drain = [&] {
        while (mux.GetBufferedOutput()) d.DispatchOnce();
      };
      body(encoder, drain);
      // Everything out is acknowledged before the loop goes.
      while (encoder.GetTable().InUse()) d.DispatchOnce();
      if (answers.refused) state.SkipWithError("a frame was refused");
      encoder.AsAction().Detach();
    });
    d.Dispatch();
    shutdown(fds[0], SHUT_WR);
  }
  close(fds[0]);
  close(fds[1]);
}

void BM_TjCompress2(benchmark::State& state) {
  const Frame& f = GetFrame();
  tjhandle h = tjInitCompress();
  unsigned long capacity = tjBufSize(kWidth, kHeight, TJSAMP_420);
  unsigned char* out = tjAlloc(int(capacity));
  for (auto _ : state) {
    unsigned long size = capacity;
    if (tjCompress2(h, f.Bytes(), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &out, &size, TJSAMP_420, kQuality,
                    TJFLAG_NOREALLOC))
      state.SkipWithError(tjGetErrorStr2(h));
    benchmark::DoNotOptimize(size);
    state.counters["jpeg_bytes"] = double(size);
  }
  tjFree(out);
  tjDestroy(h);
}

// state.range(0) 1: the time runs until the socket took the whole frame;
// 0: until Render returned (the frame framed in the multiplexer and its first
// part written), the socket's drain not timed.
template <typename Render>
void Frames(benchmark::State& state, Render render, const std::function<void()>& drain) {
  const bool drained = state.range(0) != 0;
  zel::IAction::Id id = 0;
  for (auto _ : state) {
    render(id++);
    if (!drained) state.PauseTiming();
    drain();
    if (!drained) state.ResumeTiming();
  }
}

void BM_JpegStageAndEncoder(benchmark::State& state) {
  const zel::BufferImage view(GetFrame());
  const zel::BltRef blt(Rectangle(0, 0, kWidth, kHeight), Point(0, 0), view);
  WithEncoder(state, [&](zel::protocol::encode::Display& encoder, const std::function<void()>& drain) {
    zel::codecs::jpeg::Codec codec(kQuality);
    zel::codecs::encoder::Display stage(encoder, codec);
    Frames(
        state, [&](zel::IAction::Id id) { stage.AsDisplaySurface().AsSurface().Render(id, blt); }, drain);
  });
}

// state.range(0) 1: the caches are refilled with other data between frames
// (untimed), as the drain to the socket does on the encoder's path.
void BM_Memcpy(benchmark::State& state) {
  const Frame& f = GetFrame();
  std::vector<uint8_t> to(size_t(kWidth) * kHeight * 4);
  std::vector<uint8_t> other(size_t(64) << 20);
  for (auto _ : state) {
    memcpy(to.data(), f.Bytes(), to.size());
    benchmark::ClobberMemory();
    if (state.range(0)) {
      state.PauseTiming();
      memset(other.data(), int(state.iterations()), other.size());
      benchmark::ClobberMemory();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(to.size()));
}

void BM_RawEncoder(benchmark::State& state) {
  const zel::BufferImage view(GetFrame());
  const zel::BltRef blt(Rectangle(0, 0, kWidth, kHeight), Point(0, 0), view);
  WithEncoder(state, [&](zel::protocol::encode::Display& encoder, const std::function<void()>& drain) {
    Frames(
        state, [&](zel::IAction::Id id) { encoder.Render(id, blt); }, drain);
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kWidth) * kHeight * 4);
}

BENCHMARK(BM_TjCompress2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JpegStageAndEncoder)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawEncoder)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
