// The server end of the keyboard protocol: reads one message per packet from
// a message stream (a session's keyboard channel, or one connection of the
// stand-alone server) and hands each event to its observers. It never writes.
//
// Every message is checked against its command's length before anything is
// handed on. A malformed message, the peer's empty end marker, the end of the
// stream or a stream error ends this peer's input only: reading stops and the
// ended event is set for the owner to tear the session down. A long text is
// handed on a bounded number of characters per loop pass, and the next
// message is read only once all of it went, so the peer's further messages
// wait in its channel meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/input/peerinput.h"
#include "framework/buffer/bytequeue.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"
#include "keyboard/keyboard.h"

namespace keyboard {
namespace protocol {

enum Command : uint8_t {
  CMD_KEY_DOWN = 0,    // u32 flags, u32 X key code, u32 keysym
  CMD_KEY_UP = 1,      // the same body
  CMD_CHAR_INPUT = 2,  // the rest of the packet: UTF-8 text
  CMD_SYNC = 3,        // u32 flags
  CMD_RESET = 4,       // no body
};
// Later commands are ignored, and bytes behind a body too.

// The largest message accepted; a larger one ends the input before anything
// is allocated for it.
constexpr uint64_t MAX_MESSAGE_SIZE = 64 * 1024;
// Characters of a text handed on per loop pass: as many as the X back end has
// keys to type on, so none of its keys is rewritten twice within one pass.
constexpr size_t CHAR_INPUT_PER_PASS = 58;

namespace encode {

class Keyboard : public common::input::Decoder<IKeyboard> {
 public:
  // The stream outlives the decoder. Nothing is read before EnableEvents.
  explicit Keyboard(stream::WaitableIOStream& stream);
  virtual ~Keyboard();

  // Reads whenever the stream's input is ready, from now on.
  void EnableEvents();
  void DisableEvents();

  // Handles one message, or the next part of a long text. Never throws for
  // anything the peer sent or the stream reported.
  void OnData();

  // A long text is being handed on.
  bool IsTyping() const { return m_textAt < m_text.size(); }

 private:
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // The next message into m_message; false when none (or the input ended).
  bool ReadMessage();
  void Decode(const uint8_t* data, uint64_t size);
  void StartText(const uint8_t* utf8, uint64_t size);
  void DeliverText();
  void Stop(End why);
  // Lets go of what an ended input holds and stops reading.
  void Release();
  // Registers on the input or on the text's resume event, as the state says.
  void Arm();

  dispatch::Registration m_read;
  dispatch::Registration m_more;
  waitable::FastEvent m_moreEvent;
  buffer::ByteQueue m_message;
  std::vector<uint32_t> m_text;
  size_t m_textAt = 0;
};

}  // namespace encode
}  // namespace protocol
}  // namespace keyboard
