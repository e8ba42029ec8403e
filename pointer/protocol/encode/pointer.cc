/*
 * Turns stream input into observer calls. While enabled, readable input runs OnData, which has
 * ReadMessage fill m_message and Decode dispatch it; m_have carries a partial message over to the
 * next pass. Every ending goes through Stop.
 */
#include "pointer/protocol/encode/pointer.h"

#include <cstring>

#include "framework/encoding/inline.h"
#include "framework/logging/processlogfile.h"

namespace pointer {
namespace protocol {
namespace encode {

namespace {

const char* const CATEGORY = "pointer.protocol.encode.Pointer.OnData";

}  // namespace

Pointer::Pointer(stream::WaitableIOStream& stream)
    : Decoder(stream, CATEGORY, "pointer input"), m_long(64, MAX_CHANNEL_MESSAGE) {}

Pointer::~Pointer() { DisableEvents(); }


void Pointer::EnableEvents() {
  m_enabled = true;
  // After the input has ended, enabling registers nothing, so a stopped decoder stays stopped.
  if (!IsEnded()) m_read.Add(m_stream.WaitableInput(), [this] { OnData(); });
}

void Pointer::DisableEvents() {
  m_enabled = false;
  m_read.Remove();
}

void Pointer::Stop(End why) {
  m_input.Stop(why);
  m_read.Remove();
  m_long.Release();
}

// Takes over when ReadInto reports that a message exceeds the room offered. With 24 bytes, all 24
// are read into m_long, the first 10 are copied to m_message and the other 14 are dropped.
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
  if (m_input.ReadInto(m_stream.Input(), view, nullptr) != common::input::PeerInput::Read::DONE) {
    // Without an end, m_have is still 0, so a later pass starts this message afresh.
    if (IsEnded()) Stop(GetEnd());
    return false;
  }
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
  while (m_have < MESSAGE_SIZE) {
    // The view begins after the bytes already kept, and Filled counts those too: with 4 kept and 6
    // arriving it gives 10.
    buffer::VarBuffer view(m_message, m_have, MESSAGE_SIZE);
    uint64_t size = 0;
    switch (m_input.ReadInto(m_stream.Input(), view, &size)) {
      case common::input::PeerInput::Read::DONE:
        break;
      case common::input::PeerInput::Read::NEEDS_ROOM:
        return ReadLongMessage(size);
      case common::input::PeerInput::Read::NOTHING:
        return false;
      case common::input::PeerInput::Read::ENDED:
        Stop(GetEnd());
        return false;
    }
    if (view.Filled() == m_have) {
      // An empty message: the peer's end marker.
      Stop(End::END_MARKER);
      return false;
    }
    m_have = size_t(view.Filled());
  }
  return true;
}

void Pointer::OnData() {
  for (unsigned i = 0; i < MESSAGES_PER_PASS && !IsEnded(); ++i) {
    if (!ReadMessage()) return;
    // Reset before dispatch, so Partial() already gives 0 while observers run; Decode reads
    // m_message regardless of m_have.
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
      // The cast restores the sign: bytes FF FF FF FF give -1.
      const int x = int32_t(r.LE32());
      const int y = int32_t(r.LE32());
      const uint8_t buttons = r.U8();
      if (kind == KIND_MOTION)
        m_listeners.ForEach([&](INotify& n) { n.OnMotion(x, y, buttons); });
      else if (kind == KIND_BUTTON_PRESS)
        m_listeners.ForEach([&](INotify& n) { n.OnButtonPress(buttons); });
      else
        m_listeners.ForEach([&](INotify& n) { n.OnButtonRelease(buttons); });
      break;
    }
    case KIND_KEY_PRESS:
    case KIND_KEY_RELEASE: {
      const uint16_t state = r.LE16();
      const uint16_t keycode = r.LE16();
      if (kind == KIND_KEY_PRESS)
        m_listeners.ForEach([&](INotify& n) { n.OnKeyPress(state, keycode); });
      else
        m_listeners.ForEach([&](INotify& n) { n.OnKeyRelease(state, keycode); });
      break;
    }
    default:
      break;
  }
}

}  // namespace encode
}  // namespace protocol
}  // namespace pointer
