#include "common/mux/queued/packetizedoutputstream.h"

#include "common/mux/mux.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "runtime/qel.h"

namespace common {
namespace mux {
namespace queued {

namespace {
typedef logging::ProcessLogFile Log;
bool Verbose() { return Log::IsEnabled(logging::LogFile::DEBUG_VERBOSE); }
}  // namespace

PacketizedOutputStream::PacketizedOutputStream(stream::IWaitableOutputStream& sub, uint64_t highWaterMark,
                                               uint64_t hardCap)
    : m_pSub(&sub), m_highWaterMark(highWaterMark), m_hardCap(hardCap) {
  m_writable.Set();
}

PacketizedOutputStream::~PacketizedOutputStream() { m_ready.Remove(); }

void PacketizedOutputStream::UpdateWritable() {
  if (m_ended || m_bytes < m_highWaterMark)
    m_writable.Set();
  else
    m_writable.Unset();
}

void PacketizedOutputStream::Drop() {
  m_ready.Remove();
  m_queue.clear();
  m_bytes = 0;
  m_ended = true;
  UpdateWritable();
}

uint64_t PacketizedOutputStream::Write(const buffer::Buffer& m) {
  if (m_ended) return m.Size();
  // A writer that waited for readiness (below the mark) always has its one
  // message taken, however large; only one that went on writing above the
  // mark meets the cap. The queue then stays within the mark plus the largest
  // message, or the cap.
  if (m_bytes >= m_highWaterMark && m_bytes + m.Size() > m_hardCap) {
    // The writer went on past every mark: end this output rather than grow.
    Log::Warning("common.mux.queued.PacketizedStream.Write",
                 "queue over its limit (%llu bytes queued, %llu more), output ended", (unsigned long long)m_bytes,
                 (unsigned long long)m.Size());
    m_overflowed = true;
    Drop();
    if (Output* channel = dynamic_cast<Output*>(m_pSub)) channel->EndConnection();
    return m.Size();
  }
  if (m_refuse && m_bytes >= m_highWaterMark) throw stream::WouldBlockException();
  m_queue.emplace_back(m);
  m_bytes += m.Size();
  if (Verbose())
    Log::DebugVerbose("common.mux.queued.PacketizedStream.Write", "Packet added to the queue, new size: %zu",
                      m_queue.size());
  UpdateWritable();
  OnStreamReady();
  if (!m_queue.empty() && !m_ended) m_ready.Add(*m_pSub, [this] { OnStreamReady(); });
  return m.Size();
}

void PacketizedOutputStream::OnStreamReady() {
  if (m_queue.empty()) {
    m_ready.Remove();
    return;
  }
  buffer::HeapBuffer& head = m_queue.front();
  uint64_t written;
  try {
    written = m_pSub->Write(head.AsBuffer());
  } catch (stream::WouldBlockException&) {
    if (Verbose())
      Log::DebugVerbose("common.mux.queued.PacketizedOutputStream.OnStreamReady",
                        "WouldBlock queue size:%zu packet len:%zu", m_queue.size(), size_t(head.Size()));
    return;
  } catch (stream::EOSException&) {
    Drop();
    return;
  }
  QEL_ASSERT_MSG(written >= head.Size(), "nWritten >= packet.Length()");
  m_bytes -= head.Size();
  m_queue.pop_front();
  UpdateWritable();
  if (m_queue.empty()) m_ready.Remove();
}

}  // namespace queued
}  // namespace mux
}  // namespace common
