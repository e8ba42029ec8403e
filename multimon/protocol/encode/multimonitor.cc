/*
 * Carries monitor layouts from a packet stream to the attached listeners and sends the request for
 * one. While events are enabled, readable input runs OnData, which takes one message into a reused
 * buffer and passes it to Handle; that decodes, logs and checks the layout before Deliver calls
 * the listeners. A message that fails on the way reaches no listener. Some failures also set
 * m_ended, after which messages are still read but no longer decoded.
 */
#include "multimon/protocol/encode/multimonitor.h"

#include <algorithm>
#include <cinttypes>

#include "framework/logging/processlogfile.h"
#include "framework/stream/stream.h"
#include "multimon/protocol/encode/layout.h"

namespace multimon {
namespace protocol {
namespace encode {

namespace {

const char* const CATEGORY = "multimon.protocol.encode";
const char* const CATEGORY_ON_DATA = "multimon.protocol.encode.MultiMonitor.OnData";
const uint64_t INITIAL_BUFFER_SIZE = 128;

using logging::ProcessLogFile;

}  // namespace

MultiMonitor::MultiMonitor(stream::WaitableIOStream& stream, uint32_t additions)
    : m_stream(stream), m_additions(additions), m_buffer(INITIAL_BUFFER_SIZE) {}

// The handler captures this, so it has to be gone before the object is.
MultiMonitor::~MultiMonitor() { DisableEvents(); }

void MultiMonitor::AttachNotify(INotify& n) { m_listeners.Add(&n); }

void MultiMonitor::DetachNotify(INotify& n) { m_listeners.Remove(&n); }

void MultiMonitor::GetMonitors() {
  ProcessLogFile::DebugVerbose("multimon.protocol.encode.MultiMonitor.GetMonitors", "%s", "");
  const uint8_t request = CMD_GET_MONITORS;
  try {
    // A full channel drops the request with a warning and nothing here retries it, so the caller
    // has to ask again.
    m_stream.Write(buffer::Buffer(&request, 1));
  } catch (stream::WouldBlockException&) {
    ProcessLogFile::Warning("multimon.protocol.encode.MultiMonitor.GetMonitors", "%s",
                            "Layout request not sent: the channel is full");
  }
}

void MultiMonitor::EnableEvents() {
  // Keeps a repeated call from adding the handler a second time.
  if (m_data.Present()) return;
  m_data.Add(m_stream.WaitableInput(), [this] { OnData(); });
}

void MultiMonitor::DisableEvents() { m_data.Remove(); }

void MultiMonitor::OnData() {
  uint64_t size = 0;
  for (;;) {
    // Built anew on each pass, because the resize below may move the storage it points to.
    buffer::VarBuffer b(m_buffer.data(), 0, m_buffer.size());
    try {
      m_stream.Read(b);
      size = b.Filled();
      break;
    } catch (stream::WouldBlockException&) {
      // No message is waiting; the handler stays in place for the next one.
      return;
    } catch (stream::EOSException&) {
      // The viewer's end marker: the session goes; nothing more to read.
      DisableEvents();
      return;
    } catch (stream::PacketizedReadException& e) {
      if (e.GetSize() > MAX_MESSAGE_SIZE) {
        // Taken in a block of its own only to drop it.
        std::vector<uint8_t> drop(e.GetSize());
        buffer::VarBuffer d(drop.data(), 0, drop.size());
        // The message has to be read to get it off the stream, or the next read would meet it
        // again.
        m_stream.Read(d);
        ProcessLogFile::Error(CATEGORY,
                              "Multimon message of %" PRIu64 " bytes exceeds the maximum of %" PRIu64 " bytes",
                              e.GetSize(), MAX_MESSAGE_SIZE);
        return;
      }
      // Grows the buffer and reads again: a 300-byte message meets 128 bytes, the buffer becomes
      // 300 and the second pass takes it. The buffer never shrinks, so later messages up to that
      // size need one read.
      m_buffer.resize(size_t(std::max<uint64_t>(e.GetSize(), m_buffer.size())));
    }
  }
  ProcessLogFile::DebugVerbose(CATEGORY_ON_DATA, "Read length: %zu\n", size_t(size));
  if (!m_ended) Handle(m_buffer.data(), size);
}

void MultiMonitor::Handle(const uint8_t* data, uint64_t size) {
  MonitorList list;
  uint32_t detail = 0;
  // A truncated message or an overlong additions block ends the service through End. A wrong
  // command, too many monitors or an overlong name costs only this message, and the next one is
  // decoded as usual.
  switch (DecodeLayout(data, size, m_additions != 0, list, detail)) {
    case DecodeResult::OK:
      break;
    case DecodeResult::BAD_COMMAND:
      ProcessLogFile::Error(CATEGORY, "Protocol error: cmd %d", int(detail));
      return;
    case DecodeResult::TRUNCATED:
      ProcessLogFile::Error(CATEGORY, "Incomplete multimon layout message of %" PRIu64 " bytes", size);
      End();
      return;
    case DecodeResult::ADDITIONS_TOO_LONG:
      ProcessLogFile::Error(CATEGORY, "Invalid multimon additions length %u bytes. Greater than max length of %u bytes",
                            detail, MAX_ADDITIONS_LENGTH);
      End();
      return;
    case DecodeResult::TOO_MANY_MONITORS:
      ProcessLogFile::Error(CATEGORY, "Layout of %u monitors exceeds the maximum of %u monitors", detail,
                            MAX_MONITOR_COUNT);
      return;
    case DecodeResult::NAME_TOO_LONG:
      ProcessLogFile::Error(CATEGORY, "Monitor name of %u bytes exceeds the maximum of %u bytes", detail,
                            MAX_NAME_LENGTH);
      return;
  }
  ProcessLogFile::DebugVerbose(CATEGORY_ON_DATA, "count: %u\n", unsigned(list.GetCount()));
  for (const Monitor& m : list) LogMonitor(CATEGORY_ON_DATA, m, true);
  // Runs after the monitors are logged, so a rejected layout can still be seen in the verbose log.
  const std::string why = CheckLayout(list);
  if (!why.empty()) {
    ProcessLogFile::Error(CATEGORY, "Layout rejected: %s", why.c_str());
    return;
  }
  Deliver(list);
}

void MultiMonitor::Deliver(const MonitorList& list) {
  // Listeners attached meanwhile see the next layout.
  m_listeners.Deliver([&list](INotify& l) {
    l.OnMonitors(list);
    return true;
  });
}

void MultiMonitor::End() {
  // OnData tests this flag before Handle. The input handler stays attached, so the channel goes on
  // being emptied.
  m_ended = true;
  ProcessLogFile::Error(CATEGORY, "%s", "Multi-monitor service ended: later layouts of this session are dropped");
}

}  // namespace encode
}  // namespace protocol
}  // namespace multimon
