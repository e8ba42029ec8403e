#include "pointer/protocol/encode/pointer.h"

#include <algorithm>
#include <cstring>

#include "framework/encoding/inline.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"

namespace pointer {
namespace protocol {
namespace encode {

namespace {

const char* const CATEGORY = "pointer.protocol.encode.Pointer.OnData";

const char* EndName(Pointer::End why) {
  switch (why) {
    case Pointer::End::END_OF_STREAM:
      return "end of stream";
    case Pointer::End::END_MARKER:
      return "end marker";
    case Pointer::End::MALFORMED:
      return "malformed message";
    case Pointer::End::STREAM_ERROR:
      return "stream error";
    default:
      return "";
  }
}

}  // namespace

Pointer::Pointer(stream::WaitableIOStream& stream) : m_stream(stream), m_long(64, MAX_CHANNEL_MESSAGE) {}

Pointer::~Pointer() { DisableEvents(); }

void Pointer::AttachNotify(INotify& notify) { m_listeners.push_back(&notify); }

void Pointer::DetachNotify(INotify& notify) {
  m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), &notify), m_listeners.end());
}

void Pointer::EnableEvents() {
  m_enabled = true;
  if (!IsEnded()) m_read.Add(m_stream.WaitableInput(), [this] { OnData(); });
}

void Pointer::DisableEvents() {
  m_enabled = false;
  m_read.Remove();
}

void Pointer::Stop(End why) {
  if (IsEnded()) return;
  m_end = why;
  m_read.Remove();
  m_long.Release();
  if (why == End::MALFORMED || why == End::STREAM_ERROR)
    logging::ProcessLogFile::Warning(CATEGORY, "pointer input stopped: %s", EndName(why));
  else
    logging::ProcessLogFile::Debug(CATEGORY, "pointer input ended: %s", EndName(why));
  m_ended.Set();
}

bool Pointer::ReadLongMessage(uint64_t size) {
  // Only a message stream reports a message too large for the room, so a
  // part already kept means its messages do not line up with ours.
  if (m_have != 0 || size > MAX_CHANNEL_MESSAGE) {
    Stop(End::MALFORMED);
    return false;
  }
  m_long.Clear();
  if (!m_long.Reserve(size)) {
    Stop(End::MALFORMED);
    return false;
  }
  buffer::VarBuffer view = m_long.WritableView();
  m_stream.Input().Read(view);
  if (view.Filled() < MESSAGE_SIZE) {
    Stop(End::MALFORMED);
    return false;
  }
  memcpy(m_message, view.Data(), MESSAGE_SIZE);
  m_have = MESSAGE_SIZE;
  m_long.Clear();
  return true;
}

bool Pointer::ReadMessage() {
  stream::IInputStream& in = m_stream.Input();
  try {
    while (m_have < MESSAGE_SIZE) {
      buffer::VarBuffer view(m_message, m_have, MESSAGE_SIZE);
      try {
        in.Read(view);
      } catch (const stream::PacketizedReadException& e) {
        return ReadLongMessage(e.GetSize());
      }
      if (view.Filled() == m_have) {
        // An empty message: the peer's end marker.
        Stop(End::END_MARKER);
        return false;
      }
      m_have = size_t(view.Filled());
    }
  } catch (const stream::WouldBlockException&) {
    return false;
  } catch (const stream::EOSException&) {
    Stop(End::END_OF_STREAM);
    return false;
  } catch (const stream::StreamException&) {
    Stop(End::STREAM_ERROR);
    return false;
  } catch (const memory::OutOfMemoryException&) {
    throw;
  } catch (const exception::RCException&) {
    Stop(End::STREAM_ERROR);
    return false;
  }
  return true;
}

void Pointer::OnData() {
  for (unsigned i = 0; i < MESSAGES_PER_PASS && !IsEnded(); ++i) {
    if (!ReadMessage()) return;
    m_have = 0;
    Decode();
  }
}

void Pointer::Decode() {
  encoding::Reader r(m_message, MESSAGE_SIZE);
  const uint8_t kind = r.U8();
  switch (kind) {
    case KIND_MOTION:
    case KIND_BUTTON_PRESS:
    case KIND_BUTTON_RELEASE: {
      const int x = int32_t(r.LE32());
      const int y = int32_t(r.LE32());
      const uint8_t buttons = r.U8();
      if (kind == KIND_MOTION)
        Notify([&](INotify& n) { n.OnMotion(x, y, buttons); });
      else if (kind == KIND_BUTTON_PRESS)
        Notify([&](INotify& n) { n.OnButtonPress(buttons); });
      else
        Notify([&](INotify& n) { n.OnButtonRelease(buttons); });
      break;
    }
    case KIND_KEY_PRESS:
    case KIND_KEY_RELEASE: {
      const uint16_t state = r.LE16();
      const uint16_t keycode = r.LE16();
      if (kind == KIND_KEY_PRESS)
        Notify([&](INotify& n) { n.OnKeyPress(state, keycode); });
      else
        Notify([&](INotify& n) { n.OnKeyRelease(state, keycode); });
      break;
    }
    default:
      break;
  }
}

}  // namespace encode
}  // namespace protocol
}  // namespace pointer
