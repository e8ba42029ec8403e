// The server end of the pointer protocol: fixed 10-byte messages read from a
// byte stream (a raw TCP connection of the stand-alone server) or a message
// stream (a session's pointer channel, one message each), handed to the
// observers. It never writes.
//
// A message that arrives in pieces is kept until it is whole. A channel
// message longer than 10 bytes is read whole (up to a bound) and its first 10
// bytes are decoded. The end of the stream, the peer's empty end marker, a
// stream error or a longer message than the bound ends this peer's input
// only: reading stops and the ended event is set for the owner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/input/peerinput.h"
#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"
#include "pointer/pointer.h"

namespace pointer {
namespace protocol {

enum Kind : uint8_t {
  KIND_MOTION = 0,          // i32 x, i32 y, u8 buttons
  KIND_BUTTON_PRESS = 1,    // the same fields; only the buttons are used
  KIND_BUTTON_RELEASE = 2,  // likewise
  KIND_KEY_PRESS = 3,       // u16 state, u16 keycode, then unused bytes
  KIND_KEY_RELEASE = 4,     // likewise
};
// Later kinds are ignored.

constexpr size_t MESSAGE_SIZE = 10;
// The longest channel message read; a longer one ends the input.
constexpr uint64_t MAX_CHANNEL_MESSAGE = 4096;
// Messages decoded in one loop pass at most; the rest wait for the next.
constexpr unsigned MESSAGES_PER_PASS = 32;

namespace encode {

class Pointer : public common::input::Decoder<IPointer> {
 public:
  // The stream outlives the decoder. Nothing is read before EnableEvents.
  explicit Pointer(stream::WaitableIOStream& stream);
  virtual ~Pointer();

  void EnableEvents();
  void DisableEvents();

  // Decodes the whole messages available, up to the per-pass bound. Never
  // throws for anything the peer sent or the stream reported.
  void OnData();

  // Bytes of a message not yet whole.
  size_t Partial() const { return m_have; }

 private:
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  // Completes the message in m_message; false while it is not whole.
  bool ReadMessage();
  bool ReadLongMessage(uint64_t size);
  void Decode();
  void Stop(End why);

  dispatch::Registration m_read;
  uint8_t m_message[MESSAGE_SIZE] = {};
  size_t m_have = 0;
  buffer::ByteQueue m_long;
};

}  // namespace encode
}  // namespace protocol
}  // namespace pointer
