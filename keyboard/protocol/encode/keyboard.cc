/*
 * Turns packets into keyboard events on the dispatch loop. Arm chooses between two registrations,
 * the stream's input or an event kept set while a long text is pending, and both lead to OnData,
 * which hands on the next part of the text or else reads and decodes one message. Text is
 * converted whole to UTF-32 and then delivered in parts, with m_textAt marking how far it got.
 * When the input ends, Release drops the held data and, through Arm, both registrations.
 */
#include "keyboard/protocol/encode/keyboard.h"

#include <algorithm>
#include <string>

#include "framework/encoding/inline.h"
#include "framework/logging/processlogfile.h"
#include "runtime/conv.h"

namespace keyboard {
namespace protocol {
namespace encode {

namespace {

const char* const CATEGORY = "keyboard.protocol.encode.Keyboard.OnData";
constexpr uint64_t INITIAL_BUFFER = 128;

// Body bytes a command needs behind its byte; -1 for the text, which takes
// whatever the packet holds.
int BodyLength(uint8_t command) {
  switch (command) {
    case CMD_KEY_DOWN:
    case CMD_KEY_UP:
      return 12;
    case CMD_SYNC:
      return 4;
    case CMD_RESET:
      return 0;
    default:
      // Unknown commands get -1 as well, so they pass the length check in Decode and fall through
      // to its empty default case.
      return -1;
  }
}

const char* CommandName(uint8_t command) {
  switch (command) {
    case CMD_KEY_DOWN:
      return "CMD_KEY_DOWN";
    case CMD_KEY_UP:
      return "CMD_KEY_UP";
    case CMD_CHAR_INPUT:
      return "CMD_CHAR_INPUT";
    case CMD_SYNC:
      return "CMD_SYNC";
    case CMD_RESET:
      return "CMD_RESET";
    default:
      return "unknown command";
  }
}

}  // namespace

Keyboard::Keyboard(stream::WaitableIOStream& stream)
    : Decoder(stream, CATEGORY, "keyboard input"), m_message(INITIAL_BUFFER, MAX_MESSAGE_SIZE) {}

Keyboard::~Keyboard() { DisableEvents(); }


void Keyboard::EnableEvents() {
  m_enabled = true;
  Arm();
}

void Keyboard::DisableEvents() {
  m_enabled = false;
  m_read.Remove();
  m_more.Remove();
}

void Keyboard::Arm() {
  if (!m_enabled || IsEnded()) {
    m_read.Remove();
    m_more.Remove();
  } else if (IsTyping()) {
    m_read.Remove();
    // Set before it is registered, so the loop comes back to OnData without waiting for input.
    m_moreEvent.Set();
    m_more.Add(m_moreEvent, [this] { OnData(); });
  } else {
    m_more.Remove();
    m_moreEvent.Unset();
    m_read.Add(m_stream.WaitableInput(), [this] { OnData(); });
  }
}

void Keyboard::Stop(End why) {
  m_input.Stop(why);
  Release();
}

void Keyboard::Release() {
  // Emptying the text also makes IsTyping false.
  m_text.clear();
  m_textAt = 0;
  m_message.Release();
  Arm();
}

bool Keyboard::ReadMessage() {
  m_message.Clear();
  if (!m_message.Reserve(INITIAL_BUFFER)) return false;
  buffer::VarBuffer view = m_message.WritableView();
  uint64_t size = 0;
  common::input::PeerInput::Read read = m_input.ReadInto(m_stream.Input(), view, &size);
  // A key message is 1 + 12 = 13 bytes and fits the first 128; a 200-byte text reports its size
  // here and is read again after growing. The limit is tested before Reserve, so the peer's length
  // cannot force a larger allocation.
  if (read == common::input::PeerInput::Read::NEEDS_ROOM) {
    if (size > MAX_MESSAGE_SIZE || !m_message.Reserve(size)) {
      Stop(End::TOO_LARGE);
      return false;
    }
    view = m_message.WritableView();
    read = m_input.ReadInto(m_stream.Input(), view, nullptr);
  }
  // Without a whole message the registration stays and a later call tries again, unless the input
  // ended.
  if (read != common::input::PeerInput::Read::DONE) {
    if (IsEnded()) Release();
    return false;
  }
  m_message.Commit(view);
  return true;
}

void Keyboard::OnData() {
  if (IsEnded()) return;
  if (IsTyping()) {
    DeliverText();
    return;
  }
  if (!ReadMessage()) return;
  Decode(m_message.Data(), m_message.Size());
  m_message.Clear();
}

void Keyboard::Decode(const uint8_t* data, uint64_t size) {
  if (size == 0) {
    Stop(End::END_MARKER);
    return;
  }
  encoding::Reader r(data, size);
  const uint8_t command = r.U8();
  const int body = BodyLength(command);
  if (body >= 0 && !r.Has(uint64_t(body))) {
    Stop(End::MALFORMED);
    return;
  }
  // Key contents (codes, keysyms, text) stay out of the log.
  logging::ProcessLogFile::DebugVerbose(CATEGORY, "%s", CommandName(command));
  switch (command) {
    case CMD_KEY_DOWN:
    case CMD_KEY_UP: {
      const uint32_t flags = r.LE32();
      const KeyCode code = r.LE32();
      const uint32_t keysym = r.LE32();
      if (command == CMD_KEY_DOWN)
        m_listeners.ForEach([&](INotify& n) { n.OnKeyDown(flags, code, keysym); });
      else
        m_listeners.ForEach([&](INotify& n) { n.OnKeyUp(flags, code, keysym); });
      break;
    }
    case CMD_CHAR_INPUT:
      StartText(r.Position(), r.Remaining());
      break;
    case CMD_SYNC: {
      const uint32_t flags = r.LE32();
      m_listeners.ForEach([&](INotify& n) { n.OnSyncKeyboard(flags); });
      break;
    }
    case CMD_RESET:
      m_listeners.ForEach([](INotify& n) { n.OnReset(); });
      break;
    default:
      break;
  }
}

void Keyboard::StartText(const uint8_t* utf8, uint64_t size) {
  // The conversion reads a C string: it stops at the first NUL byte, and
  // anything ill-formed leaves the text empty.
  const std::string source(reinterpret_cast<const char*>(utf8), size_t(size));
  m_text.clear();
  m_textAt = 0;
  // The first call only measures. The second gets room for one element more than n, which is cut
  // off again; a result that differs from n discards the text.
  const int64_t n = QELUTF8ToUTF32Str(nullptr, 0, source.c_str());
  if (n > 0) {
    m_text.resize(size_t(n) + 1);
    if (QELUTF8ToUTF32Str(m_text.data(), m_text.size(), source.c_str()) == n)
      m_text.resize(size_t(n));
    else
      m_text.clear();
  }
  // Observers still get one call, with no characters, for an empty or unconvertible text.
  if (m_text.empty()) {
    const string::unicode::utf32::String empty;
    m_listeners.ForEach([&](INotify& l) { l.OnCharInput(empty); });
    return;
  }
  DeliverText();
}

void Keyboard::DeliverText() {
  // 130 characters go out as 58, 58 and 14. The first part moves the registration to m_moreEvent,
  // the second leaves it alone, and the third clears the text and returns to reading input. A text
  // of up to 58 goes out in one call and leaves the input registration untouched.
  const size_t count = std::min(CHAR_INPUT_PER_PASS, m_text.size() - m_textAt);
  string::unicode::utf32::String part;
  part.m_pData = m_text.data() + m_textAt;
  part.m_count = count;
  const bool wasTyping = m_textAt != 0;
  m_textAt += count;
  m_listeners.ForEach([&](INotify& l) { l.OnCharInput(part); });
  if (IsEnded()) return;
  if (m_textAt >= m_text.size()) {
    m_text.clear();
    m_textAt = 0;
    if (wasTyping) Arm();
  } else if (!wasTyping) {
    Arm();
  }
}

}  // namespace encode
}  // namespace protocol
}  // namespace keyboard
