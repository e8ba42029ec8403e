/*
 * Turns the exceptions of a stream read into result codes, so that a decoder can branch on them.
 * Failures go from ReadInto to Stop, which stores the reason before it sets the event, so whoever
 * the event wakes already finds the input ended.
 */
#include "common/input/peerinput.h"

#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "framework/memory/memory.h"

namespace common {
namespace input {

const char* EndName(End why) {
  switch (why) {
    case End::END_OF_STREAM:
      return "end of stream";
    case End::END_MARKER:
      return "end marker";
    case End::MALFORMED:
      return "malformed message";
    case End::TOO_LARGE:
      return "message too large";
    case End::STREAM_ERROR:
      return "stream error";
    default:
      return "";
  }
}

PeerInput::Read PeerInput::ReadInto(stream::IInputStream& in, buffer::VarBuffer& view, uint64_t* size) {
  try {
    in.Read(view);
    return Read::DONE;
  } catch (const stream::WouldBlockException&) {
    return Read::NOTHING;
  } catch (const stream::PacketizedReadException& e) {
    // Without a size pointer the caller cannot learn how much room to make, so this counts as a
    // stream error.
    if (size) {
      *size = e.GetSize();
      return Read::NEEDS_ROOM;
    }
    Stop(End::STREAM_ERROR);
  } catch (const stream::EOSException&) {
    Stop(End::END_OF_STREAM);
  } catch (const stream::StreamException&) {
    Stop(End::STREAM_ERROR);
  } catch (const memory::OutOfMemoryException&) {
    // Handlers are tried in order, so this one stays ahead of the general one below.
    throw;  // the process's trouble, not this peer's
  } catch (const exception::RCException&) {
    Stop(End::STREAM_ERROR);
  }
  return Read::ENDED;
}

void PeerInput::Stop(End why) {
  // After END_MARKER, a later STREAM_ERROR changes and logs nothing. NONE would set the event
  // while IsEnded stayed false.
  if (IsEnded() || why == End::NONE) return;
  m_end = why;
  if (why == End::END_OF_STREAM || why == End::END_MARKER)
    logging::ProcessLogFile::Debug(m_category, "%s ended: %s", m_what, EndName(why));
  else
    logging::ProcessLogFile::Warning(m_category, "%s stopped: %s", m_what, EndName(why));
  m_ended.Set();
}

}  // namespace input
}  // namespace common
