// The bottom of every display chain: primitives, sizes and cursor shapes
// become display-protocol messages on channels 1 to 5 of a multiplexer, the
// viewer's acknowledgements and size requests come back on 2 and 3. Each
// primitive goes out under a wire id, an index of a 32768-entry table (last
// freed, first reused) that maps it back to the id of the stage above until
// the viewer acknowledges it; readiness follows the multiplexer's backlog, so
// stages above hold back before the output blocks.
//
// A viewer's malformed message ends its connection (the multiplexer's ended
// event), never the process. Size and cursor messages are never lost to
// back-pressure: the latest of each kind waits and goes before the next
// primitive.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/mux/mux.h"
#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "zel/action/action.h"
#include "zel/protocol/encode/latest.h"
#include "zel/protocol/protocol.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/display.h"

namespace zel {
namespace protocol {
namespace encode {

class IStreamInfo {
 public:
  // The connection's one-way latency in nanoseconds.
  virtual uint64_t Latency() = 0;

 protected:
  ~IStreamInfo() = default;
};

// When a wire id is free again: after the viewer's acknowledgement, or (for
// a recording, which has no viewer) as soon as its primitive is written, each
// primitive then answered with 0 at once.
enum class Release { OnAcknowledgement, OnWrite };

// Bytes per second assumed while the multiplexer has measured nothing.
constexpr uint64_t DEFAULT_BANDWIDTH = 0x300000;

// The wire-id table: entry i is wire id i. The free list is last in, first
// out and starts 0, 1, 2, ...
class Action final : public zel::Action {
 public:
  static constexpr uint32_t SIZE = WIRE_IDS;
  static constexpr uint32_t NONE = SIZE;

  Action();
  bool Full() const { return m_head == NONE; }
  uint32_t InUse() const { return m_inUse; }
  bool IsInUse(uint32_t index) const { return index < SIZE && m_used[index]; }
  // The index Map gives next.
  uint32_t Peek() const { return m_head; }
  // Takes the free head for upstream id (the table must not be full).
  uint32_t Map(Id upstream);
  void SetCost(uint32_t index, uint32_t cost) { m_table[index].cost = cost; }
  uint32_t Cost(uint32_t index) const { return m_table[index].cost; }
  // Frees an entry in use; returns its upstream id.
  Id Unmap(uint32_t index);

 private:
  struct Entry {
    uint32_t link;  // the upstream id while in use, the next free index while free
    uint32_t cost;
  };
  std::unique_ptr<Entry[]> m_table;
  std::vector<bool> m_used;
  uint32_t m_head = 0;
  uint32_t m_inUse = 0;
};

class Display final : public IDisplay, public zel::DisplaySurface {
 public:
  // Opens channels 2, 1, 3, 4 and 5 of mux and starts reading 2 and 3. The
  // encoder goes before mux does.
  Display(common::mux::Mux& mux, IStreamInfo& info, Release release = Release::OnAcknowledgement);
  ~Display();

  // IDisplay: no sub-surfaces.
  ISurface* Create(const common::graphics::Extent&) override { return nullptr; }
  void Destroy(ISurface*) override {}
  IDisplaySurface& AsDisplaySurface() override { return *this; }
  IAction& AsAction() override { return m_action; }

  // IDisplaySurface.
  void Attach(IDisplaySurface::INotify&) override {}
  void Detach(IDisplaySurface::INotify&) override {}
  void CursorDefine(CursorId id, const cursor::Animation& shape) override;
  void CursorSet(CursorId id) override;
  ISizeManager& AsSizeManager() override { return m_sizes; }

  // ISurface. Answers NOACTION at once, sending nothing, while all wire ids
  // are out or the multiplexer holds an earlier packet; a Blt or Image of no
  // area is answered 0 and not sent.
  void Render(IAction::Id id, const ZEL& primitive) override;
  // How long the backlog takes to drain at the measured bandwidth; while all
  // wire ids are out, at least a millisecond.
  int64_t TimeToReady() override;
  // The multiplexer's writable event; while all wire ids are out, an event
  // set when one comes back.
  waitable::WaitObject AsWaitObject() override;

  const Action& GetTable() const { return m_action; }

 private:
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  class Sizes final : public zel::SizeManager {
   public:
    explicit Sizes(Display& owner) : m_owner(owner) {}
    // Announces the size to the viewer.
    void SurfaceResize(common::graphics::Extent size) override;
    using zel::SizeManager::NotifyResize;

   private:
    Display& m_owner;
  };

  void OnAcknowledgements();
  void OnSizeRequest();
  // Reads one channel message into buffer (grown to what it needs); false
  // when none is there or the connection ended (reading then stops).
  bool ReadMessage(common::mux::Stream& channel, std::vector<uint8_t>& buffer, uint64_t& size,
                   dispatch::Registration& reading);
  // A malformed message: logs, stops reading and ends the connection.
  void EndConnection();
  // Frees a wire id and wakes waiters when the table was full.
  IAction::Id Free(uint32_t index);
  // What the viewer's answer to a message of size bytes is raised by.
  uint32_t CostOf(uint64_t size);
  uint64_t Bandwidth();

  common::mux::Mux& m_mux;
  IStreamInfo& m_info;
  const Release m_release;
  // Opened in this order, closed in the reverse.
  common::mux::Stream m_acks;
  common::mux::Stream m_primitives;
  common::mux::Stream m_size;
  common::mux::Stream m_cursor;
  common::mux::Stream m_spare;
  LatestOutput m_sizeOutput;
  LatestOutput m_cursorOutput;
  Action m_action;
  Sizes m_sizes;
  waitable::FastEvent m_idFree;
  std::vector<uint8_t> m_ackBuffer;
  std::vector<uint8_t> m_sizeBuffer;
  dispatch::Registration m_readAcks;
  dispatch::Registration m_readSize;
};

}  // namespace encode
}  // namespace protocol
}  // namespace zel
