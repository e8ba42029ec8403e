/*
 * Turns socket readiness into handler calls: OnData reads once into the queue, then
 * ProcessReceived parses and dispatches from its front until a command is incomplete, the handler
 * pauses or the stream breaks. What ParseCommand reports as needed sizes the next read. Start,
 * Stop, Pause and Resume steer the one read registration, and m_processing lets a Resume made
 * inside a handler leave the work to the running loop. End is final, because Start and Resume do
 * nothing once m_ended is set.
 */
#include "usb/usbip/protocol/decode.h"

#include <algorithm>

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"

namespace usb::usbip::protocol::decode {

using logging::ProcessLogFile;

namespace {

const char* const ON_DATA = "usb.usbip.protocol.decode.Interface.OnData";
const char* const PROCESS_COMMAND = "usb.usbip.protocol.decode.Interface.ProcessCommand";

constexpr uint64_t READ_ROOM = 4096;
// A block grown for one large transfer is given back once drained.
constexpr uint64_t KEEP_CAPACITY = uint64_t(1) << 20;

}  // namespace

Interface::Interface(stream::WaitableIOStream& stream, IInterface& handler)
    : m_stream(stream), m_handler(handler), m_received(READ_ROOM, MAX_COMMAND_SIZE + READ_ROOM) {
  Start();
}

Interface::~Interface() { Stop(); }

void Interface::Start() {
  if (m_ended || m_paused) return;
  m_read.Add(m_stream.WaitableInput(), [this] { OnData(); });
}

void Interface::Stop() { m_read.Remove(); }

void Interface::Pause() {
  m_paused = true;
  Stop();
}

void Interface::Resume() {
  if (!m_paused || m_ended) return;
  m_paused = false;
  // Called from within a handler: the loop in progress goes on by itself.
  if (m_processing) return;
  // Commands already buffered go first, since the socket may not become readable again for them.
  // Start then checks the flags anew, because a handler may have paused again meanwhile.
  ProcessReceived();
  Start();
}

void Interface::End(const char* why) {
  Stop();
  // Set before the handler is told, so a Start or Resume from StreamEnded has no effect.
  m_ended = true;
  m_received.Release();
  m_handler.StreamEnded(why);
}

void Interface::OnData() {
  // Room for the rest of the command at the front in one go; it is bounded
  // by the largest command, so this cannot grow without limit.
  const uint64_t rest = m_needed > m_received.Size() ? m_needed - m_received.Size() : 0;
  // With 4096 bytes held of a 1048624-byte command, rest is 1044528 and one reservation covers it.
  // A rest below READ_ROOM is raised to it.
  if (!m_received.Reserve(std::max(rest, READ_ROOM))) {
    End("receive buffer full");
    return;
  }
  buffer::VarBuffer room = m_received.WritableView();
  try {
    m_stream.Read(room);
  } catch (const stream::WouldBlockException&) {
    return;
  } catch (const stream::EOSException&) {
    End(nullptr);
    return;
  } catch (const exception::Exception&) {
    End("read failed");
    return;
  }
  m_received.Commit(room);
  ProcessLogFile::Debug(ON_DATA, "Read length: %zu", size_t(room.Filled()));
  ProcessReceived();
}

void Interface::ProcessReceived() {
  m_processing = true;
  uint64_t index = 0;
  while (!m_paused && !m_ended) {
    Command c;
    usb::protocol::ParseStatus status = ParseCommand(m_received.Data(), m_received.Size(), c, m_needed);
    if (status.GetCode() == usb::protocol::ParseStatus::INCOMPLETE) break;
    const Header& h = c.header;
    ProcessLogFile::Debug(PROCESS_COMMAND, "Cmd:%u SeqNum:%u DevID:%u Dir:%u EP:%u", h.command, h.seqnum, h.devid,
                          h.direction, h.ep);
    if (!status.IsOk()) {
      if (h.command < CMD_SUBMIT || h.command > RET_UNLINK)
        ProcessLogFile::Error(PROCESS_COMMAND, "Unknown command:%u", h.command);
      else
        ProcessLogFile::Error(PROCESS_COMMAND, "Malformed command %u, seqnum %u: %s", h.command, h.seqnum,
                              status.GetReason());
      m_processing = false;
      End(status.GetReason());
      return;
    }
    switch (h.command) {
      case CMD_SUBMIT:
        m_handler.SubmitCmd(h, c.submit);
        break;
      case CMD_UNLINK:
        m_handler.UnlinkCmd(h, c.unlink);
        break;
      case RET_SUBMIT:
        m_handler.SubmitReturnCmd(h, c.submitReturn);
        break;
      case RET_UNLINK:
        m_handler.UnlinkReturnCmd(h, c.unlinkReturn);
        break;
    }
    if (m_ended) break;
    // Consumed only after the handler returns, because the submit's data and isoPackets point into
    // these bytes.
    m_received.Consume(c.size);
    // A pause leaves the loop without another parse, so the finished command's size must not
    // linger here.
    m_needed = COMMAND_SIZE;
    index += c.size;
    ProcessLogFile::Debug(PROCESS_COMMAND, "Set buffer index: %zu", size_t(index));
    if (!m_received.Empty()) ProcessLogFile::Debug(ON_DATA, "Remaining length: %zu", size_t(m_received.Size()));
  }
  m_processing = false;
  if (m_received.Empty() && m_received.Capacity() > KEEP_CAPACITY) m_received.Release();
}

}  // namespace usb::usbip::protocol::decode
