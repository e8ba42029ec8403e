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

class Keyboard : public IKeyboard {
 public:
  // Why the input ended.
  enum class End { NONE, END_OF_STREAM, END_MARKER, MALFORMED, TOO_LARGE, STREAM_ERROR };

  // The stream outlives the decoder. Nothing is read before EnableEvents.
  explicit Keyboard(stream::WaitableIOStream& stream);
  virtual ~Keyboard();

  void AttachNotify(INotify& notify) override;
  void DetachNotify(INotify& notify) override;

  // Reads whenever the stream's input is ready, from now on.
  void EnableEvents();
  void DisableEvents();
  bool EventsEnabled() const { return m_enabled; }

  // Handles one message, or the next part of a long text. Never throws for
  // anything the peer sent or the stream reported.
  void OnData();

  // Set once this peer's input ended; nothing more is read then.
  waitable::IWaitable& Ended() { return m_ended; }
  bool IsEnded() const { return m_end != End::NONE; }
  End GetEnd() const { return m_end; }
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
  // Registers on the input or on the text's resume event, as the state says.
  void Arm();

  template <typename F>
  void Notify(F f) {
    // Indexes stay valid if an observer detaches while it is being called.
    for (size_t i = 0; i < m_listeners.size(); ++i) f(*m_listeners[i]);
  }

  stream::WaitableIOStream& m_stream;
  std::vector<INotify*> m_listeners;
  bool m_enabled = false;
  dispatch::Registration m_read;
  dispatch::Registration m_more;
  waitable::FastEvent m_moreEvent;
  buffer::ByteQueue m_message;
  std::vector<uint32_t> m_text;
  size_t m_textAt = 0;
  End m_end = End::NONE;
  waitable::FastEvent m_ended;
};

}  // namespace encode
}  // namespace protocol
}  // namespace keyboard
