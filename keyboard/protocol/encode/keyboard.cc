#include "keyboard/protocol/encode/keyboard.h"

#include <algorithm>
#include <string>

#include "framework/encoding/inline.h"
#include "framework/exception/exception.h"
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

const char* EndName(Keyboard::End why) {
  switch (why) {
    case Keyboard::End::END_OF_STREAM:
      return "end of stream";
    case Keyboard::End::END_MARKER:
      return "end marker";
    case Keyboard::End::MALFORMED:
      return "malformed message";
    case Keyboard::End::TOO_LARGE:
      return "message too large";
    case Keyboard::End::STREAM_ERROR:
      return "stream error";
    default:
      return "";
  }
}

}  // namespace

Keyboard::Keyboard(stream::WaitableIOStream& stream) : m_stream(stream), m_message(INITIAL_BUFFER, MAX_MESSAGE_SIZE) {}

Keyboard::~Keyboard() { DisableEvents(); }

void Keyboard::AttachNotify(INotify& notify) { m_listeners.push_back(&notify); }

void Keyboard::DetachNotify(INotify& notify) {
  m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), &notify), m_listeners.end());
}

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
    m_moreEvent.Set();
    m_more.Add(m_moreEvent, [this] { OnData(); });
  } else {
    m_more.Remove();
    m_moreEvent.Unset();
    m_read.Add(m_stream.WaitableInput(), [this] { OnData(); });
  }
}

void Keyboard::Stop(End why) {
  if (IsEnded()) return;
  m_end = why;
  m_text.clear();
  m_textAt = 0;
  m_message.Release();
  if (why == End::MALFORMED || why == End::TOO_LARGE || why == End::STREAM_ERROR)
    logging::ProcessLogFile::Warning(CATEGORY, "keyboard input stopped: %s", EndName(why));
  else
    logging::ProcessLogFile::Debug(CATEGORY, "keyboard input ended: %s", EndName(why));
  m_ended.Set();
  Arm();
}

bool Keyboard::ReadMessage() {
  m_message.Clear();
  stream::IInputStream& in = m_stream.Input();
  try {
    try {
      if (!m_message.Reserve(INITIAL_BUFFER)) return false;
      buffer::VarBuffer view = m_message.WritableView();
      in.Read(view);
      m_message.Commit(view);
    } catch (const stream::PacketizedReadException& e) {
      if (e.GetSize() > MAX_MESSAGE_SIZE || !m_message.Reserve(e.GetSize())) {
        Stop(End::TOO_LARGE);
        return false;
      }
      buffer::VarBuffer view = m_message.WritableView();
      in.Read(view);
      m_message.Commit(view);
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
        Notify([&](INotify& n) { n.OnKeyDown(flags, code, keysym); });
      else
        Notify([&](INotify& n) { n.OnKeyUp(flags, code, keysym); });
      break;
    }
    case CMD_CHAR_INPUT:
      StartText(r.Position(), r.Remaining());
      break;
    case CMD_SYNC: {
      const uint32_t flags = r.LE32();
      Notify([&](INotify& n) { n.OnSyncKeyboard(flags); });
      break;
    }
    case CMD_RESET:
      Notify([](INotify& n) { n.OnReset(); });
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
  const int64_t n = QELUTF8ToUTF32Str(nullptr, 0, source.c_str());
  if (n > 0) {
    m_text.resize(size_t(n) + 1);
    if (QELUTF8ToUTF32Str(m_text.data(), m_text.size(), source.c_str()) == n)
      m_text.resize(size_t(n));
    else
      m_text.clear();
  }
  if (m_text.empty()) {
    const string::unicode::utf32::String empty;
    Notify([&](INotify& l) { l.OnCharInput(empty); });
    return;
  }
  DeliverText();
}

void Keyboard::DeliverText() {
  const size_t count = std::min(CHAR_INPUT_PER_PASS, m_text.size() - m_textAt);
  string::unicode::utf32::String part;
  part.m_pData = m_text.data() + m_textAt;
  part.m_count = count;
  const bool wasTyping = m_textAt != 0;
  m_textAt += count;
  Notify([&](INotify& l) { l.OnCharInput(part); });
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
