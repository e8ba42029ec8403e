/*
 * Sends messages on a multiplexer channel without blocking the caller. Write tries the channel
 * first and lists what it refuses; Flush drains that list from the front, called by Write or by
 * the channel's event.
 */
#include "zel/protocol/encode/latest.h"

#include "framework/logging/processlogfile.h"
#include "framework/stream/stream.h"

namespace zel {
namespace protocol {
namespace encode {

LatestOutput::LatestOutput(common::mux::OutputStream& channel, uint64_t maxWaiting)
    : m_channel(channel), m_maxWaiting(maxWaiting) {}

bool LatestOutput::TrySend(const buffer::Buffer& m) {
  // Only a full channel counts as a refusal; other exceptions pass through to the caller.
  try {
    m_channel.Write(m);
    return true;
  } catch (stream::WouldBlockException&) {
    return false;
  }
}

void LatestOutput::Write(uint64_t key, const buffer::Buffer& m) {
  // A new message must not overtake waiting ones, so the channel is tried directly only while the
  // list is empty.
  if (m_waiting.empty() && TrySend(m)) return;
  for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
    if (it->key != key) continue;
    m_bytes -= it->bytes.Size();
    m_waiting.erase(it);
    break;
  }
  m_waiting.emplace_back(key, m);
  m_bytes += m.Size();
  // Replaced bytes are already subtracted here, so repeating one key at a constant size never adds
  // up.
  if (m_bytes > m_maxWaiting) {
    logging::ProcessLogFile::Error("zel.protocol.encode.LatestOutput.Write",
                                   "channel %d: %lu bytes wait for a viewer that does not read, connection ended",
                                   int(m_channel.GetId()), (unsigned long)m_bytes);
    m_waiting.clear();
    m_bytes = 0;
    m_ready.Remove();
    m_channel.EndConnection();
    return;
  }
  Flush();
}

bool LatestOutput::Flush() {
  while (!m_waiting.empty()) {
    const buffer::HeapBuffer& head = m_waiting.front().bytes;
    if (!TrySend(head.AsBuffer())) break;
    // head refers into the front element, so its size is taken off before the pop destroys it.
    m_bytes -= head.Size();
    m_waiting.pop_front();
  }
  if (m_waiting.empty()) {
    m_ready.Remove();
    return true;
  }
  // The channel's writable event can be set while an earlier packet still
  // drains; a refused attempt unsets it, so this waits for the next drain.
  m_ready.AddOnce(m_channel, [this] { Flush(); });
  return false;
}

}  // namespace encode
}  // namespace protocol
}  // namespace zel
