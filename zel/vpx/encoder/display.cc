/*
 * Turns marked screen areas into VP8 frames plus raw rectangles. Render adds its area to m_region,
 * and ScheduleEncodeFrame either encodes at once or leaves the area to the running one-shot timer;
 * both ways end in EncodeFrame, which converts, encodes, sends the packets and hands the uncovered
 * rest to SubRenderUnencoded. Answers come back through OnAction, which looks the id up in
 * m_pieces or m_ids and adjusts m_interval, from which both the timer and the encoder's time base
 * are taken. m_encoding marks the stretch in which the stage below may call back in here.
 */
#include "zel/vpx/encoder/display.h"

#include <libyuv/convert.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "runtime/qel.h"
#include "zel/zel/geometry.h"

namespace zel {
namespace vpx {
namespace encoder {

namespace {

using common::graphics::Box;
using common::graphics::Extent;
using common::graphics::Rectangle;
using logging::ProcessLogFile;

constexpr char kInit[] = "vpx.encoder.DisplaySurface.InitialiseEncoder";
constexpr char kDestroy[] = "vpx.encoder.DisplaySurface.DestroyEncoder";
constexpr char kRender[] = "vpx.encoder.DisplaySurface.Render";
constexpr char kSchedule[] = "vpx.encoder.DisplaySurface.ScheduleEncodeFrame";
constexpr char kQuiet[] = "vpx.encoder.DisplaySurface.QuietEncodeFrame";
constexpr char kAdjust[] = "vpx.encoder.DisplaySurface.AdjustLastFrame";
constexpr char kEncode[] = "vpx.encoder.DisplaySurface.EncodeFrame";
constexpr char kUnencoded[] = "vpx.encoder.DisplaySurface.SubRenderUnencoded";
constexpr char kBitrate[] = "vpx.encoder.DisplaySurface.UpdateBitrate";
constexpr char kOnAction[] = "vpx.encoder.DisplaySurface.OnAction";

// Floats of this size are 4 apart, so the literal is stored as 41666664, the same value as
// MIN_INTERVAL.
constexpr float kMinIntervalCompare = 41666666.0f;

}  // namespace

// The bounds are inclusive: 1280x720 is 921600 pixels and gets 6578, 1920x1080 is 2073600 and gets
// 9867.
uint32_t BitrateFor(uint64_t pixels) {
  if (pixels <= 102240) return 1150;
  if (pixels <= 230400) return 1644;
  if (pixels <= 409920) return 3289;
  if (pixels <= 921600) return 6578;
  if (pixels <= 2073600) return 9867;
  if (pixels <= 3686400) return 21378;
  return 55913;
}

DisplaySurface::DisplaySurface(IDisplaySurface& downstream, Action& action, const Image& framebuffer, bool fullscreen,
                               bool diagnostic, std::unique_ptr<ICodec> codec)
    : decorator::DisplaySurface(downstream),
      m_pAction(&action),
      m_framebuffer(framebuffer),
      m_fullscreenMode(fullscreen),
      m_diagnostic(diagnostic),
      m_codec(std::move(codec)),
      m_extent(framebuffer.GetExtent()) {
  try {
    InitialiseEncoder(m_extent);
  } catch (...) {
    // The base attached below when it was built.
    DownstreamSizeManager().Detach();
    throw;
  }
}

DisplaySurface::~DisplaySurface() { DestroyEncoder(); }

void DisplaySurface::Fail(const char* category, const char* text) {
  ProcessLogFile::Fatal(category, "%s", text);
  throw exception::MessageException(text);
}

// DefaultConfig comes first because it overwrites the settings and the libvpx codec's Init refuses
// without it. Clearing m_configured makes UpdateBitrate send the real bitrate before the first
// frame. The two tuning calls at the end are only logged when they fail.
void DisplaySurface::InitialiseEncoder(Extent size) {
  if (!m_codec->DefaultConfig(m_cfg)) Fail(kInit, "Failed set encoder config");
  QEL_ASSERT_MSG(m_framebuffer.GetExtent().width == m_framebuffer.GetStride(),
                 "m_framebuffer.GetExtent().width == m_framebuffer.GetStride()");
  // A screen beyond what VP8 encodes is encoded in part, never refused.
  m_cfg.width = size.width < MAX_SIDE ? size.width : MAX_SIDE;
  m_cfg.height = size.height < MAX_SIDE ? size.height : MAX_SIDE;
  m_cfg.threads = 2;
  m_cfg.timebaseNum = 1;
  m_cfg.timebaseDen = 24;
  m_configured = false;
  if (!m_codec->Init(m_cfg)) Fail(kInit, "Failed initialize encoder");
  if (!m_codec->SetCpuUsed(-16)) ProcessLogFile::Error(kInit, "Failed set CPU utilization");
  if (!m_codec->SetCqLevel(18)) ProcessLogFile::Error(kInit, "Failed set video quality level");
  ProcessLogFile::Info(kInit, "Encoder initialised with codec: %s", m_codec->Name());
}

// The timer goes before the codec, so no tick can reach a destroyed encoder. EncodeFrame also
// comes through here to rebuild the encoder; its callers decide afterwards whether to arm the
// timer again.
void DisplaySurface::DestroyEncoder() {
  ProcessLogFile::Info(kDestroy, "Terminating codec");
  m_timerWait.Remove();
  m_codec->Destroy();
}

void DisplaySurface::FollowFramebuffer() {
  const Extent now = m_framebuffer.GetExtent();
  if (now == m_extent) return;
  m_extent = now;
  m_region = Rectangle();
  m_rgnFrameLast = Rectangle();
}

void DisplaySurface::SurfaceResize(Extent size) {
  m_extent = m_framebuffer.GetExtent();
  m_region = Rectangle();
  m_rgnFrameLast = Rectangle();
  decorator::DisplaySurface::SurfaceResize(size);
}

void DisplaySurface::Render(IAction::Id id, const ZEL& primitive) {
  const Rectangle& d = primitive.GetDestination();
  ProcessLogFile::DebugVerbose(kRender, "[%u] +%d+%d %ux%u", id, d.x, d.y, d.width, d.height);
  FollowFramebuffer();
  const Rectangle area = m_fullscreenMode ? Rectangle(0, 0, m_extent.width, m_extent.height) : ClipTo(d, m_extent);
  if (IsEmpty(area)) {
    // Nothing of it on the screen: nothing to show.
    m_pAction->Notify(id, 0);
    return;
  }
  FrameRegionAdd(area);
  ScheduleEncodeFrame(id);
}

void DisplaySurface::FrameRegionAdd(const Rectangle& area) {
  m_rgnFrameLast = area;
  m_region = Union(m_region, area);
}

// An id goes into EncodeFrame only when the frame is sent at once, and that frame's answer then
// answers it. When the area has to wait, the id is answered with 0 straight away and the tick
// encodes with NOACTION, since m_region already holds the area. A non-zero idle count means the
// last tick had nothing to send, so there is no need to wait.
void DisplaySurface::ScheduleEncodeFrame(IAction::Id id) {
  if (m_encoding) {
    // From inside a frame's own render: its area waits for the next tick.
    m_pAction->Notify(id, 0);
    return;
  }
  if (m_idle != 0 && m_timerWait.Present()) {
    ProcessLogFile::DebugVerbose(kSchedule, "Preempted inactive");
    m_timerWait.Remove();
    m_idle = 0;
  } else if (m_idle == 0 && m_timerWait.Present()) {
    const uint64_t now = QELTimeNow(), expiry = m_timer.GetExpiry();
    ProcessLogFile::DebugVerbose(kSchedule, "Wait for frame in %luns",
                                 (unsigned long)(expiry > now ? expiry - now : 0));
    m_pAction->Notify(id, 0);
    return;
  }
  ProcessLogFile::DebugVerbose(kSchedule, "Immediate frame");
  EncodeFrame(id, false);
  ArmTimer();
}

void DisplaySurface::ArmTimer() {
  m_timer.SetExpiry(QELTimeNow() + uint64_t(int64_t(m_interval)));
  m_timerWait.AddOnce(m_timer, [this] { OnFrameTimer(); });
}

void DisplaySurface::OnFrameTimer() {
  if (RescheduleEncodeFrame()) ArmTimer();
}

// Returns whether to arm the timer again. The count is compared before its increment: ticks one to
// ten find 0 to 9 and only wait, the eleventh finds 10 and encodes m_rgnFrameLast once more. At
// the starting interval of about 45 ms that is half a second.
bool DisplaySurface::RescheduleEncodeFrame() {
  if (!IsEmpty(m_region)) {
    EncodeFrame(NOACTION, false);
    m_idle = 0;
    return true;
  }
  const uint64_t before = m_idle++;
  if (before < IDLE_TICKS) {
    ProcessLogFile::DebugVerbose(kQuiet, "%d frames with no activity", int(m_idle));
    return true;
  }
  ProcessLogFile::Debug(kQuiet, "Sending quiet frame");
  EncodeFrame(NOACTION, true);
  m_idle = 0;
  // Something refused or rendered during the quiet frame keeps the timer on.
  return !IsEmpty(m_region);
}

// I420 keeps one chroma sample for two columns and two rows, so both sides must be even. An odd
// side grows by one where there is room: x 1819 with width 101 on a 1920 screen becomes 102 wide,
// which would end at 1921, so x moves to 1818. A side as long as an odd framebuffer shrinks
// instead, 1367 to 1366, and 1 becomes 0.
void DisplaySurface::AdjustLastFrame() {
  Rectangle& r = m_rgnFrameLast;
  const Rectangle before = r;
  const Extent fb = m_framebuffer.GetExtent();
  if (r.width % 2) {
    QEL_ASSERT_MSG(fb.width >= r.width, "m_framebuffer.GetExtent().width >= m_rgnFrameLast.width");
    if (r.width < fb.width) {
      QEL_ASSERT_MSG(!m_fullscreenMode, "!m_fullscreenMode");
      ++r.width;
      if (int64_t(r.x) + r.width > fb.width) --r.x;
    } else {
      --r.width;
    }
  }
  if (r.height % 2) {
    QEL_ASSERT_MSG(fb.height >= r.height, "m_framebuffer.GetExtent().height >= m_rgnFrameLast.height");
    if (r.height < fb.height) {
      QEL_ASSERT_MSG(!m_fullscreenMode, "!m_fullscreenMode");
      ++r.height;
      if (int64_t(r.y) + r.height > fb.height) --r.y;
    } else {
      --r.height;
    }
  }
  // The rest beyond the encoder's limit goes raw.
  if (r.width > MAX_SIDE) r.width = MAX_SIDE - 1;
  // MAX_SIDE is odd, so the cut goes to 16382 to keep the side even.
  if (r.height > MAX_SIDE) r.height = MAX_SIDE - 1;
  if (r != before)
    ProcessLogFile::DebugVerbose(kAdjust, "Adjust from +%d+%d %ux%u to +%d+%d %ux%u", before.x, before.y, before.width,
                                 before.height, r.x, r.y, r.width, r.height);
}

void DisplaySurface::EncodeFrame(IAction::Id id, bool quiet) {
  FollowFramebuffer();
  const Extent fb = m_framebuffer.GetExtent();
  const uint32_t stride = m_framebuffer.GetStride();
  // What is still to go, as the screen is now; renders and refusals that
  // arrive while this frame goes down are kept for the next one.
  const Rectangle region = ClipTo(m_region, fb);
  m_region = Rectangle();
  m_rgnFrameLast = m_fullscreenMode ? Rectangle(0, 0, fb.width, fb.height) : ClipTo(m_rgnFrameLast, fb);
  if (IsEmpty(m_rgnFrameLast)) {
    if (id != NOACTION) m_pAction->Notify(id, 0);
    return;
  }
  if (m_fullscreenMode)
    QEL_ASSERT_MSG(fb.width == stride, "m_framebuffer.GetExtent().width == m_framebuffer.GetStride()");
  else
    QEL_ASSERT_MSG(m_rgnFrameLast.width <= stride, "m_rgnFrameLast.width <= m_framebuffer.GetStride()");
  AdjustLastFrame();
  const Rectangle e = m_rgnFrameLast;
  const uint32_t w = e.width, h = e.height;
  // While this is set, a render arriving from the stage below is only marked, and a refused piece
  // does not arm the timer; the caller of EncodeFrame sees to that.
  m_encoding = true;
  if (w == 0 || h == 0) {
    // A one-pixel side: nothing for the encoder, all of it raw.
    if (id != NOACTION) m_pAction->Notify(id, 0);
    SubRenderUnencoded(region, e);
    m_encoding = false;
    return;
  }
  const Pixel* source = m_framebuffer.AsBuffer().Data() + uint64_t(e.y) * stride + uint64_t(e.x);
  uint64_t sourceStride = stride;
  if (m_diagnostic) {
    source = reinterpret_cast<const Pixel*>(DiagnosticCopy(source, stride, w, h));
    sourceStride = w;
  }
  // If the encoder refuses the new size, it is rebuilt at that size. On both ways m_configured is
  // false, so UpdateBitrate sends the bitrate that belongs to it.
  if (w != m_cfg.width || h != m_cfg.height) {
    m_cfg.width = w;
    m_cfg.height = h;
    m_configured = false;
    if (!m_codec->SetConfig(m_cfg)) {
      ProcessLogFile::Error(kEncode, "Failed to change video size to %ux%u for frame %lu", w, h,
                            (unsigned long)m_frame);
      DestroyEncoder();
      InitialiseEncoder(Extent(w, h));
    }
  }
  QEL_ASSERT_MSG(w % 2 == 0, "sourceWidth % 2 == 0");
  QEL_ASSERT_MSG(h % 2 == 0, "sourceHeight % 2 == 0");
  // The planes lie back to back: 1920x1080 takes 2073600 bytes of Y and 518400 each of U and V,
  // 3110400 in all. The buffer only grows, so smaller frames reuse it.
  const uint64_t ySize = uint64_t(w) * h;
  if (m_i420.size() < ySize * 3 / 2) m_i420.resize(ySize * 3 / 2);
  uint8_t* y = m_i420.data();
  uint8_t* u = y + ySize;
  uint8_t* v = u + ySize / 4;
  libyuv::ARGBToI420(reinterpret_cast<const uint8_t*>(source), int(sourceStride * 4), y, int(w), u, int(w / 2), v,
                     int(w / 2), int(w), int(h));
  UpdateBitrate();
  // After a drop the viewer lacks a picture that later inter frames build on, so one key frame is
  // forced however many drops were counted.
  const bool forceKey = m_drops != 0;
  m_drops = 0;
  const ICodec::Result result =
      m_codec->Encode(y, w, h, int64_t(m_frame), forceKey, quiet ? Deadline::GoodQuality : Deadline::Realtime);
  char text[96];
  if (result == ICodec::Result::WrapFailed) {
    m_encoding = false;
    snprintf(text, sizeof text, "Failed to create frame %lu", (unsigned long)m_frame);
    Fail(kEncode, text);
  }
  if (result == ICodec::Result::EncodeFailed) {
    m_encoding = false;
    snprintf(text, sizeof text, "Encoding failed for frame %lu", (unsigned long)m_frame);
    Fail(kEncode, text);
  }
  IAction::Id up = id;
  Packet packet;
  while (m_codec->NextPacket(packet)) {
    const uint64_t f = m_frame;
    uint32_t reference;
    if (packet.key) {
      ProcessLogFile::DebugVerbose(kEncode, "KeyFrame wth id=%u", uint32_t(f));
      m_lastKeyFrame = f;
      reference = VideoRef::KEY_FRAME;
    } else {
      ProcessLogFile::DebugVerbose(kEncode, "InterFrame for KeyFrame with id=%u", uint32_t(m_lastKeyFrame));
      reference = uint32_t(m_lastKeyFrame);
    }
    const VideoRef frame(m_fullscreenMode ? Rectangle(0, 0, w, h) : e, Buffer(packet.data, packet.size, BASIS::ARGB32),
                         uint32_t(f), reference);
    m_frame = f + 1;
    // Numbers sent down start at 1: the first frame is 0x80000001 and the fifth, after a normal
    // frame, is 5. A frame following a quiet one is untimed because the gap before its answer
    // includes the pause.
    const uint32_t down = (uint32_t(f + 1) & FRAME_MASK) | (m_previousQuiet || f == 0 ? UNTIMED : 0);
    IAction::Id replaced = NOACTION;
    bool replacing = false;
    if (up != NOACTION) {
      auto it = m_ids.find(down);
      if (it != m_ids.end()) {
        replacing = true;
        replaced = it->second;
      }
      m_ids[down] = up;
      up = NOACTION;  // one frame answers it
    }
    // A frame still unanswered after its number came round again is gone.
    if (replacing) m_pAction->Notify(replaced, NOACTION);
    DownstreamSurface().Render(down, frame);
  }
  m_encoding = false;
  // The encoder kept the frame to itself: the area has not been shown.
  if (up != NOACTION) m_pAction->Notify(up, NOACTION);
  // Set only now, because the loop above still needs the value of the frame before.
  m_previousQuiet = quiet;
  SubRenderUnencoded(region, e);
}

// Sends the region less the encoded part as up to four strips that do not overlap: left and right
// have the height of the intersection, top and bottom the full width. For a 100x100 region with x
// 20 to 60 and y 30 to 80 encoded, they are 20x50, 100x30, 40x50 and 100x20, together the 8000
// pixels left.
void DisplaySurface::SubRenderUnencoded(const Rectangle& region, const Rectangle& encoded) {
  if (IsEmpty(region)) return;
  const Box r = region.AsBox();
  const Box i = r.Intersect(encoded.AsBox());
  const uint64_t area = uint64_t(region.width) * region.height;
  if (AreaOf(i) == area) return;
  std::vector<Box> pieces;
  if (i.x2 <= i.x1 || i.y2 <= i.y1) {
    pieces.push_back(r);
  } else {
    if (i.x1 > r.x1) pieces.push_back(Box(r.x1, i.y1, i.x1, i.y2));
    if (i.y1 > r.y1) pieces.push_back(Box(r.x1, r.y1, r.x2, i.y1));
    if (i.x2 < r.x2) pieces.push_back(Box(i.x2, i.y1, r.x2, i.y2));
    if (i.y2 < r.y2) pieces.push_back(Box(r.x1, i.y2, r.x2, r.y2));
  }
  const BufferImage image(m_framebuffer);
  for (size_t k = 0; k < pieces.size(); ++k) {
    const Rectangle piece = ToRectangle(pieces[k]);
    // A piece carries the number of the newest frame and its own index from 1, so pieces after
    // frame 5 are 0x01000005, 0x02000005 and so on, and cannot match the frame's id, whose index
    // is 0.
    const uint32_t down = (uint32_t(m_frame) & FRAME_MASK) | (uint32_t(k + 1) << PIECE_SHIFT);
    ProcessLogFile::DebugVerbose(kUnencoded, "[%lu] region +%d+%d %ux%u", (unsigned long)down, piece.x, piece.y,
                                 piece.width, piece.height);
    // Kept until answered, so a refused piece is sent again.
    m_pieces[down] = piece;
    DownstreamSurface().Render(down, BltRef(piece, common::graphics::ORIGIN, image));
  }
}

void DisplaySurface::UpdateBitrate() {
  const uint32_t bitrate = BitrateFor(uint64_t(m_cfg.width) * m_cfg.height);
  const int32_t den = int32_t(1e9f / m_interval);
  // Setting what is set already would cost the encoder a reconfiguration
  // in every frame.
  if (m_configured && bitrate == m_cfg.targetBitrate && m_cfg.timebaseNum == 1 && den == m_cfg.timebaseDen) return;
  m_cfg.targetBitrate = bitrate;
  m_cfg.timebaseNum = 1;
  m_cfg.timebaseDen = den;
  m_configured = true;
  if (!m_codec->SetConfig(m_cfg)) {
    char text[96];
    snprintf(text, sizeof text, "Failed to change video bitrate to %u for frame %lu", m_cfg.targetBitrate,
             (unsigned long)m_frame);
    ProcessLogFile::Error(kBitrate, "%s", text);
    m_encoding = false;
    throw exception::MessageException(text);
  }
}

void DisplaySurface::OnAction(IAction::Id id, uint32_t value) {
  ProcessLogFile::DebugVerbose(kOnAction, "[%u] value %u", id, value);
  // This stage's ids use bits 0 to 26 and bit 31, so an id with one of bits 28 to 30 is not its
  // own and must not disturb the timing.
  if (id & FOREIGN) return;
  const uint64_t now = QELTimeNow();
  if (!(id & UNTIMED) || value == NOACTION) {
    if (value == NOACTION) {
      // A dropped frame: slow down, and the next frame is a key frame.
      const float a = float(double(m_average) * 1.2);
      // An interval already above 1.2 times the average grows by a fifth. Otherwise it jumps to
      // that value, and m_step is set to win the difference back over as many answers as fit in
      // five seconds at the mean of both intervals. From the start values: 45454544 to about
      // 100000000, a step near 793388, and the result capped at 83333336.
      float next;
      if (m_interval > a) {
        next = float(double(m_interval) * 1.2);
      } else {
        m_step = (a - m_interval) / float(5e9 / ((double(m_interval) + a) * 0.5));
        next = a;
      }
      m_interval = next > MAX_INTERVAL ? MAX_INTERVAL : next;
      ++m_drops;
    } else {
      UpdateDecoderTimingQueue(now);
      UpdateFramerate();
    }
  }
  // Set after the sample was taken from the old value. Untimed and refused answers count too, so
  // the next gap starts at the latest answer.
  m_lastAck = now;
  auto piece = m_pieces.find(id);
  if (piece != m_pieces.end()) {
    const Rectangle r = piece->second;
    m_pieces.erase(piece);
    if (value == NOACTION) {
      m_region = Union(m_region, r);
      if (!m_timerWait.Present() && !m_encoding) ArmTimer();
    }
    return;
  }
  auto it = m_ids.find(id);
  if (it == m_ids.end()) return;
  const IAction::Id up = it->second;
  m_ids.erase(it);
  m_pAction->Notify(up, value);
}

void DisplaySurface::UpdateDecoderTimingQueue(uint64_t now) {
  // A sample needs an earlier answer to measure from.
  if (m_lastAck == 0) return;
  const uint64_t sample = now - m_lastAck;
  m_samples.push_back(sample);
  m_sampleSum += sample;
  while (m_samples.size() > TIMING_WINDOW) {
    m_sampleSum -= m_samples.front();
    m_samples.pop_front();
  }
}

// Shortens the interval by one step, but only to a value below 1.2 times the average gap between
// answers. From the start, 45454544 less 491932 is 44962612, taken when the average is 45000000
// and refused when it is 30000000. Eight such steps reach the floor, MIN_INTERVAL.
void DisplaySurface::UpdateFramerate() {
  const size_t n = m_samples.size();
  if (n <= 1) return;
  m_average = m_sampleSum / n;
  float candidate = m_interval - m_step;
  float compare = candidate;
  if (candidate < kMinIntervalCompare) {
    candidate = MIN_INTERVAL;
    compare = kMinIntervalCompare;
  }
  if (double(m_average) * 1.2 > double(compare)) m_interval = candidate;
}

const uint8_t* DisplaySurface::DiagnosticCopy(const Pixel* source, uint32_t stride, uint32_t width, uint32_t height) {
  const uint32_t fps = uint32_t(int64_t(1e9f / m_interval));
  // The colour shows the frame rate: 12 frames a second give -255 and pure red, 18 give 0 and pure
  // green, 24 give 255 and pure blue; 22 gives 170, a mix of blue 170 and green 85.
  const int d = (int(fps) - 18) * 255 / 6;
  const uint32_t red = (d < 0 ? uint32_t(-d) : 0) & 0xFF;
  const uint32_t green = ~uint32_t(d < 0 ? -d : d) & 0xFF;
  const uint32_t blue = (d >= 0 ? uint32_t(d) : 0) & 0xFF;
  const Pixel colour = red << 16 | green << 8 | blue;
  m_diagnosticCopy.resize(uint64_t(width) * height);
  for (uint32_t r = 0; r < height; ++r)
    memcpy(&m_diagnosticCopy[uint64_t(r) * width], source + uint64_t(r) * stride, uint64_t(width) * sizeof(Pixel));
  for (uint32_t r = 0; r < height; ++r) {
    Pixel* row = &m_diagnosticCopy[uint64_t(r) * width];
    if (r < 2 || r + 2 >= height) {
      for (uint32_t c = 0; c < width; ++c) row[c] = colour;
    } else {
      for (uint32_t c = 0; c < 2 && c < width; ++c) row[c] = row[width - 1 - c] = colour;
    }
  }
  return reinterpret_cast<const uint8_t*>(m_diagnosticCopy.data());
}

namespace {

bool DiagnosticFromEnvironment() {
  const char* text = getenv(DIAGMODE_VARIABLE);
  return text && strtol(text, nullptr, 10) > 0;
}

}  // namespace

Display::Display(IDisplay& downstream, const Image& framebuffer, bool fullscreen, std::unique_ptr<ICodec> codec)
    : decorator::Display(downstream),
      m_surface(downstream.AsDisplaySurface(), m_action, framebuffer, fullscreen, DiagnosticFromEnvironment(),
                codec ? std::move(codec) : MakeLibvpxCodec()) {
  downstream.AsAction().Attach(m_surface);
}

// Detached before the members go, so no answer reaches a destroyed surface.
Display::~Display() { Downstream().AsAction().Detach(); }

}  // namespace encoder
}  // namespace vpx
}  // namespace zel
