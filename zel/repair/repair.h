// The repair stage makes the still-image path reliable: an area the stage
// below reports not delivered is queued and sent again, re-read from the
// framebuffer, once that stage is ready; updates arriving meanwhile join the
// queue and go together, one by one or as their bounding box, whichever
// carries fewer untouched pixels. Every id from above is answered exactly
// once, with a share of the value of the primitive that finally carried it;
// NOACTION never goes up.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/graphics/graphics.h"
#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "zel/action/action.h"
#include "zel/decorator/decorator.h"
#include "zel/zel/display.h"

namespace zel {
namespace repair {

// Queued areas beyond this many are folded into their bounding box, so a
// viewer that stops reading cannot grow the queue (or the work of sending it)
// without bound.
constexpr size_t QUEUE_LIMIT = 64;
// How long to wait before sending again when the stage below refused a
// primitive while it reported itself ready (it would otherwise be asked in
// every pass of the loop).
constexpr uint64_t REFUSED_RETRY_NS = 10000000;

class DisplaySurface final : public zel::DisplaySurface, public IAction::INotify {
 public:
  struct Request {
    IAction::Id id;
    common::graphics::Rectangle rect;
  };
  // The updates one primitive sent down carries.
  typedef std::vector<Request> Requests;

  // Answers upstream through action; the framebuffer outlives the stage.
  DisplaySurface(IDisplaySurface& downstream, Action& action, const IImage& framebuffer);
  ~DisplaySurface();

  void Attach(IDisplaySurface::INotify& notify) override { m_downstream.Attach(notify); }
  void Detach(IDisplaySurface::INotify& notify) override { m_downstream.Detach(notify); }
  void CursorDefine(CursorId id, const cursor::Animation& shape) override { m_downstream.CursorDefine(id, shape); }
  void CursorSet(CursorId id) override { m_downstream.CursorSet(id); }
  // Transparent to sizes in both directions.
  ISizeManager& AsSizeManager() override { return m_downstream.AsSizeManager(); }
  void Render(IAction::Id id, const ZEL& primitive) override;
  int64_t TimeToReady() override { return m_downstreamSurface.TimeToReady(); }
  waitable::WaitObject AsWaitObject() override { return m_downstreamSurface.AsWaitObject(); }
  void OnAction(IAction::Id id, uint32_t value) override;

  // Distinct areas waiting, the updates among them, primitives in flight.
  size_t QueuedAreas() const { return m_queue.size(); }
  size_t QueuedRequests() const { return m_queuedRequests; }
  size_t InFlight() const { return m_sent.size(); }
  bool Waiting() const { return m_scheduler.Present(); }

 private:
  // One area to send and the updates it carries (an update equal to or inside
  // a queued area joins it instead of queueing its pixels twice).
  struct Area {
    common::graphics::Rectangle rect;
    Requests requests;
  };

  void Queue(const Request& request);
  void SchedulerStart();
  void OnSubsurfaceReady();
  void SubRenderScheduled();
  // The next down id not still in flight (ids wrap).
  uint32_t TakeDownId();
  void RenderDown(uint32_t downId, const ZEL& primitive);

  IDisplaySurface& m_downstream;
  ISurface& m_downstreamSurface;
  Action* m_pAction;
  const IImage& m_framebuffer;
  std::vector<Area> m_queue;
  size_t m_queuedRequests = 0;
  std::map<uint32_t, Requests> m_sent;
  uint32_t m_nextDownId = 0;
  dispatch::Registration m_scheduler;
  waitable::Timer m_retryTimer;
  // Down ids rendered and refused inside that same render.
  bool m_rendering = false;
  bool m_refusedInside = false;
};

class Display final : public decorator::Display {
 public:
  // Listens to the acknowledgements of the display below until it goes.
  Display(IDisplay& downstream, const IImage& framebuffer);
  ~Display() override;
  IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  IAction& AsAction() override { return m_action; }
  DisplaySurface& Surface() { return m_surface; }

 private:
  zel::Action m_action;
  DisplaySurface m_surface;
};

}  // namespace repair
}  // namespace zel
