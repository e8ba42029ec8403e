// The frame-rate stage: after it forwards a primitive it refuses the next
// ones (answering NOACTION at once) until one frame period has passed and the
// surface below is ready again; its wait object is set when the next frame is
// due. Nothing is queued: the producer merges what was refused into its next
// update. Asking TimeToReady changes nothing, so stages stacked on each other
// keep their own timers.
#pragma once

#include <cstdint>

#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "zel/decorator/decorator.h"

namespace zel {
namespace framerate {

class DisplaySurface : public decorator::DisplaySurface {
 public:
  // Answers what it refuses to the notify attached to action.
  DisplaySurface(IDisplaySurface& downstream, decorator::Action& action, uint32_t framesPerSecond);
  ~DisplaySurface() override;

  void Render(IAction::Id id, const ZEL& primitive) override;
  int64_t TimeToReady() override;
  waitable::WaitObject AsWaitObject() override { return m_readyEvent.AsWaitObject(); }

  int64_t GetPeriod() const { return m_period; }

 private:
  void ScheduleNextFrame();
  void StartSubSurfaceWait();
  void StopSubSurfaceWait();
  void StartTimerWait();
  void StopTimerWait();
  void OnTimer();
  void OnSubSurfaceReady();
  void MakeReady();

  decorator::Action* m_pAction;
  const int64_t m_period;
  waitable::FastEvent m_readyEvent;
  bool m_ready = false;
  dispatch::Registration m_subSurfaceWait;
  bool m_downstreamReady = true;
  dispatch::Registration m_timerWait;
  uint64_t m_nextFrame = 0;
  waitable::Timer m_timer;
};

class Display : public decorator::Display {
 public:
  // framesPerSecond must not be 0.
  Display(IDisplay& downstream, uint32_t framesPerSecond);
  ~Display() override = default;

  IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  IAction& AsAction() override { return m_action; }

 private:
  decorator::Action m_action;
  DisplaySurface m_surface;
};

}  // namespace framerate
}  // namespace zel
