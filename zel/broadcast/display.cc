/*
 * Sends each primitive to several downstream displays and folds their answers into one. Render
 * takes a table slot, whose index is the id the downstreams see, and sets a pending bit for each
 * receiver; OnDownstreamAction clears the bits, decides by mode when to answer upstream, and frees
 * the slot after the last one. Refused areas gather in one dirty box per downstream and are
 * rendered again from the framebuffer under OWN_ID. Answers may arrive inside a downstream's
 * Render, so removed records are erased only when the outermost Leave runs.
 */
#include "zel/broadcast/display.h"

#include <algorithm>
#include <utility>

#include "runtime/qel.h"
#include "zel/zel/geometry.h"

namespace zel {
namespace broadcast {

using common::graphics::Box;
using common::graphics::Extent;
using common::graphics::Rectangle;

// One downstream with its bookkeeping, attached as that display's notify so that an answer arrives
// with its record known. It counts in m_readyCount exactly when it is selected and neither waiting
// nor stalled; whatever changes one of these three flags must keep the count in step.
class Display::DownstreamDisplay final : public IAction::INotify {
 public:
  DownstreamDisplay(Display& owner, IDisplay& display)
      : display(display),
        surface(display.AsDisplaySurface()),
        target(surface.AsSurface()),
        sizes(surface.AsSizeManager()),
        m_owner(owner) {}
  void OnAction(IAction::Id id, uint32_t value) override { m_owner.OnDownstreamAction(*this, id, value); }

  // Slot 70, for example, is bit 6 of word 1. Only this test checks the range; setting and
  // clearing rely on pending covering the whole table.
  bool IsPending(uint32_t s) const { return s / 64 < pending.size() && (pending[s / 64] >> (s % 64) & 1); }
  void SetPending(uint32_t s) { pending[s / 64] |= uint64_t(1) << (s % 64); }
  void ClearPending(uint32_t s) { pending[s / 64] &= ~(uint64_t(1) << (s % 64)); }

  IDisplay& display;
  IDisplaySurface& surface;
  ISurface& target;
  ISizeManager& sizes;
  // Readiness after a refusal, and re-rendering refused areas.
  dispatch::Registration wait;
  bool selected = false;  // counts for readiness
  bool waiting = false;   // refused and not ready since
  bool stalled = false;   // too many primitives unanswered
  bool removed = false;
  bool heard = false;  // the fan-out's size notify is attached to it
  // Equals the number of bits set in pending; re-renders under OWN_ID are not counted.
  uint64_t inFlight = 0;
  // One bit per table slot: this downstream owes an answer for it.
  std::vector<uint64_t> pending;
  // Refused areas to render to it again, and the one being rendered.
  bool dirty = false;
  Box dirtyBox;
  // One re-render at a time: all of them carry OWN_ID, so two answers could not be told apart.
  bool repaintInFlight = false;
  Rectangle repaintRect;
  // A re-render refused inside its own Render by a downstream whose wait
  // object says ready is tried again only after the next primitive or
  // delivered answer, never straight away: no loop of refusals.
  bool repainting = false;
  bool retryLater = false;

 private:
  Display& m_owner;
};

void Surface::Render(IAction::Id id, const ZEL& primitive) {
  for (ISurface* s : m_surfaces) s->Render(id, primitive);
}

// A limit of 0 becomes 1, because a stalled downstream resumes only when inFlight is below the
// limit, which 0 would never allow.
Display::Display(FanOutMode mode, const IImage* framebuffer, uint64_t maxInFlight)
    : m_mode(mode), m_sizes(*this), m_pFramebuffer(framebuffer), m_maxInFlight(maxInFlight ? maxInFlight : 1) {
  m_table.resize(TABLE_GROWTH);
  // Chains the free slots by index. The last one links to the table's size, which TakeSlot reads
  // as no slot left.
  for (uint64_t i = 0; i < TABLE_GROWTH; ++i) m_table[i] = Entry{uint32_t(i + 1), NOACTION, NOACTION, 0, FREE, {}};
  if (m_mode == FanOutMode::Immediate) {
    m_ready = true;
    m_readyEvent.Set();
  }
}

Display::~Display() {
  // Goes through Remove so that notifies are detached and open ids answered. The scan restarts
  // each time because Remove may erase from m_records.
  while (m_live) {
    for (const auto& r : m_records)
      if (!r->removed) {
        Remove(r->display);
        break;
      }
  }
}

void Display::Add(IDisplay& downstream) {
  Enter();
  m_records.emplace_back(new DownstreamDisplay(*this, downstream));
  DownstreamDisplay& r = *m_records.back();
  // One bit per slot, rounded up to whole words: 65 slots would need (65 + 63) / 64 = 2.
  r.pending.assign((m_table.size() + 63) / 64, 0);
  ++m_live;
  downstream.AsAction().Attach(r);
  // In First mode only the oldest live downstream counts for readiness, and in Immediate mode none
  // does; the others still receive primitives.
  if (m_mode == FanOutMode::Any || m_mode == FanOutMode::All || (m_mode == FanOutMode::First && m_live == 1)) {
    Select(r);
    r.sizes.Attach(static_cast<ISizeNotify&>(*this));
    r.heard = true;
  }
  UpdateReady();
  if (m_lastSize.width && m_lastSize.height) {
    // These calls may lead back into Remove. The record outlives that until Leave, so testing
    // removed before each further step is enough.
    r.sizes.SurfaceResize(m_lastSize);
    // A viewer that joins late sees the pointer it would have been told of.
    for (CursorId id : m_cursorOrder)
      if (!r.removed) r.surface.CursorDefine(id, m_cursors.at(id));
    if (m_cursorSet && !r.removed) r.surface.CursorSet(m_lastCursor);
    if (!r.removed) {
      MarkDirty(r, Rectangle(0, 0, m_lastSize.width, m_lastSize.height));
      if (r.dirty) Repaint(r);
    }
  }
  Leave();
}

void Display::Remove(IDisplay& downstream) {
  DownstreamDisplay* found = nullptr;
  for (const auto& r : m_records)
    if (!r->removed && &r->display == &downstream) {
      found = r.get();
      break;
    }
  if (!found) return;
  DownstreamDisplay& r = *found;
  Enter();
  // Must be asked before removed is set, since FirstLive skips removed records.
  const bool wasFirst = &r == FirstLive();
  const bool heard = r.heard;
  Deselect(r);
  if (heard) {
    r.sizes.Detach();
    r.heard = false;
  }
  SetRetryLater(r, false);
  r.removed = true;
  --m_live;
  m_purge = true;
  r.display.AsAction().Detach();
  // The callback holds a reference to this record, which is about to be erased, so it must not
  // stay registered.
  r.wait.Remove();
  for (const auto& s : m_subSurfaces)
    s->m_surfaces.erase(std::remove(s->m_surfaces.begin(), s->m_surfaces.end(), &r.target), s->m_surfaces.end());

  // Its share of everything in flight is settled now; answers go up once the
  // tables are consistent again.
  std::vector<std::pair<IAction::Id, uint32_t>> answers;
  for (uint64_t w = 0; w < r.pending.size(); ++w) {
    while (r.pending[w]) {
      // Takes the lowest set bit: bit 6 of word 1 is slot 70. Clearing it is what ends the inner
      // loop.
      const uint32_t s = uint32_t(w * 64 + uint64_t(__builtin_ctzll(r.pending[w])));
      r.ClearPending(s);
      Entry& e = m_table[s];
      if (!(e.state & ANSWERED) && m_mode == FanOutMode::First && wasFirst) {
        // The downstream that was to decide is gone: send it again.
        e.state |= ANSWERED;
        e.upValue = NOACTION;
        answers.emplace_back(e.link, NOACTION);
      }
      // Each pending bit was counted once in COUNT when the primitive was sent, so this does not
      // go below zero.
      const uint64_t count = (e.state & COUNT) - 1;
      e.state = (e.state & ANSWERED) | count;
      if (count == 0) {
        if (!(e.state & ANSWERED)) answers.emplace_back(e.link, e.last);
        FreeSlot(s);
      }
    }
  }
  r.inFlight = 0;

  if (m_mode == FanOutMode::First && wasFirst) {
    if (DownstreamDisplay* next = FirstLive()) {
      Select(*next);
      next->sizes.Attach(static_cast<ISizeNotify&>(*this));
      next->heard = true;
    }
  }
  // m_live dropped after Deselect made its own check. In All mode with three live and two ready,
  // removing the unready one gives 2 == 2, and the display becomes ready here.
  UpdateReady();
  for (const auto& a : answers) Notify(a.first, a.second);
  Leave();
}

void Display::Leave() {
  // Outer calls may still be walking m_records or holding a reference to a record, so only the
  // outermost one erases.
  if (--m_depth || !m_purge) return;
  m_purge = false;
  m_records.erase(std::remove_if(m_records.begin(), m_records.end(), [](const auto& r) { return r->removed; }),
                  m_records.end());
}

Display::DownstreamDisplay* Display::FirstLive() const {
  for (const auto& r : m_records)
    if (!r->removed) return r.get();
  return nullptr;
}

void Display::Render(IAction::Id id, const ZEL& primitive) {
  bool answered = false;
  switch (m_mode) {
    case FanOutMode::Immediate:
      Notify(id, 0);
      if (m_live == 0) return;
      answered = true;
      break;
    case FanOutMode::First:
    case FanOutMode::Any:
      // A refusal takes no slot and reaches no downstream, so nothing has to be repaired
      // afterwards.
      if (m_readyCount == 0 || m_live == 0) return Notify(id, NOACTION);
      break;
    case FanOutMode::All:
      if (m_readyCount < m_live || m_live == 0) return Notify(id, NOACTION);
      break;
  }
  uint32_t s;
  if (!TakeSlot(s)) {
    if (!answered) Notify(id, NOACTION);
    return;
  }
  const uint32_t serial = ++m_serial;
  {
    Entry& e = m_table[s];
    e = Entry{id, NOACTION, NOACTION, serial, FREE, primitive.GetDestination()};
  }
  Enter();
  uint64_t count = 0;
  // Bits and count are complete before the first downstream Render. A downstream may answer inside
  // that call, and with a count built up along the way the first answer could bring it to zero and
  // free the slot too early.
  for (const auto& r : m_records) {
    if (r->removed) continue;
    if (r->stalled) {
      // Not given more until it answers; it is re-rendered what it missed.
      MarkDirty(*r, primitive.GetDestination());
      continue;
    }
    r->SetPending(s);
    ++count;
    // With a limit of 4, the fourth unanswered primitive is still sent but stalls the downstream
    // for the fifth.
    if (++r->inFlight >= m_maxInFlight) Stall(*r);
  }
  // Reached when every live downstream is stalled; each has the area marked dirty instead.
  if (count == 0) {
    FreeSlot(s);
    Leave();
    if (!answered) Notify(id, NOACTION);
    return;
  }
  m_table[s].state = count | (answered ? ANSWERED : 0);
  // Walks by index because a nested Add may reallocate m_records.
  for (size_t i = 0; i < m_records.size(); ++i) {
    DownstreamDisplay& r = *m_records[i];
    // The slot may have been settled and taken again by a nested render.
    if (m_table[s].serial != serial || m_table[s].state == FREE) break;
    if (r.removed || !r.IsPending(s)) continue;
    r.target.Render(s, primitive);
  }
  for (size_t i = 0; m_retries && i < m_records.size(); ++i) {
    DownstreamDisplay& r = *m_records[i];
    if (!r.retryLater) continue;
    SetRetryLater(r, false);
    ScheduleRepaint(r);
  }
  Leave();
}

void Display::OnDownstreamAction(DownstreamDisplay& r, IAction::Id s, uint32_t value) {
  Enter();
  // An answer to a re-render has no table slot, so it is settled on the record alone and nothing
  // goes upstream.
  if (s & OWN_ID) {
    if (r.repaintInFlight) {
      r.repaintInFlight = false;
      if (value == NOACTION) {
        MarkDirty(r, r.repaintRect);
        if (r.repainting) SetRetryLater(r, true);
      }
    }
    if (value == NOACTION) BecomeWaiting(r);
    ScheduleRepaint(r);
    Leave();
    return;
  }
  if (value == NOACTION) BecomeWaiting(r);
  if (s >= m_table.size() || m_table[s].state == FREE || !r.IsPending(s)) {
    // Not one it owes: a duplicate or an id it was never given.
    ScheduleRepaint(r);
    Leave();
    return;
  }
  r.ClearPending(s);
  --r.inFlight;
  // link and last are copied out before FreeSlot, which reuses link for the free chain.
  Entry& e = m_table[s];
  const IAction::Id up = e.link;
  const bool wasAnswered = e.state & ANSWERED;
  // With answers NOACTION, 7 and 9, Any sends 7 up when it arrives, and 9 merely counts down. With
  // 7 and 9 under All neither decides, so the last value, 9, goes up once the count reaches zero.
  bool decides = false;
  if (!wasAnswered) switch (m_mode) {
      case FanOutMode::Any:
        decides = value != NOACTION;
        break;
      case FanOutMode::All:
        decides = value == NOACTION;
        break;
      case FanOutMode::First:
        decides = &r == FirstLive();
        break;
      case FanOutMode::Immediate:
        break;
    }
  if (value != NOACTION)
    e.last = value;
  else if (!decides && !(wasAnswered && e.upValue == NOACTION))
    // Upstream will not send this area again, so it is sent to this one alone.
    MarkDirty(r, e.rect);
  if (decides) {
    e.state |= ANSWERED;
    e.upValue = value;
  }
  const uint64_t count = (e.state & COUNT) - 1;
  e.state = (e.state & ANSWERED) | count;
  const bool answerLast = count == 0 && !wasAnswered && !decides;
  const uint32_t last = e.last;
  // Freed before Notify, which may bring the next Render and its need for a slot.
  if (count == 0) FreeSlot(s);
  if (r.stalled && r.inFlight < m_maxInFlight) Unstall(r);
  if (value != NOACTION) SetRetryLater(r, false);
  if (r.dirty) ScheduleRepaint(r);
  if (decides)
    Notify(up, value);
  else if (answerLast)
    Notify(up, last);
  Leave();
}

void Display::OnDownstreamReady(DownstreamDisplay& r) {
  Enter();
  if (r.waiting) {
    r.waiting = false;
    if (r.selected && !r.stalled) {
      ++m_readyCount;
      UpdateReady();
    }
  }
  // The same callback serves readiness and repainting. While retryLater is set the repaint is left
  // to the end of a later Render or to an accepted answer.
  if (r.dirty && !r.repaintInFlight && !r.stalled && !r.retryLater) Repaint(r);
  Leave();
}

bool Display::TakeSlot(uint32_t& slot) {
  if (m_freeHead == m_table.size()) {
    const uint64_t old = m_table.size();
    if (old + TABLE_GROWTH > TABLE_LIMIT) return false;
    // m_freeHead equals the old size here, which is the index of the first new entry, so the chain
    // goes on without relinking. Growing may move the entries: hold no Entry reference across a
    // call that can render.
    m_table.resize(old + TABLE_GROWTH);
    for (uint64_t i = old; i < old + TABLE_GROWTH; ++i)
      m_table[i] = Entry{uint32_t(i + 1), NOACTION, NOACTION, 0, FREE, {}};
    // SetPending does not check its range, so every record has to grow along with the table.
    for (const auto& r : m_records) r->pending.resize((m_table.size() + 63) / 64, 0);
  }
  slot = m_freeHead;
  m_freeHead = m_table[slot].link;
  ++m_inUse;
  return true;
}

void Display::FreeSlot(uint32_t slot) {
  Entry& e = m_table[slot];
  e.state = FREE;
  e.link = m_freeHead;
  m_freeHead = slot;
  --m_inUse;
}

void Display::Select(DownstreamDisplay& r) {
  if (r.selected) return;
  r.selected = true;
  if (!r.waiting && !r.stalled) ++m_readyCount;
  UpdateReady();
}

void Display::Deselect(DownstreamDisplay& r) {
  if (!r.selected) return;
  if (r.waiting) {
    r.wait.Remove();
    r.waiting = false;
  } else if (!r.stalled) {
    --m_readyCount;
  }
  r.selected = false;
  UpdateReady();
}

void Display::BecomeWaiting(DownstreamDisplay& r) {
  if (!r.selected || r.waiting || r.removed) return;
  r.waiting = true;
  if (!r.stalled) --m_readyCount;
  UpdateReady();
  // A wait already placed for a repaint is reused, since OnDownstreamReady handles both.
  if (!r.wait.Present()) r.wait.AddOnce(r.target, [this, &r] { OnDownstreamReady(r); });
}

void Display::Stall(DownstreamDisplay& r) {
  if (r.stalled) return;
  r.stalled = true;
  if (r.selected && !r.waiting) {
    --m_readyCount;
    UpdateReady();
  }
}

void Display::Unstall(DownstreamDisplay& r) {
  r.stalled = false;
  if (r.selected && !r.waiting) {
    ++m_readyCount;
    UpdateReady();
  }
}

void Display::MarkDirty(DownstreamDisplay& r, const Rectangle& rect) {
  // Without a framebuffer there is nothing to render again, so a refused area is simply not
  // recorded.
  if (!m_pFramebuffer || uint64_t(rect.width) * rect.height == 0) return;
  const Box b = rect.AsBox();
  if (!r.dirty) {
    r.dirtyBox = b;
    r.dirty = true;
    return;
  }
  // Grows to the bounding box: (0,0)-(10,10) and (90,90)-(100,100) become (0,0)-(100,100), and
  // everything between is rendered again too.
  r.dirtyBox = Box(std::min(r.dirtyBox.x1, b.x1), std::min(r.dirtyBox.y1, b.y1), std::max(r.dirtyBox.x2, b.x2),
                   std::max(r.dirtyBox.y2, b.y2));
}

void Display::SetRetryLater(DownstreamDisplay& r, bool retry) {
  // m_retries counts the records with the flag set, so the flag is changed only through here.
  if (r.retryLater == retry) return;
  r.retryLater = retry;
  if (retry)
    ++m_retries;
  else
    --m_retries;
}

void Display::ScheduleRepaint(DownstreamDisplay& r) {
  if (r.removed || !r.dirty || r.repaintInFlight || r.stalled || r.retryLater || r.wait.Present()) return;
  r.wait.AddOnce(r.target, [this, &r] { OnDownstreamReady(r); });
}

void Display::Repaint(DownstreamDisplay& r) {
  // The state is set before Render because the answer may come inside it; a refusal then marks the
  // area dirty again, and clearing the flag afterwards would lose that.
  r.dirty = false;
  r.repaintInFlight = true;
  r.repaintRect = ToRectangle(r.dirtyBox);
  // The pixels come from the framebuffer as it stands now, not from the refused primitive.
  const BltRef blt(r.repaintRect, common::graphics::ORIGIN, BufferImage(*m_pFramebuffer), ZEL::DEFAULT_FLAG);
  r.repainting = true;
  r.target.Render(OWN_ID, blt);
  r.repainting = false;
}

void Display::UpdateReady() {
  bool ready = m_ready;
  switch (m_mode) {
    case FanOutMode::First:
    case FanOutMode::Any:
      ready = m_readyCount > 0;
      break;
    case FanOutMode::All:
      ready = m_readyCount == m_live;
      break;
    case FanOutMode::Immediate:
      break;
  }
  // The event is touched only on a change of state.
  if (ready == m_ready) return;
  m_ready = ready;
  if (ready)
    m_readyEvent.Set();
  else
    m_readyEvent.Unset();
}

int64_t Display::TimeToReady() {
  if (m_ready || m_live == 0) return 0;
  int64_t t = 0;
  bool any = false;
  // For downstream times 5 and 20, Any gives 5, All gives 20, and First takes that of the oldest
  // live one.
  for (const auto& r : m_records) {
    if (r->removed) continue;
    const int64_t rt = r->target.TimeToReady();
    if (!any)
      t = rt;
    else if (m_mode == FanOutMode::Any)
      t = std::min(t, rt);
    else if (m_mode == FanOutMode::All)
      t = std::max(t, rt);
    any = true;
    if (m_mode == FanOutMode::First) break;
  }
  // Not ready never reads as ready now: a caller waits for the wait object.
  return t > 0 ? t : 1;
}

void Display::SurfaceResize(Extent size) {
  // Kept for downstreams added later, which Add brings to this size.
  m_lastSize = size;
  Enter();
  for (size_t i = 0; i < m_records.size(); ++i)
    if (!m_records[i]->removed) m_records[i]->sizes.SurfaceResize(size);
  Leave();
}

void Display::CursorDefine(CursorId id, const cursor::Animation& shape) {
  auto it = m_cursors.find(id);
  if (it != m_cursors.end()) {
    it->second = shape;
    // A redefined shape moves to the newest end, so eviction follows the latest definition and not
    // the first.
    m_cursorOrder.erase(std::find(m_cursorOrder.begin(), m_cursorOrder.end(), id));
  } else {
    if (m_cursors.size() >= MAX_CURSORS) {
      // The oldest shape goes, never the one on show.
      auto victim = std::find_if(m_cursorOrder.begin(), m_cursorOrder.end(),
                                 [this](CursorId c) { return !m_cursorSet || c != m_lastCursor; });
      m_cursors.erase(*victim);
      m_cursorOrder.erase(victim);
    }
    m_cursors.emplace(id, shape);
  }
  m_cursorOrder.push_back(id);
  Enter();
  for (size_t i = 0; i < m_records.size(); ++i)
    if (!m_records[i]->removed) m_records[i]->surface.CursorDefine(id, shape);
  Leave();
}

void Display::CursorSet(CursorId id) {
  m_cursorSet = true;
  m_lastCursor = id;
  Enter();
  for (size_t i = 0; i < m_records.size(); ++i)
    if (!m_records[i]->removed) m_records[i]->surface.CursorSet(id);
  Leave();
}

ISurface* Display::Create(const Extent&) {
  // A snapshot of the live targets: a downstream added later is not part of this surface, while
  // Remove takes a leaving one out.
  std::vector<ISurface*> surfaces;
  for (const auto& r : m_records)
    if (!r->removed) surfaces.push_back(&r->target);
  m_subSurfaces.emplace_back(new Surface(std::move(surfaces)));
  return m_subSurfaces.back().get();
}

void Display::Destroy(ISurface* surface) {
  // A surface that is not in the list leaves it unchanged.
  m_subSurfaces.erase(std::remove_if(m_subSurfaces.begin(), m_subSurfaces.end(),
                                     [surface](const auto& s) { return s.get() == surface; }),
                      m_subSurfaces.end());
}

}  // namespace broadcast
}  // namespace zel
