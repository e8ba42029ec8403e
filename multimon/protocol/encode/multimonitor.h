// The server end of the multi-monitor channel: reads each layout message the
// viewer sends, decodes it and hands the list to its listeners in attach
// order. A malformed message ends only this service: from then on it drops
// what arrives instead of decoding it, so the channel keeps draining and the
// session's other channels are never held up behind it.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/dispatch/registration.h"
#include "framework/util/listeners.h"
#include "multimon/monitor.h"

namespace stream {
class WaitableIOStream;
}

namespace multimon {
namespace protocol {
namespace encode {

class MultiMonitor : public IMultiMonitor {
 public:
  // additions: non-zero reads the per-monitor additions (the session passes
  // 0xFFFFFFFF). No listeners, not reading until EnableEvents.
  MultiMonitor(stream::WaitableIOStream& stream, uint32_t additions);
  virtual ~MultiMonitor();

  void AttachNotify(INotify& n) override;
  void DetachNotify(INotify& n) override;
  // Writes the one-byte request for the viewer's layout.
  void GetMonitors() override;

  // Reads messages whenever the channel has one; idempotent.
  void EnableEvents();
  void DisableEvents();
  bool EventsEnabled() const { return m_data.Present(); }
  // True once a malformed message ended the service.
  bool IsEnded() const { return m_ended; }

  // Takes the next message; the action of the channel registration.
  void OnData();

 private:
  MultiMonitor(const MultiMonitor&) = delete;
  MultiMonitor& operator=(const MultiMonitor&) = delete;

  void Handle(const uint8_t* data, uint64_t size);
  void Deliver(const MonitorList& list);
  void End();

  stream::WaitableIOStream& m_stream;
  uint32_t m_additions;
  util::Listeners<INotify> m_listeners;
  std::vector<uint8_t> m_buffer;
  bool m_ended = false;
  dispatch::Registration m_data;
};

}  // namespace encode
}  // namespace protocol
}  // namespace multimon
