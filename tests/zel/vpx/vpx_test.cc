// The VP8 stage over a fake downstream on the test clock: frame numbers, key
// frames and down ids, even sizes and the raw pieces around them, the frame
// interval after drops and delivered frames, the quiet frame, bitrates by
// area through a codec stand-in, frames that libvpx's decoder turns back
// into the screen, and a framebuffer that shrinks under a pending area.
#include <stdlib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/exception/exception.h"
#include "tests/kit/display.h"
#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/vpx/encoder/display.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::FakeDisplay;
using namespace zel::vpx::encoder;

// Records what the stage asks of its encoder and makes one packet per frame,
// a key frame when asked or first.
class FakeCodec final : public ICodec {
 public:
  struct Encoded {
    uint32_t width, height;
    int64_t pts;
    bool forceKey;
    Deadline deadline;
    uint8_t firstY, lastY;
  };
  // The stage owns the codec through a unique_ptr, so a test could not reach it after handing it
  // over. This state is shared instead: the rig keeps its own pointer, reads the records and flips
  // the fail flags while the stage runs.
  struct State {
    std::vector<Config> inits, configs;
    std::vector<Encoded> encodes;
    // A failed Init still records its config, but a failed Encode returns before recording, so a
    // refused frame adds nothing to encodes and leaves no packet pending.
    bool failInit = false, failEncode = false;
    bool pending = false;
    uint8_t bytes[4] = {1, 2, 3, 4};
  };
  explicit FakeCodec(std::shared_ptr<State> s) : m_s(std::move(s)) {}
  bool DefaultConfig(Config& cfg) override {
    cfg = Config();
    cfg.targetBitrate = 256;
    return true;
  }
  bool Init(const Config& cfg) override {
    m_s->inits.push_back(cfg);
    return !m_s->failInit;
  }
  bool SetCpuUsed(int) override { return true; }
  bool SetCqLevel(int) override { return true; }
  bool SetConfig(const Config& cfg) override {
    m_s->configs.push_back(cfg);
    return true;
  }
  // Keeps only the first and last luma bytes, not the buffer. The last one is at w * h - 1, for
  // example 4095 for 64 x 64, so w and h must not be zero.
  Result Encode(uint8_t* i420, uint32_t w, uint32_t h, int64_t pts, bool forceKey, Deadline d) override {
    if (m_s->failEncode) return Result::EncodeFailed;
    m_s->encodes.push_back({w, h, pts, forceKey, d, i420[0], i420[uint64_t(w) * h - 1]});
    m_s->pending = true;
    return Result::Ok;
  }
  // Hands out one packet for each successful Encode and then returns false, which ends a caller's
  // loop over packets. The data points into the shared state, not into the codec.
  bool NextPacket(Packet& p) override {
    if (!m_s->pending) return false;
    m_s->pending = false;
    p.data = m_s->bytes;
    p.size = sizeof m_s->bytes;
    // Encode has already appended its record, so a size of 1 means this is the first frame, which
    // is a key frame even when nobody forced it.
    p.key = m_s->encodes.size() == 1 || m_s->encodes.back().forceKey;
    return true;
  }
  void Destroy() override {}
  const char* Name() const override { return "fake"; }

 private:
  std::shared_ptr<State> m_s;
};

// A framebuffer that can change its size the way the capture's does.
class Screen final : public zel::Image {
 public:
  Screen(uint32_t w, uint32_t h) : zel::Image(Extent(w, h), w) { Resize(w, h); }
  // Replaces the pixel array, so pointers taken earlier from At or AsBuffer dangle afterwards. The
  // new array holds exactly w * h pixels, and buffer, extent and stride must change with it, since
  // the stage reads the image through them.
  void Resize(uint32_t w, uint32_t h) {
    m_pixels = std::make_unique<zel::Pixel[]>(uint64_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) m_pixels[uint64_t(y) * w + x] = kit::PatternPixel(x, y);
    m_buffer = zel::PixelBuffer(m_pixels.get(), uint64_t(w) * h);
    SetExtent(Extent(w, h), w);
  }
  zel::PixelBuffer& AsBuffer() override { return m_buffer; }
  const zel::PixelBuffer& AsBuffer() const override { return m_buffer; }
  // Uses the width as the stride, which holds because Resize sets both to w. There is no bounds
  // check.
  zel::Pixel* At(uint32_t x, uint32_t y) { return &m_pixels[uint64_t(y) * GetExtent().width + x]; }

 private:
  std::unique_ptr<zel::Pixel[]> m_pixels;
  zel::PixelBuffer m_buffer;
};

// Member order matters: vp8 is built from codec, screen and downstream, so they come before it. up
// attaches to vp8 and detaches when it goes, so it comes after vp8 and is destroyed first.
struct Rig {
  // With fake set the codec is the stand-in, else libvpx.
  Rig(uint32_t w, uint32_t h, bool fullscreen, bool fake = true)
      : screen(w, h),
        vp8(downstream, screen, fullscreen, fake ? std::make_unique<FakeCodec>(codec) : nullptr),
        up(vp8) {}
  std::shared_ptr<FakeCodec::State> codec = std::make_shared<FakeCodec::State>();
  Screen screen;
  FakeDisplay downstream;
  zel::vpx::encoder::Display vp8;
  kit::Upstream up;
  kit::TestClock clock;

  DisplaySurface& Surface() { return vp8.Surface(); }
  // The source point stays at the origin wherever r lies. The decoding test expects the frame to
  // show the screen's pixels at r itself, so r alone selects the area.
  void Render(zel::IAction::Id id, const Rectangle& r) {
    up.Render(id, zel::BltRef(r, common::graphics::ORIGIN, zel::BufferImage(screen)));
  }
  // One tick of the frame timer.
  void Tick() {
    // Reads the interval anew each time, because answers from below change it. The extra 1000
    // keeps the truncation of the float to an integer from leaving the clock just short of the
    // timer.
    clock.Advance(uint64_t(Surface().Interval()) + 1000);
    kit::Pass(0);
  }
  // Counts from the start of the test, since nothing clears the calls, so index 2 is the third
  // frame sent. The records are copies, because Renders() returns a temporary vector that is gone
  // after the loop.
  std::vector<kit::DisplayCall> Videos() const {
    std::vector<kit::DisplayCall> v;
    for (const kit::DisplayCall& c : downstream.Renders())
      if (c.type == zel::ZEL::Type::Video) v.push_back(c);
    return v;
  }
  std::vector<kit::DisplayCall> Pieces() const {
    std::vector<kit::DisplayCall> v;
    for (const kit::DisplayCall& c : downstream.Renders())
      if (c.type == zel::ZEL::Type::Blt) v.push_back(c);
    return v;
  }
};

TEST(Vp8, FramesCarryTheirNumbersKeyFrameReferencesAndDownIds) {
  kit::RunInLoop([] {
    Rig rig(640, 480, true, false);
    rig.downstream.SetAnswer(FakeDisplay::Answer::Later);
    rig.Render(7, Rectangle(0, 0, 640, 480));
    std::vector<kit::DisplayCall> videos = rig.Videos();
    ASSERT_EQ(1u, videos.size());
    EXPECT_EQ(0u, videos[0].frameNumber);
    EXPECT_EQ(zel::VideoRef::KEY_FRAME, videos[0].keyFrame);
    // The low bits count frames from 1, one ahead of the frame number. The top bit marks a frame
    // whose answer is not used for timing, as with the first one here; the second frame below has
    // plain id 2.
    EXPECT_EQ(0x80000001u, videos[0].id);
    EXPECT_EQ(Rectangle(0, 0, 640, 480), videos[0].dst);
    EXPECT_FALSE(rig.up.Answered(7)) << "answered with its frame";
    // The value 33 has to travel up unchanged: the answer for down id 0x80000001 becomes the
    // answer for id 7.
    rig.downstream.Reply(0x80000001u, 33);
    EXPECT_EQ(33u, rig.up.AnswerOf(7));

    // Within the interval: answered at once, encoded at the next tick.
    rig.Render(8, Rectangle(10, 10, 20, 20));
    EXPECT_EQ(0u, rig.up.AnswerOf(8));
    EXPECT_EQ(1u, rig.Videos().size());
    rig.Tick();
    videos = rig.Videos();
    ASSERT_EQ(2u, videos.size());
    EXPECT_EQ(1u, videos[1].frameNumber);
    // A delta frame names the key frame it builds on, here frame 0.
    EXPECT_EQ(0u, videos[1].keyFrame);
    EXPECT_EQ(2u, videos[1].id);
    rig.downstream.ReplyAll(0);
    rig.up.Detach();
  });
}

TEST(Vp8, OddSidesAreMadeEvenAndWhatTheFrameLeavesOutGoesRaw) {
  struct Case {
    const char* name;
    uint32_t fbWidth, fbHeight;
    bool fullscreen;
    Rectangle render;
    Rectangle frame;
    std::vector<Rectangle> pieces;
  };
  // A side of 101 grows to 102 where there is room; at the right edge, 1819 + 101 = 1920 leaves
  // none, so the left edge moves to 1818 instead. A full width of 1367 cannot grow, so the frame
  // takes 1366 and column 1366 goes raw. With 1367 x 769 the bottom row is the full 1367 wide and
  // the right column stops at 768, so the corner pixel is sent once. In the last case 16400 -
  // 16382 = 18 columns remain.
  const Case cases[] = {
      {"101 x 101 at the origin", 1920, 1080, false, Rectangle(0, 0, 101, 101), Rectangle(0, 0, 102, 102), {}},
      {"101 wide at the right edge", 1920, 1080, false, Rectangle(1819, 0, 101, 100), Rectangle(1818, 0, 102, 100), {}},
      {"1366 wide full screen", 1366, 768, true, Rectangle(5, 5, 5, 5), Rectangle(0, 0, 1366, 768), {}},
      {"1367 wide full screen",
       1367,
       768,
       true,
       Rectangle(0, 0, 9, 9),
       Rectangle(0, 0, 1366, 768),
       {Rectangle(1366, 0, 1, 768)}},
      {"1367 x 769 full screen",
       1367,
       769,
       true,
       Rectangle(0, 0, 9, 9),
       Rectangle(0, 0, 1366, 768),
       {Rectangle(1366, 0, 1, 768), Rectangle(0, 768, 1367, 1)}},
      {"past the encoder's limit",
       16400,
       2,
       true,
       Rectangle(0, 0, 9, 2),
       Rectangle(0, 0, 16382, 2),
       {Rectangle(16382, 0, 18, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      Rig rig(c.fbWidth, c.fbHeight, c.fullscreen);
      // The encoder is set up before any render, so even a screen 16400 wide must start within the
      // limit.
      EXPECT_LE(rig.codec->inits.at(0).width, MAX_SIDE);
      rig.Render(1, c.render);
      ASSERT_EQ(1u, rig.codec->encodes.size());
      EXPECT_EQ(c.frame.width, rig.codec->encodes[0].width);
      EXPECT_EQ(c.frame.height, rig.codec->encodes[0].height);
      ASSERT_EQ(1u, rig.Videos().size());
      EXPECT_EQ(c.frame, rig.Videos()[0].dst);
      const std::vector<kit::DisplayCall> pieces = rig.Pieces();
      ASSERT_EQ(c.pieces.size(), pieces.size());
      for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(c.pieces[i], pieces[i].dst);
        // The first piece has id 0x01000001 and the second 0x02000001, which keeps them apart from
        // each other and from the frame's own 0x80000001.
        EXPECT_EQ((uint32_t(i + 1) << 24) | 1u, pieces[i].id) << "frame counter and piece index";
      }
    });
  }
}

TEST(Vp8, ARawPieceNotDeliveredIsSentAgainAtTheNextTick) {
  kit::RunInLoop([] {
    Rig rig(1367, 768, true);
    rig.downstream.SetAnswer(FakeDisplay::Answer::Later);
    rig.Render(1, Rectangle(0, 0, 10, 10));
    ASSERT_EQ(1u, rig.Pieces().size());
    // Refuses the piece alone; the next line then delivers the frame, so the resend can only come
    // from the lost piece.
    rig.downstream.Reply(rig.Pieces()[0].id, zel::NOACTION);
    rig.downstream.ReplyAll(0);
    // No new render comes before this tick: the stage itself has to remember the piece.
    rig.Tick();
    ASSERT_EQ(2u, rig.Pieces().size());
    EXPECT_EQ(Rectangle(1366, 0, 1, 768), rig.Pieces()[1].dst);
    rig.downstream.ReplyAll(0);
    // A refused piece must leave the count as a delivered one does, or the count would stay at 1
    // here.
    EXPECT_EQ(0u, rig.Surface().PiecesInFlight());
  });
}

TEST(Vp8, TheIntervalFollowsDropsAndDeliveredFrames) {
  kit::RunInLoop([] {
    Rig rig(320, 240, true);
    rig.downstream.SetAnswer(FakeDisplay::Answer::Later);
    DisplaySurface& s = rig.Surface();
    EXPECT_FLOAT_EQ(INITIAL_INTERVAL, s.Interval());

    // The first frame is dropped: 1.2 x the starting average is past the cap.
    rig.Render(1, Rectangle(0, 0, 320, 240));
    // The newest pending id is the frame just sent. NOACTION from below means that it was dropped.
    rig.downstream.Reply(rig.downstream.Pending().back(), zel::NOACTION);
    EXPECT_EQ(zel::NOACTION, rig.up.AnswerOf(1));
    EXPECT_EQ(MAX_INTERVAL, s.Interval());
    // The next frame is a key frame.
    rig.Render(2, Rectangle(0, 0, 8, 8));
    rig.Tick();
    ASSERT_EQ(2u, rig.codec->encodes.size());
    // The viewer never got the dropped frame, so a delta frame built on it could not be decoded.
    EXPECT_TRUE(rig.codec->encodes[1].forceKey);

    // Frames delivered at 12 frames a second bring it down step by step, to
    // 24 frames a second and no further.
    float previous = s.Interval();
    bool fell = false;
    for (int i = 0; i < 400; ++i) {
      rig.clock.AdvanceMs(83);
      rig.downstream.ReplyAll(0);
      EXPECT_LE(s.Interval(), previous);
      // The check above also passes for an interval that never moves, so this records that it fell
      // at least once.
      fell = fell || s.Interval() < previous;
      previous = s.Interval();
      rig.Render(zel::IAction::Id(10 + i), Rectangle(0, 0, 8, 8));
      rig.Tick();
    }
    EXPECT_TRUE(fell);
    // Exact equality works because the interval is clamped to the constant and not merely close to
    // it.
    EXPECT_EQ(MIN_INTERVAL, s.Interval());
    EXPECT_FALSE(rig.codec->encodes.back().forceKey);

    // Answers 10 ms apart make the average small: a drop then raises the
    // interval by a fifth.
    for (int i = 0; i < 60; ++i) {
      // These answers are held back so that the loop below can space them by the clock. The ids
      // start at 1000, clear of the 10 to 409 used above.
      rig.Render(zel::IAction::Id(1000 + i), Rectangle(0, 0, 8, 8));
      rig.Tick();
    }
    while (!rig.downstream.Pending().empty()) {
      rig.clock.AdvanceMs(10);
      rig.downstream.Reply(rig.downstream.Pending().front(), 0);
    }
    const float before = s.Interval();
    // A precondition of the check below: if 1.2 x the average reached the current interval, the
    // average could decide the new value and the rise would not be a fifth of the interval.
    ASSERT_LT(double(s.AverageInterval()) * 1.2, before);
    rig.Render(5000, Rectangle(0, 0, 8, 8));
    rig.Tick();
    rig.downstream.Reply(rig.downstream.Pending().back(), zel::NOACTION);
    EXPECT_FLOAT_EQ(float(double(before) * 1.2), s.Interval());
    rig.downstream.ReplyAll(0);
    rig.up.Detach();
  });
}

TEST(Vp8, AfterTenIdleTicksTheEleventhSendsAQuietFrameAndTheTimerStops) {
  kit::RunInLoop([] {
    Rig rig(320, 240, false);
    rig.Render(1, Rectangle(0, 0, 64, 64));
    for (int i = 0; i < 10; ++i) rig.Tick();
    EXPECT_EQ(1u, rig.codec->encodes.size()) << "idle ticks encode nothing";
    EXPECT_TRUE(rig.Surface().TimerRunning());
    // The ten ticks before this one had nothing to encode. This one sends the area again at the
    // better quality deadline, without a render asking for it.
    rig.Tick();
    ASSERT_EQ(2u, rig.codec->encodes.size());
    EXPECT_EQ(Deadline::GoodQuality, rig.codec->encodes[1].deadline);
    EXPECT_EQ(Deadline::Realtime, rig.codec->encodes[0].deadline);
    EXPECT_FALSE(rig.Surface().TimerRunning());
    // The next render encodes at once; its frame follows a quiet one, so its
    // answer does not time the viewer.
    rig.Render(2, Rectangle(0, 0, 64, 64));
    ASSERT_EQ(3u, rig.Videos().size());
    // The quiet frame took number 2, so this is 3, with the top bit set because its answer is not
    // timed.
    EXPECT_EQ(0x80000003u, rig.Videos()[2].id);
    rig.up.Detach();
  });
}

TEST(Vp8, TheTargetBitrateFollowsTheEncodedArea) {
  struct Case {
    uint32_t width, height, kbits;
  };
  const Case cases[] = {{320, 240, 1150},   {480, 320, 1644},    {640, 480, 3289},   {1280, 720, 6578},
                        {1920, 1080, 9867}, {2560, 1440, 21378}, {3840, 2160, 55913}};
  kit::RunInLoop([&] {
    Rig rig(3840, 2160, false);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.width);
      rig.Render(1, Rectangle(0, 0, c.width, c.height));
      ASSERT_FALSE(rig.codec->configs.empty());
      EXPECT_EQ(c.kbits, rig.codec->configs.back().targetBitrate);
      EXPECT_EQ(c.width, rig.codec->configs.back().width);
      // One over the frame rate: 22 at first, up to 24 as frames are delivered.
      EXPECT_GE(rig.codec->configs.back().timebaseDen, 22);
      EXPECT_LE(rig.codec->configs.back().timebaseDen, 24);
      rig.Tick();
      // Eleven idle ticks reach the quiet frame and stop the timer. Without them the next size
      // would wait for a tick, and configs.back() would still describe the previous area.
      for (int i = 0; i < 11; ++i) rig.Tick();  // idle until quiet, so the next render encodes at once
    }
    // The same area again at the same rate leaves the encoder's settings
    // alone: setting them costs it a reconfiguration.
    int unchanged = 0;
    for (zel::IAction::Id id = 2; id < 6; ++id) {
      const size_t configs = rig.codec->configs.size();
      const int32_t den = rig.codec->configs.back().timebaseDen;
      rig.Render(id, Rectangle(0, 0, 3840, 2160));
      rig.Tick();
      // A changed frame rate is a valid reason to reconfigure, so such a round proves nothing and
      // is skipped. The count checked after the loop makes sure that at least one round was
      // compared.
      if (rig.codec->configs.back().timebaseDen != den) continue;
      EXPECT_EQ(configs, rig.codec->configs.size());
      ++unchanged;
    }
    EXPECT_GT(unchanged, 0);
    EXPECT_EQ(2u, rig.codec->inits.at(0).threads);
    EXPECT_EQ(24, rig.codec->inits.at(0).timebaseDen);
  });
}

TEST(Vp8, FramesDecodeWithLibvpxToTheScreenTheyWereMadeFrom) {
  kit::RunInLoop([] {
    Rig rig(640, 480, false, false);
    // The packet's bytes must be copied during the call, since the recorded data pointer need not
    // be valid by the time the decoder reads it.
    rig.downstream.SetCapture(true);
    // One decoder serves all frames, because delta frames need the state left by those before
    // them.
    kit::display::Vp8Decoder decoder;
    const Rectangle area(100, 60, 320, 240);
    size_t seen = 0;
    // The 40 pixel square stays inside the area throughout: in the last frame it covers columns
    // 260 to 299, and the area spans 100 to 419.
    for (int frame = 0; frame < 15; ++frame) {
      // Something moves inside the area from frame to frame.
      for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 40; ++x) *rig.screen.At(120 + 10 * frame + x, 100 + y) = 0x00204080u + frame * 16;
      rig.Render(zel::IAction::Id(frame), area);
      const std::vector<kit::DisplayCall> videos = rig.Videos();
      ASSERT_EQ(seen + 1, videos.size()) << "one frame for each render";
      const kit::DisplayCall& v = videos.back();
      ++seen;
      ASSERT_EQ(area, v.dst);
      std::optional<kit::display::Picture> picture = decoder.Decode(v.bytes.data(), v.bytes.size());
      ASSERT_TRUE(picture.has_value()) << "frame " << frame;
      ASSERT_EQ(area.width, picture->width);
      ASSERT_EQ(area.height, picture->height);
      std::vector<uint32_t> expected;
      for (uint32_t y = 0; y < area.height; ++y)
        for (uint32_t x = 0; x < area.width; ++x)
          expected.push_back(*rig.screen.At(uint32_t(area.x) + x, uint32_t(area.y) + y));
      // VP8 is lossy, so the picture is held to a signal-to-noise ratio and not to equal pixels.
      EXPECT_GE(kit::display::Psnr(expected, picture->pixels), 30.0) << "frame " << frame;
      // Lets the interval pass, so that the next render is encoded at once and the count of one
      // frame for each render holds.
      rig.Tick();
    }
  });
}

TEST(Vp8, AFramebufferThatShrankUnderAPendingAreaIsNeverReadPastItsEnd) {
  kit::RunInLoop([] {
    Rig rig(640, 480, false, false);
    // Uses up the current interval, so the next render has to wait for a tick.
    rig.Render(1, Rectangle(0, 0, 64, 64));
    // Pending for the next tick, then the screen shrinks.
    rig.Render(2, Rectangle(500, 400, 140, 80));
    rig.screen.Resize(320, 240);
    rig.Tick();
    EXPECT_EQ(1u, rig.Videos().size()) << "nothing of the old size is encoded";
    EXPECT_EQ(0u, rig.Pieces().size());
    // The region a router still holds reaches past the new size: clipped.
    rig.Render(3, Rectangle(200, 100, 300, 300));
    rig.Tick();
    ASSERT_EQ(2u, rig.Videos().size());
    // Clipped to 320 x 240: 320 - 200 = 120 wide and 240 - 100 = 140 high, both already even.
    EXPECT_EQ(Rectangle(200, 100, 120, 140), rig.Videos()[1].dst);
    // Wholly outside: answered, nothing sent.
    rig.Render(4, Rectangle(400, 300, 10, 10));
    EXPECT_EQ(0u, rig.up.AnswerOf(4));
    // Shows that the outside area was not kept for later either.
    rig.Tick();
    EXPECT_EQ(2u, rig.Videos().size());
  });
}

TEST(Vp8, AnswersOfFramesAfterAQuietOneOrTheFirstDoNotTimeTheViewer) {
  kit::RunInLoop([] {
    Rig rig(320, 240, true);
    rig.downstream.SetAnswer(FakeDisplay::Answer::Later);
    rig.Render(1, Rectangle(0, 0, 8, 8));
    rig.clock.AdvanceMs(5);
    rig.downstream.ReplyAll(0);  // the first frame: untimed
    rig.Tick();
    rig.Render(2, Rectangle(0, 0, 8, 8));
    rig.Tick();
    rig.clock.AdvanceMs(5);
    rig.downstream.ReplyAll(0);  // one sample from the answer before
    EXPECT_EQ(INITIAL_AVERAGE, rig.Surface().AverageInterval()) << "one sample does not make an average";
    rig.Render(3, Rectangle(0, 0, 8, 8));
    rig.Tick();
    rig.clock.AdvanceMs(5);
    rig.downstream.ReplyAll(0);
    // This answer gives the second sample, which is enough to move the average off its starting
    // value.
    EXPECT_LT(rig.Surface().AverageInterval(), INITIAL_AVERAGE);
    rig.up.Detach();
  });
}

TEST(Vp8, AnEncoderThatFailsToStartThrowsAndLeavesNothingAttachedBelow) {
  kit::RunInLoop([] {
    kit::LogCapture log(1);
    FakeDisplay downstream;
    // libvpx refuses a frame of no size.
    Screen empty(0, 0);
    EXPECT_THROW(zel::vpx::encoder::Display(downstream, empty, true), exception::MessageException);
    EXPECT_NE(std::string::npos, log.TakeMessages().find("Failed initialize encoder"));
    // A constructor that throws does not get its own destructor run, so whatever it attached has
    // to be undone on the way out. downstream outlives the attempt and would otherwise keep
    // dangling pointers.
    EXPECT_EQ(nullptr, downstream.SizeNotify());
    EXPECT_EQ(nullptr, downstream.ActionNotify());
  });
}

TEST(Vp8, AFrameTheEncoderRefusesIsLoggedAndThrown) {
  kit::RunInLoop([] {
    kit::LogCapture log(1);
    Rig rig(320, 240, true);
    // Set only after the rig exists, so starting the encoder succeeds and the first frame is what
    // fails.
    rig.codec->failEncode = true;
    try {
      // Goes straight to the surface and not through up, which therefore expects no answer for
      // this id.
      rig.vp8.AsDisplaySurface().AsSurface().Render(
          1, zel::BltRef(Rectangle(0, 0, 8, 8), common::graphics::ORIGIN, zel::BufferImage(rig.screen)));
      ADD_FAILURE() << "no exception";
    } catch (const exception::MessageException& e) {
      EXPECT_EQ("Encoding failed for frame 0", e.GetMessage());
    }
    EXPECT_NE(std::string::npos, log.TakeMessages().find("Encoding failed for frame 0"));
    rig.up.Forget(1);
  });
}

TEST(Vp8, TheDiagnosticBorderGoesIntoTheFrameAndNotIntoTheFramebuffer) {
  kit::RunInLoop([] {
    // Must be set before the rig is built. It is unset again before the render, yet the border
    // still shows, so the stage takes the setting during construction; later tests do not inherit
    // it.
    setenv(DIAGMODE_VARIABLE, "1", 1);
    Rig rig(320, 240, false);
    unsetenv(DIAGMODE_VARIABLE);
    const std::vector<zel::Pixel> before(rig.screen.AsBuffer().Data(), rig.screen.AsBuffer().Data() + 320 * 240);
    rig.Render(1, Rectangle(10, 10, 64, 64));
    ASSERT_EQ(1u, rig.codec->encodes.size());
    // 22 frames a second: red 0, green 0x55, blue 0xAA, of studio-range luma
    // (66 R + 129 G + 25 B + 128) / 256 + 16 = 75.
    EXPECT_NEAR(75, rig.codec->encodes[0].firstY, 1);
    // 129 x 85 + 25 x 170 + 128 = 15343, which divided by 256 gives 59, and adding 16 makes 75.
    // The first and last luma bytes are opposite corners of the frame, so the border must reach
    // both; the tolerance of 1 allows for rounding.
    EXPECT_NEAR(75, rig.codec->encodes[0].lastY, 1);
    // The border must be drawn on the stage's own copy, since the framebuffer belongs to the
    // screen and would otherwise show it.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), rig.screen.AsBuffer().Data()));
  });
}

}  // namespace
