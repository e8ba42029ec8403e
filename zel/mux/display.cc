/*
 * Several upstream displays are joined onto one downstream display by rewriting primitive ids.
 * PortSurface::Render takes a slot from the port's table and sends the primitive down under port
 * and slot combined; ActionMux::OnAction splits the returning id, frees the slot and passes the
 * original id up. Resize events take a separate path, through the size manager of the port created
 * last. Create and Destroy keep the port tables of both multiplexers and the attachment below in
 * step.
 */
#include "zel/mux/display.h"

#include "framework/logging/processlogfile.h"
#include "runtime/qel.h"
#include "zel/zel/exception.h"

namespace zel {
namespace mux {

namespace {

using logging::ProcessLogFile;

constexpr char kRender[] = "zel.mux.DisplaySurface.Render";
constexpr char kOnAction[] = "zel.mux.Action.OnAction";

// What Detach of a port's action returns when nothing was attached.
class DropNotify : public IAction::INotify {
 public:
  void OnAction(IAction::Id, uint32_t) override {}
};
DropNotify g_dropNotify;

}  // namespace

// Only Render is translated per port; cursors, readiness and the wait object are those of the
// shared surface.
class DisplayMux::PortSurface final : public zel::DisplaySurface {
 public:
  PortSurface(DisplaySurfaceMux& below, SizeManagerMux::SizeManager& sizes, ActionMux::Action& action)
      : m_below(below), m_sizes(sizes), m_action(action) {}

  void Attach(INotify&) override {}
  void Detach(INotify&) override {}
  void CursorDefine(CursorId id, const cursor::Animation& shape) override { m_below.CursorDefine(id, shape); }
  void CursorSet(CursorId id) override { m_below.CursorSet(id); }
  ISizeManager& AsSizeManager() override { return m_sizes; }
  // If no slot is left the primitive does not go down, and its id is answered with NOACTION from
  // inside this call, so the sender's OnAction may run before Render returns.
  void Render(IAction::Id id, const ZEL& primitive) override {
    uint32_t slot;
    if (!m_action.Map(id, slot)) {
      // Every slot in flight: one more would spill into the port's bits.
      if (IAction::INotify* up = m_action.Upstream()) up->OnAction(id, NOACTION);
      return;
    }
    const unsigned port = m_action.GetPort();
    ProcessLogFile::DebugVerbose(kRender, "up %d (#%d) -> down %d", int(id), int(port), int(slot));
    // Port 3 and slot 5 make 0x03000005. The slot is recorded first, so an acknowledgement can be
    // matched even if it arrives during this call.
    m_below.Render(slot | (uint32_t(port) << PORT_SHIFT), primitive);
  }
  int64_t TimeToReady() override { return m_below.TimeToReady(); }
  waitable::WaitObject AsWaitObject() override { return m_below.AsWaitObject(); }

 private:
  DisplaySurfaceMux& m_below;
  SizeManagerMux::SizeManager& m_sizes;
  ActionMux::Action& m_action;
};

// Members are destroyed in reverse order, display first, so nothing outlives what it refers to:
// the display uses surface and action, the surface uses sizes and action.
struct DisplayMux::Port {
  std::unique_ptr<SizeManagerMux::SizeManager> sizes;
  std::unique_ptr<ActionMux::Action> action;
  std::unique_ptr<PortSurface> surface;
  std::unique_ptr<Display> display;
  // Creation number, higher is newer. Port numbers are reused and cannot tell age.
  uint64_t order = 0;
};

SizeManagerMux::SizeManager::SizeManager(SizeManagerMux& mux) : m_mux(mux) { m_pNotify = &mux; }

void SizeManagerMux::SizeManager::SurfaceResize(common::graphics::Extent size) {
  m_mux.m_downstream.SurfaceResize(size);
}

bool SizeManagerMux::SizeManager::HasUpstream() const {
  return m_pNotify && m_pNotify != static_cast<const ISizeManager::ISizeNotify*>(&m_mux);
}

void SizeManagerMux::OnResizeEvent(common::graphics::Extent size) {
  SizeManager* port0 = m_ports[0];
  // Port 0's default link is this very object, so without the HasUpstream test the event would
  // come straight back here.
  if (port0 && port0->HasUpstream()) port0->NotifyResize(size);
}

ActionMux::Action::Action(unsigned port, uint64_t slotLimit) : m_port(port), m_slotLimit(slotLimit) { Grow(); }

IAction::INotify& ActionMux::Action::Detach() {
  INotify* previous = m_pNotify;
  m_pNotify = nullptr;
  return previous ? *previous : g_dropNotify;
}

// Free entries form a list by index, and a link equal to the capacity ends it. Map calls this only
// when m_freeHead equals m_capacity, so the head already names the first new entry: growing from
// 4096 to 8192, slot 4096 is next.
void ActionMux::Action::Grow() {
  const uint64_t capacity = m_capacity + TABLE_GROWTH;
  std::unique_ptr<Entry[]> table(new Entry[capacity]);
  for (uint64_t i = 0; i < m_capacity; ++i) table[i] = m_table[i];
  for (uint64_t i = m_capacity; i < capacity; ++i) table[i] = Entry{uint32_t(i + 1), FREE};
  m_table = std::move(table);
  m_capacity = capacity;
}

bool ActionMux::Action::Map(Id up, uint32_t& slot) {
  if (m_freeHead == m_capacity) {
    if (m_capacity + TABLE_GROWTH > m_slotLimit) return false;
    Grow();
  }
  slot = m_freeHead;
  Entry& e = m_table[slot];
  // The link must be read before the entry is overwritten with the up id, which shares the field.
  m_freeHead = e.link;
  e = Entry{up, 0};
  ++m_inUse;
  return true;
}

void ActionMux::OnAction(IAction::Id id, uint32_t value) {
  const unsigned port = id >> PORT_SHIFT;
  const uint32_t slot = id & uint32_t(SLOT_LIMIT - 1);
  Action* a = m_ports[port];
  // Acknowledgements for a port that has been destroyed are dropped.
  if (!a) return;
  if (slot >= a->m_capacity) {
    ProcessLogFile::Error("", "Protocol error: aid %d entry %d", int(slot), int(a->m_capacity));
    throw Exception();
  }
  Action::Entry& e = a->m_table[slot];
  // A second acknowledgement of the same slot ends here, before it could put the slot on the free
  // list twice.
  if (e.state == Action::FREE) return;
  // Saved first, because freeing the entry overwrites it.
  const IAction::Id up = e.link;
  e = Action::Entry{a->m_freeHead, Action::FREE};
  a->m_freeHead = slot;
  --a->m_inUse;
  ProcessLogFile::DebugVerbose(kOnAction, "up %d (#%d) <- down %d", int(up), int(port), int(slot));
  // Comes last, with the slot already free: the receiver may render again at once and make the
  // table grow, so neither e nor the table is touched afterwards.
  if (a->m_pNotify) a->m_pNotify->OnAction(up, value);
}

DisplayMux::DisplayMux(IDisplay& downstream, uint64_t slotLimit)
    : m_downstream(downstream),
      m_slotLimit(slotLimit),
      m_surface(downstream.AsDisplaySurface()),
      m_sizes(downstream.AsDisplaySurface().AsSizeManager()),
      m_actions() {
  // Tables start at one growth step and grow by whole steps, so the limit has to be a multiple of
  // it.
  QEL_ASSERT_MSG(slotLimit >= TABLE_GROWTH && slotLimit <= SLOT_LIMIT && slotLimit % TABLE_GROWTH == 0, "slotLimit");
  m_downstream.AsAction().Attach(m_actions);
}

DisplayMux::~DisplayMux() {
  for (unsigned p = 0; p < MAX_PORTS; ++p)
    if (m_ports[p]) Destroy(m_ports[p]->display.get());
  // Both attachments refer to members of this object, so they are undone before those members go.
  m_downstream.AsAction().Detach();
  m_sizes.m_downstream.Detach();
}

DisplayMux::Display* DisplayMux::Create() {
  unsigned p = 0;
  while (p < MAX_PORTS && m_ports[p]) ++p;
  if (p == MAX_PORTS) return nullptr;
  std::unique_ptr<Port> port(new Port);
  port->action.reset(new ActionMux::Action(p, m_slotLimit));
  port->sizes.reset(new SizeManagerMux::SizeManager(m_sizes));
  port->surface.reset(new PortSurface(m_surface, *port->sizes, *port->action));
  port->display.reset(new Display(*port->surface, *port->action));
  port->order = ++m_created;
  m_actions.m_ports[p] = port->action.get();
  m_sizes.m_ports[p] = port->sizes.get();
  m_ports[p] = std::move(port);
  // Done once the port is entered in both multiplexers, so events from below find it complete.
  m_sizes.m_downstream.Attach(*m_ports[p]->sizes);
  return m_ports[p]->display.get();
}

void DisplayMux::Destroy(IDisplay* display) {
  unsigned p = 0;
  while (p < MAX_PORTS && !(m_ports[p] && m_ports[p]->display.get() == display)) ++p;
  QEL_ASSERT_MSG(p < MAX_PORTS, "pDisplay");
  // The local owner keeps the port alive until the function returns, after another size manager
  // has been attached below.
  std::unique_ptr<Port> port = std::move(m_ports[p]);
  QEL_ASSERT_MSG(port->surface, "pSurface");
  m_sizes.m_ports[p] = nullptr;
  m_actions.m_ports[p] = nullptr;
  // Below must not keep notifying the size manager that goes now.
  AttachNewestPort();
}

void DisplayMux::AttachNewestPort() {
  Port* newest = nullptr;
  // With ports 0, 1 and 2 made in turn and 1 then destroyed and recreated, port 1 has order 4 and
  // wins over port 2.
  for (unsigned p = 0; p < MAX_PORTS; ++p)
    if (m_ports[p] && (!newest || m_ports[p]->order > newest->order)) newest = m_ports[p].get();
  if (newest)
    m_sizes.m_downstream.Attach(*newest->sizes);
  else
    m_sizes.m_downstream.Attach(m_sizes);
}

}  // namespace mux
}  // namespace zel
