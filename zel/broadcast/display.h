// The fan-out display renders every primitive to each attached downstream
// display and merges their acknowledgements into one answer upstream; the mode
// says which downstreams gate readiness, decide the answer and are heard for
// size requests. Each primitive in flight takes one slot of a recycled table;
// the slot is the id sent down, the top bit of a down id is the fan-out's own
// (frames it sends to one downstream by itself).
//
// A downstream never ends up stale: one added late is given the size, the
// cursors and the whole framebuffer; an area it refused without the upstream
// being told to send it again is re-rendered to it alone once it is ready; one
// that stops answering is capped and treated as stalled. Removing a downstream
// settles its share of everything in flight.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "zel/action/action.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/display.h"

namespace zel {

enum class FanOutMode : int32_t {
  Immediate = 0,  // always ready; answered 0 at once
  First = 1,      // the first downstream gates, answers and asks for sizes
  Any = 2,        // any ready one gates; the first delivered answer counts
  All = 3,        // all must be ready; any refusal counts at once
};

namespace broadcast {

class Display;

// A sub-surface over the downstreams' surfaces at the time it was made.
class Surface final : public ISurface {
 public:
  explicit Surface(std::vector<ISurface*> surfaces) : m_surfaces(std::move(surfaces)) { m_event.Set(); }
  void Render(IAction::Id id, const ZEL& primitive) override;
  int64_t TimeToReady() override { return 0; }
  waitable::WaitObject AsWaitObject() override { return m_event.AsWaitObject(); }

 private:
  friend class Display;
  std::vector<ISurface*> m_surfaces;
  waitable::FastEvent m_event;
};

class Display : public IDisplay, public zel::DisplaySurface, public ISizeManager::ISizeNotify {
 public:
  // The id of every frame the fan-out renders to one downstream by itself
  // (the priming frame and re-renders); bit 31 marks them.
  static constexpr IAction::Id OWN_ID = 0x80000000;
  static constexpr uint64_t TABLE_GROWTH = 4096;
  // Slots stay below bit 31.
  static constexpr uint64_t TABLE_LIMIT = 0x80000000;
  // A downstream with this many primitives unanswered is stalled.
  static constexpr uint64_t MAX_IN_FLIGHT = 65536;
  // Cursor shapes kept for downstreams added later.
  static constexpr size_t MAX_CURSORS = 64;

  // framebuffer (not owned, may be null) primes and repairs downstreams.
  Display(FanOutMode mode, const IImage* framebuffer, uint64_t maxInFlight = MAX_IN_FLIGHT);
  virtual ~Display();

  // The downstream must stay until it is removed; Remove of one not added
  // does nothing.
  void Add(IDisplay& downstream);
  void Remove(IDisplay& downstream);
  size_t GetDownstreamCount() const { return m_live; }
  bool IsReady() const { return m_ready; }
  uint64_t GetTableCapacity() const { return m_table.size(); }
  uint64_t GetEntriesInUse() const { return m_inUse; }

  ISurface* Create(const common::graphics::Extent& extent) override;
  void Destroy(ISurface* surface) override;
  IDisplaySurface& AsDisplaySurface() override { return *this; }
  IAction& AsAction() override { return m_action; }

  void Attach(IDisplaySurface::INotify&) override {}
  void Detach(IDisplaySurface::INotify&) override {}
  void CursorDefine(CursorId id, const cursor::Animation& shape) override;
  void CursorSet(CursorId id) override;
  ISizeManager& AsSizeManager() override { return m_sizes; }

  void Render(IAction::Id id, const ZEL& primitive) override;
  int64_t TimeToReady() override;
  waitable::WaitObject AsWaitObject() override { return m_readyEvent.AsWaitObject(); }

  void OnResizeEvent(common::graphics::Extent size) override { m_sizes.NotifyResize(size); }

 private:
  class DownstreamDisplay;
  // SurfaceResize goes to every downstream; requests come up from those the
  // mode listens to.
  class Sizes : public zel::SizeManager {
   public:
    explicit Sizes(Display& owner) : m_owner(owner) {}
    void SurfaceResize(common::graphics::Extent size) override { m_owner.SurfaceResize(size); }

   private:
    Display& m_owner;
  };
  struct Entry {
    uint32_t link;     // next free slot while free, the up id in use
    uint32_t last;     // the last delivered answer, NOACTION before one
    uint32_t upValue;  // what went upstream, once answered
    uint32_t serial;   // which render took the slot
    uint64_t state;    // FREE, or ANSWERED | answers still expected
    common::graphics::Rectangle rect;
  };
  static constexpr uint64_t FREE = ~uint64_t(0);
  static constexpr uint64_t ANSWERED = uint64_t(1) << 63;
  static constexpr uint64_t COUNT = ANSWERED - 1;

  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  void SurfaceResize(common::graphics::Extent size);
  void Notify(IAction::Id id, uint32_t value) { m_action.Notify(id, value); }
  void OnDownstreamAction(DownstreamDisplay& r, IAction::Id s, uint32_t value);
  void OnDownstreamReady(DownstreamDisplay& r);
  bool TakeSlot(uint32_t& slot);
  void FreeSlot(uint32_t slot);
  DownstreamDisplay* FirstLive() const;
  bool HeardForSize(const DownstreamDisplay& r) const;
  void Select(DownstreamDisplay& r);
  void Deselect(DownstreamDisplay& r);
  void BecomeWaiting(DownstreamDisplay& r);
  void Stall(DownstreamDisplay& r);
  void Unstall(DownstreamDisplay& r);
  void MarkDirty(DownstreamDisplay& r, const common::graphics::Rectangle& rect);
  void SetRetryLater(DownstreamDisplay& r, bool retry);
  void ScheduleRepaint(DownstreamDisplay& r);
  void Repaint(DownstreamDisplay& r);
  void UpdateReady();
  void Enter() { ++m_depth; }
  // Records removed while the fan-out was busy go once nothing runs.
  void Leave();

  const FanOutMode m_mode;
  zel::Action m_action;
  Sizes m_sizes;
  std::vector<std::unique_ptr<DownstreamDisplay>> m_records;
  size_t m_live = 0;
  uint64_t m_readyCount = 0;
  std::vector<Entry> m_table;
  uint64_t m_inUse = 0;
  uint32_t m_freeHead = 0;
  uint32_t m_serial = 0;
  waitable::FastEvent m_readyEvent;
  bool m_ready = false;
  const IImage* m_pFramebuffer;
  common::graphics::Extent m_lastSize;
  const uint64_t m_maxInFlight;
  unsigned m_depth = 0;
  // Downstreams whose refused re-render waits for the next primitive.
  size_t m_retries = 0;
  bool m_purge = false;
  // Cursor shapes in definition order, and the one set last.
  std::map<CursorId, cursor::Animation> m_cursors;
  std::deque<CursorId> m_cursorOrder;
  bool m_cursorSet = false;
  CursorId m_lastCursor = 0;
  std::vector<std::unique_ptr<Surface>> m_subSurfaces;
};

}  // namespace broadcast
}  // namespace zel
