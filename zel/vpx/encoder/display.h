// The VP8 video stage: the area that keeps changing becomes a VP8 stream.
// Renders only mark an area; frames are converted from the framebuffer and
// encoded on the stage's own frame timer, whose interval follows how fast the
// viewer acknowledges frames (a dropped frame slows it down and makes the
// next frame a key frame). After ten idle ticks a quiet high-quality frame
// goes out and the timer stops. What a frame cannot cover (an odd column or
// row, the parts of several updates outside the last one, anything beyond
// the encoder's size limit) goes as raw Blts, sent again when refused.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "common/graphics/graphics.h"
#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "zel/action/action.h"
#include "zel/decorator/decorator.h"
#include "zel/vpx/encoder/codec.h"
#include "zel/zel/display.h"
#include "zel/zel/image.h"

namespace zel {
namespace vpx {
namespace encoder {

constexpr const char* DIAGMODE_VARIABLE = "ZEL_VPX_ENCODER_DIAGMODE";
// Frame intervals in nanoseconds: the start (22 frames a second) and the
// bounds (24 and 12 frames a second), as single-precision values.
constexpr float INITIAL_INTERVAL = 45454544.0f;
constexpr float MIN_INTERVAL = 41666664.0f;
constexpr float MAX_INTERVAL = 83333336.0f;
constexpr uint64_t INITIAL_AVERAGE = 83333333;
constexpr float INITIAL_STEP = 491932.0f;
constexpr size_t TIMING_WINDOW = 50;
// Idle ticks before the quiet frame.
constexpr uint64_t IDLE_TICKS = 10;
// The largest side VP8 encodes.
constexpr uint32_t MAX_SIDE = 16383;
// Down-id bits: a frame's number in bits 0 to 23, a raw piece's index in 24
// to 27, bit 31 on frames whose answer does not time the viewer.
constexpr uint32_t FRAME_MASK = 0xFFFFFF;
constexpr unsigned PIECE_SHIFT = 24;
constexpr uint32_t UNTIMED = 0x80000000;
constexpr uint32_t FOREIGN = 0x70000000;

// The target bitrate (kbit/s) of a frame of this many pixels.
uint32_t BitrateFor(uint64_t pixels);

class DisplaySurface final : public decorator::DisplaySurface, public IAction::INotify {
 public:
  // Answers upstream through action. Initialises the encoder for the
  // framebuffer's extent; failures are logged and thrown as
  // exception::MessageException, leaving nothing attached below.
  DisplaySurface(IDisplaySurface& downstream, Action& action, const Image& framebuffer, bool fullscreen,
                 bool diagnostic, std::unique_ptr<ICodec> codec);
  ~DisplaySurface() override;

  void Render(IAction::Id id, const ZEL& primitive) override;
  // A new size drops the area still to encode, then goes below.
  void SurfaceResize(common::graphics::Extent size) override;
  void OnAction(IAction::Id id, uint32_t value) override;

  float Interval() const { return m_interval; }
  uint64_t AverageInterval() const { return m_average; }
  float Step() const { return m_step; }
  uint64_t FrameCount() const { return m_frame; }
  uint64_t IdleTicks() const { return m_idle; }
  bool TimerRunning() const { return m_timerWait.Present(); }
  const common::graphics::Rectangle& LastFrame() const { return m_rgnFrameLast; }
  const common::graphics::Rectangle& Region() const { return m_region; }
  const Config& GetConfig() const { return m_cfg; }
  // Ids from above waiting for their frame's answer, raw pieces in flight.
  size_t MappedFrames() const { return m_ids.size(); }
  size_t PiecesInFlight() const { return m_pieces.size(); }

 private:
  void InitialiseEncoder(common::graphics::Extent size);
  void DestroyEncoder();
  // Logs, then throws exception::MessageException with the same text.
  [[noreturn]] void Fail(const char* category, const char* text);
  // A framebuffer of another size than last seen drops what was pending.
  void FollowFramebuffer();
  void FrameRegionAdd(const common::graphics::Rectangle& area);
  void ScheduleEncodeFrame(IAction::Id id);
  void ArmTimer();
  void OnFrameTimer();
  bool RescheduleEncodeFrame();
  void AdjustLastFrame();
  void EncodeFrame(IAction::Id id, bool quiet);
  void SubRenderUnencoded(const common::graphics::Rectangle& region, const common::graphics::Rectangle& encoded);
  void UpdateBitrate();
  void UpdateDecoderTimingQueue(uint64_t now);
  void UpdateFramerate();
  // The border of the diagnostic mode, into the copy that is converted.
  const uint8_t* DiagnosticCopy(const Pixel* source, uint32_t stride, uint32_t width, uint32_t height);

  Action* m_pAction;
  const Image& m_framebuffer;
  const bool m_fullscreenMode;
  const bool m_diagnostic;
  std::unique_ptr<ICodec> m_codec;
  Config m_cfg;
  // The bitrate and time base in m_cfg are the encoder's.
  bool m_configured = false;
  common::graphics::Extent m_extent;

  float m_interval = INITIAL_INTERVAL;
  uint64_t m_average = INITIAL_AVERAGE;
  float m_step = INITIAL_STEP;
  uint64_t m_drops = 0;
  std::deque<uint64_t> m_samples;
  uint64_t m_sampleSum = 0;
  uint64_t m_lastAck = 0;
  uint64_t m_frame = 0;
  uint64_t m_lastKeyFrame = 0;
  bool m_previousQuiet = false;
  uint64_t m_idle = 0;
  bool m_encoding = false;

  std::map<uint32_t, IAction::Id> m_ids;
  std::map<uint32_t, common::graphics::Rectangle> m_pieces;
  common::graphics::Rectangle m_rgnFrameLast;
  common::graphics::Rectangle m_region;

  waitable::Timer m_timer;
  dispatch::Registration m_timerWait;
  std::vector<uint8_t> m_i420;
  std::vector<Pixel> m_diagnosticCopy;
};

class Display final : public decorator::Display {
 public:
  // Full-screen mode encodes the whole framebuffer for every update (no
  // router above); region mode the area of each update. codec: libvpx's
  // when null. The diagnostic mode comes from the environment.
  Display(IDisplay& downstream, const Image& framebuffer, bool fullscreen, std::unique_ptr<ICodec> codec = nullptr);
  ~Display() override;
  IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  IAction& AsAction() override { return m_action; }
  DisplaySurface& Surface() { return m_surface; }

 private:
  zel::Action m_action;
  DisplaySurface m_surface;
};

}  // namespace encoder
}  // namespace vpx
}  // namespace zel
