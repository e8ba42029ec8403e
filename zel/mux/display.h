// The port multiplexer lets up to 256 upstream chains share one downstream
// display. Each port is a display of its own; its primitives go down under ids
// that carry the port number in bits 24 to 31 and a slot of the port's table
// in bits 0 to 23, so each acknowledgement finds its way back to the port and
// the id it was rendered with. Size requests from below go to the newest port.
#pragma once

#include <cstdint>
#include <memory>

#include "zel/action/action.h"
#include "zel/decorator/decorator.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/display.h"

namespace zel {
namespace mux {

constexpr unsigned MAX_PORTS = 256;
constexpr unsigned PORT_SHIFT = 24;
// Slots a port can have in flight: all of bits 0 to 23.
constexpr uint64_t SLOT_LIMIT = uint64_t(1) << PORT_SHIFT;
constexpr uint64_t TABLE_GROWTH = 4096;

// What every port renders, asks for readiness and sends cursors through.
class DisplaySurfaceMux : public decorator::DisplaySurface {
 public:
  using decorator::DisplaySurface::DisplaySurface;
};

class SizeManagerMux : public ISizeManager::ISizeNotify {
 public:
  // One port's size manager: SurfaceResize goes below, requests from below
  // go to the port's upstream, or to port 0's while the port has none.
  class SizeManager final : public zel::SizeManager, public ISizeManager::ISizeNotify {
   public:
    explicit SizeManager(SizeManagerMux& mux);
    void SurfaceResize(common::graphics::Extent size) override;
    void OnResizeEvent(common::graphics::Extent size) override { NotifyResize(size); }
    // A notify of its own above (not the default link to port 0).
    bool HasUpstream() const;

   private:
    SizeManagerMux& m_mux;
  };

  explicit SizeManagerMux(ISizeManager& downstream) : m_downstream(downstream) {}
  // To port 0's own upstream; dropped without one.
  void OnResizeEvent(common::graphics::Extent size) override;

 private:
  friend class DisplayMux;
  ISizeManager& m_downstream;
  SizeManager* m_ports[MAX_PORTS] = {};
};

class ActionMux : public IAction::INotify {
 public:
  // One port's acknowledgements and its table from slots to up ids.
  class Action final : public IAction {
   public:
    Action(unsigned port, uint64_t slotLimit);
    void Attach(INotify& notify) override { m_pNotify = &notify; }
    // No assertion: with nothing attached it returns a notify that drops.
    INotify& Detach() override;
    // A slot for up id; false when every slot the port may have is in use.
    bool Map(Id up, uint32_t& slot);
    INotify* Upstream() const { return m_pNotify; }
    unsigned GetPort() const { return unsigned(m_port); }
    uint64_t GetCapacity() const { return m_capacity; }
    uint64_t GetInUse() const { return m_inUse; }

   private:
    friend class ActionMux;
    struct Entry {
      uint32_t link;  // next free slot while free, the up id in use
      uint64_t state;
    };
    static constexpr uint64_t FREE = ~uint64_t(0);
    void Grow();

    const uint64_t m_port;
    const uint64_t m_slotLimit;
    std::unique_ptr<Entry[]> m_table;
    uint64_t m_capacity = 0;
    uint64_t m_inUse = 0;
    uint32_t m_freeHead = 0;
    INotify* m_pNotify = nullptr;
  };

  ActionMux() = default;
  // An id the multiplexer never gave (a slot beyond its port's table) is
  // logged and raised as zel::Exception to whoever delivered it.
  void OnAction(IAction::Id id, uint32_t value) override;

 private:
  friend class DisplayMux;
  Action* m_ports[MAX_PORTS] = {};
};

class DisplayMux {
 public:
  // One port, as the component above it sees it.
  class Display final : public zel::Display {
   public:
    Display(IDisplaySurface& surface, IAction& action) : zel::Display(surface, action) {}
    ~Display() = default;
  };

  // slotLimit (a multiple of 4096, at most SLOT_LIMIT) bounds each port's
  // primitives in flight.
  explicit DisplayMux(IDisplay& downstream, uint64_t slotLimit = SLOT_LIMIT);
  ~DisplayMux();

  // The next port, numbered from the lowest free one; null when all 256 are
  // taken.
  Display* Create();
  // Primitives still in flight on the port are forgotten.
  void Destroy(IDisplay* port);

  // The port's table (tests and diagnostics).
  const ActionMux::Action* GetPortAction(unsigned port) const {
    return port < MAX_PORTS ? m_actions.m_ports[port] : nullptr;
  }

 private:
  class PortSurface;
  struct Port;

  DisplayMux(const DisplayMux&) = delete;
  DisplayMux& operator=(const DisplayMux&) = delete;
  // Below, size requests go to the newest port there is.
  void AttachNewestPort();

  IDisplay& m_downstream;
  const uint64_t m_slotLimit;
  DisplaySurfaceMux m_surface;
  SizeManagerMux m_sizes;
  ActionMux m_actions;
  std::unique_ptr<Port> m_ports[MAX_PORTS];
  uint64_t m_created = 0;
};

}  // namespace mux
}  // namespace zel
