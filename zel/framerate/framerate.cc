/*
 * Lets one primitive through, then closes until the period has run out and the surface below is
 * ready. Render closes it through ScheduleNextFrame, which starts a timer wait and, if the surface
 * below is busy, a second wait on that surface. OnTimer and OnSubSurfaceReady may come in either
 * order, and the later one reopens through MakeReady. m_ready and m_readyEvent change together, so
 * Render and whoever waits see the same state.
 */
#include "zel/framerate/framerate.h"

#include "framework/logging/processlogfile.h"
#include "runtime/qel.h"

namespace zel {
namespace framerate {

namespace {

using logging::ProcessLogFile;

constexpr char kRender[] = "framerate.DisplaySurface.Render";
constexpr char kReadySet[] = "framerate.DisplaySurface.ReadySet";
constexpr char kReadyUnset[] = "framerate.DisplaySurface.ReadyUnset";
constexpr char kSchedule[] = "framerate.DisplaySurface.ScheduleNextFrame";
constexpr char kSubStart[] = "framerate.DisplaySurface.SubSurfaceReadyStart";
constexpr char kSubStop[] = "framerate.DisplaySurface.SubSurfaceReadyStop";
constexpr char kTimerStart[] = "framerate.DisplaySurface.TimerStart";
constexpr char kTimerStop[] = "framerate.DisplaySurface.TimerStop";
constexpr char kOnTimer[] = "framerate.DisplaySurface.OnTimer";
constexpr char kOnSub[] = "framerate.DisplaySurface.OnSubSurfaceReady";

int64_t PeriodOf(uint32_t framesPerSecond) {
  QEL_ASSERT_MSG(framesPerSecond != 0, "framesPerSecond");
  // Nanoseconds per frame, rounded down: 60 frames per second gives 16666666.
  return int64_t(1000000000) / framesPerSecond;
}

}  // namespace

DisplaySurface::DisplaySurface(IDisplaySurface& downstream, decorator::Action& action, uint32_t framesPerSecond)
    : decorator::DisplaySurface(downstream), m_pAction(&action), m_period(PeriodOf(framesPerSecond)) {
  // Starts open, so the first primitive is forwarded without waiting for a period.
  MakeReady();
}

DisplaySurface::~DisplaySurface() {
  // Before the timer and the event they wait on go.
  m_subSurfaceWait.Remove();
  m_timerWait.Remove();
}

void DisplaySurface::Render(IAction::Id id, const ZEL& primitive) {
  const common::graphics::Rectangle& d = primitive.GetDestination();
  ProcessLogFile::Debug(kRender, "[%lu] +%d+%d %ux%u", (unsigned long)id, d.x, d.y, d.width, d.height);
  // The frame is due and the surface below takes it, but the actions that
  // would have said so have not run yet: what TimeToReady promised holds.
  if (!m_ready && QELTimeNow() >= m_nextFrame && DownstreamSurface().TimeToReady() <= 0) MakeReady();
  if (!m_ready) {
    // The surface below never sees this id, so the answer has to come from here.
    m_pAction->Notify(id, NOACTION);
    return;
  }
  DownstreamSurface().Render(id, primitive);
  ScheduleNextFrame();
}

int64_t DisplaySurface::TimeToReady() {
  if (m_ready) return 0;
  const uint64_t now = QELTimeNow();
  // The comparison keeps the unsigned subtraction from wrapping. With 2 ms of the period left this
  // returns 2000000, even if the surface below may need longer.
  if (now < m_nextFrame) return int64_t(m_nextFrame - now);
  // Readiness seen since the last frame is remembered, so the surface below is asked again only
  // while it still counts as busy.
  if (m_downstreamReady) return 0;
  const int64_t t = DownstreamSurface().TimeToReady();
  return t > 0 ? t : 0;
}

void DisplaySurface::ScheduleNextFrame() {
  if (!m_ready) {
    // A render from inside the forward already scheduled.
    ProcessLogFile::DebugVerbose(kSchedule, "READY now");
    return;
  }
  ProcessLogFile::DebugVerbose(kReadyUnset, "%s", "");
  m_ready = false;
  m_readyEvent.Unset();
  const int64_t t = DownstreamSurface().TimeToReady();
  m_downstreamReady = t <= 0;
  if (!m_downstreamReady) StartSubSurfaceWait();
  // Counted from after the forward, so time spent below adds to the interval: at 50 frames per
  // second, a 5 ms Render puts frame starts at least 25 ms apart.
  m_nextFrame = QELTimeNow() + uint64_t(m_period);
  m_timer.SetExpiry(m_nextFrame);
  ProcessLogFile::DebugVerbose(kSchedule, "@ %lu sub in +%ld", (unsigned long)m_nextFrame, (long)t);
  StartTimerWait();
}

void DisplaySurface::StartSubSurfaceWait() {
  if (m_subSurfaceWait.Present()) return;
  ProcessLogFile::DebugVerbose(kSubStart, "%s", "");
  m_subSurfaceWait.AddOnce(DownstreamSurface(), [this] { OnSubSurfaceReady(); });
}

void DisplaySurface::StopSubSurfaceWait() {
  if (!m_subSurfaceWait.Present()) return;
  ProcessLogFile::DebugVerbose(kSubStop, "%s", "");
  m_subSurfaceWait.Remove();
}

void DisplaySurface::StartTimerWait() {
  if (m_timerWait.Present()) return;
  ProcessLogFile::DebugVerbose(kTimerStart, "expiry %lu", (unsigned long)m_timer.GetExpiry());
  m_timerWait.AddOnce(m_timer, [this] { OnTimer(); });
}

void DisplaySurface::StopTimerWait() {
  if (!m_timerWait.Present()) return;
  ProcessLogFile::DebugVerbose(kTimerStop, "%s", "");
  m_timerWait.Remove();
}

void DisplaySurface::OnTimer() {
  ProcessLogFile::DebugVerbose(kOnTimer, "now %lu", (unsigned long)QELTimeNow());
  StopTimerWait();
  // If the surface below is still busy, nothing reopens here; OnSubSurfaceReady will find the
  // period over and do it.
  if (m_downstreamReady) MakeReady();
}

void DisplaySurface::OnSubSurfaceReady() {
  ProcessLogFile::DebugVerbose(kOnSub, "%s", "");
  StopSubSurfaceWait();
  m_downstreamReady = true;
  // Ready before the period ends: the timer wait stays, and OnTimer reopens because
  // m_downstreamReady is now true.
  if (QELTimeNow() >= m_nextFrame) {
    StopTimerWait();
    MakeReady();
  }
}

void DisplaySurface::MakeReady() {
  // Render can get here before either callback has run, so both waits are dropped; a leftover one
  // could fire during the next period.
  StopSubSurfaceWait();
  StopTimerWait();
  ProcessLogFile::DebugVerbose(kReadySet, "%s", "");
  m_readyEvent.Set();
  m_ready = true;
}

Display::Display(IDisplay& downstream, uint32_t framesPerSecond)
    : decorator::Display(downstream),
      m_action(downstream.AsAction()),
      m_surface(downstream.AsDisplaySurface(), m_action, framesPerSecond) {}

}  // namespace framerate
}  // namespace zel
