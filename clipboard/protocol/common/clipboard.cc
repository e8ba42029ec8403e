/*
 * Turns clipboard operations into messages for a stream, and messages read from it back into
 * listener callbacks. Outgoing calls work out their exact size, fill a buffer on the stack or the
 * heap, and pass it to Send as one write. Incoming data takes the path EnableEvents, OnData,
 * Decode: OnData gathers one whole message in m_input, and Decode checks it and calls the listener
 * before that buffer is cleared. A listener must be attached before a known message arrives, as
 * Listener asserts on it. End is final: EnableEvents does nothing once m_ended is set.
 */
#include "clipboard/protocol/common/clipboard.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/buffer/buffer.h"
#include "framework/encoding/inline.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "runtime/conv.h"
#include "runtime/qel.h"

namespace clipboard {
namespace protocol {
namespace common {

namespace {

typedef logging::ProcessLogFile Log;

constexpr char CATEGORY_ON_DATA[] = "clipboard.protocol.common.Clipboard.OnData";

// The first read tries this much; larger messages say their size.
constexpr uint64_t INITIAL_READ_SIZE = 128;
// A read buffer grown past this is given back after its message.
constexpr uint64_t KEPT_READ_CAPACITY = 64ull << 10;
// Messages up to this size are built on the stack.
constexpr uint64_t SMALL_MESSAGE_SIZE = 256;

// Body bytes every message of a type has before its variable part.
constexpr uint64_t FIXED_BODY_SIZE[ID_COUNT] = {0, 0, 0, 0, 4, 4, 8, 0, 0, 1, 0};

// Indexed by MessageId, so the rows of OPERATIONS must stay in the order of the enum.
struct Operation {
  const char* category;
  const char* tag;
};
const Operation OPERATIONS[ID_COUNT] = {
    {"clipboard.protocol.common.Clipboard.AcquireOwner", "CLIPBOARD_ACQUIREOWNER"},
    {"clipboard.protocol.common.Clipboard.ReleaseOwner", "CLIPBOARD_RELEASEOWNER"},
    {"clipboard.protocol.common.Clipboard.Changed", "CLIPBOARD_CHANGED"},
    {"clipboard.protocol.common.Clipboard.GetFormats", "CLIPBOARD_GETFORMATS"},
    {"clipboard.protocol.common.Clipboard.SetFormats", "CLIPBOARD_SETFORMATS"},
    {"clipboard.protocol.common.Clipboard.GetData", "CLIPBOARD_GETDATA"},
    {"clipboard.protocol.common.Clipboard.SetData", "CLIPBOARD_SETDATA"},
    {"clipboard.protocol.common.Clipboard.CancelData", "CLIPBOARD_CANCELDATA"},
    {"clipboard.protocol.common.Clipboard.GetConfig", "CLIPBOARD_GETCONFIG"},
    {"clipboard.protocol.common.Clipboard.SetConfig", "CLIPBOARD_SETCONFIG"},
    {"clipboard.protocol.common.Clipboard.Ack", "CLIPBOARD_ACK"},
};

// Asked before each verbose line, so that its arguments are not even evaluated when the level is
// off.
bool Verbose() { return Log::IsEnabled(logging::LogFile::DEBUG_VERBOSE); }

void LogOperation(MessageId id) {
  if (Verbose()) Log::DebugVerbose(OPERATIONS[id].category, "%s", OPERATIONS[id].tag);
}

bool IsAscii(const std::string& s) {
  // The unsigned type matters: as a signed char, a byte such as 0xC3 would be negative and pass
  // for ASCII.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// One of the runtime's measure-then-fill locale conversions; a name whose
// conversion fails becomes the empty name. Every locale charset leaves
// ASCII as it is, so plain names skip the conversion.
std::string Convert(const std::string& in, int64_t (*convert)(char*, size_t, const char*)) {
  if (IsAscii(in)) return in;
  // The null buffer only measures. The result leaves out the terminator, so a result of 3 needs a
  // buffer of 4.
  int64_t n = convert(nullptr, 0, in.c_str());
  if (n < 0) return std::string();
  std::vector<char> out(size_t(n) + 1);
  if (convert(out.data(), out.size(), in.c_str()) != n) return std::string();
  return std::string(out.data(), size_t(n));
}

std::string NativeToUtf8(const std::string& native) { return Convert(native, QELStrToUTF8Str); }

// Conversion stops at a zero byte, as the name ends there in the native form.
std::string Utf8ToNative(const uint8_t* p, uint32_t n) {
  // Bytes on the wire have no terminator, so the search for a zero byte is limited to n.
  const char* s = reinterpret_cast<const char*>(p);
  return Convert(std::string(s, strnlen(s, n)), QELUTF8StrToStr);
}

// Takes n bytes when the message still holds them.
void Need(const encoding::Reader& r, uint64_t n) {
  if (!r.Has(n)) throw stream::IncompleteReadException();
}

// Reads a 32-bit length and then that many bytes, checking each step first. The name "abc" takes 7
// bytes: Need(4) covers the length 3, then Need(3) the letters.
std::string ReadName(encoding::Reader& r) {
  Need(r, 4);
  const uint32_t n = r.LE32();
  Need(r, n);
  return Utf8ToNative(r.Bytes(n), n);
}

IClipboard::INotify& Listener(IClipboard::INotify* notify) {
  QEL_ASSERT_MSG(notify != nullptr, "m_pNotify != nullptr");
  return *notify;
}

}  // namespace

// The check against FIXED_BODY_SIZE lets the cases read their fixed fields directly; only variable
// parts call Need again. In each case the listener is called last, after the fields it is given
// were read, so a message that raises has made no callback.
void Decode(const uint8_t* data, uint64_t size, IClipboard::INotify* notify) {
  encoding::Reader r(data, size);
  Need(r, 1);
  const uint8_t id = r.U8();
  // Must come before the id is used as an index into FIXED_BODY_SIZE, which has ID_COUNT entries.
  if (id >= ID_COUNT) return;
  Need(r, FIXED_BODY_SIZE[id]);
  switch (id) {
    case ID_ACQUIRE_OWNER:
      if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_SETOWNER:");
      Listener(notify).OnAcquireOwner();
      return;
    case ID_RELEASE_OWNER:
      if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_RELEASEOWNER:");
      Listener(notify).OnReleaseOwner();
      return;
    case ID_CHANGED:
      if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_CHANGED");
      Listener(notify).OnChanged();
      return;
    case ID_GET_FORMATS:
      if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_GETFORMATS:");
      Listener(notify).OnGetFormats();
      return;
    case ID_SET_FORMATS: {
      // With 10 bytes left after this field, 10 / 4 allows at most 2 names, so a count of 3 is
      // refused.
      const uint32_t count = r.LE32();
      if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_SETFORMATS: nFormats %d", int(count));
      // Each name takes at least its length field, so a count the message
      // cannot hold is refused before the list is sized.
      if (count > r.Remaining() / 4) throw stream::IncompleteReadException();
      Formats formats;
      formats.reserve(count < MAX_FORMATS ? count : MAX_FORMATS);
      for (uint32_t i = 0; i < count; ++i) {
        // Read even beyond MAX_FORMATS, so that a name cut short late in the list still rejects
        // the message before the callback.
        Format name = ReadName(r);
        if (i >= MAX_FORMATS) continue;
        formats.push_back(std::move(name));
        if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_SETFORMATS: format %s", formats.back().c_str());
      }
      if (count > MAX_FORMATS)
        Log::Warning(CATEGORY_ON_DATA, "%u formats offered, the first %u kept", count, unsigned(MAX_FORMATS));
      Listener(notify).OnSetFormats(formats);
      return;
    }
    case ID_GET_DATA: {
      const Format format = ReadName(r);
      if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_GETDATA: format 0x%s", format.c_str());
      Listener(notify).OnGetData(format);
      return;
    }
    case ID_SET_DATA: {
      DataPacket packet;
      packet.flags = r.LE32();
      const uint32_t length = r.LE32();
      // The total is on the wire only with FIRST, so it is not part of the 8 fixed bytes and needs
      // its own check.
      if (packet.flags & DataPacket::FIRST) {
        Need(r, 4);
        packet.total = r.LE32();
      }
      Need(r, length);
      // A view into the message, not a copy: a listener that needs the bytes after OnSetData
      // returns must copy them.
      packet.data = r.Bytes(length);
      packet.length = length;
      if (Verbose())
        Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_SETDATA: flags 0x%x, length %d", packet.flags, int(length));
      Listener(notify).OnSetData(packet);
      return;
    }
    case ID_CANCEL_DATA:
      if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_CANCELDATA:");
      Listener(notify).OnCancelData();
      return;
    case ID_GET_CONFIG:
      if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_GETCONFIG:");
      Listener(notify).OnGetConfig();
      return;
    case ID_SET_CONFIG: {
      Config config;
      config.enabled = r.U8() != 0;
      if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_SETCONFIG: enabled 0x%d", config.enabled ? 1 : 0);
      Listener(notify).OnSetConfig(config);
      return;
    }
    case ID_ACK:
      if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_ACK:");
      Listener(notify).OnAck();
      return;
  }
}

Clipboard::Clipboard(stream::WaitableIOStream& stream)
    : m_stream(stream), m_input(INITIAL_READ_SIZE, MAX_MESSAGE_SIZE) {}

Clipboard::~Clipboard() {
  // The registered handler captures this, so it must be gone before the object is.
  if (m_events) DisableEvents();
}

void Clipboard::EnableEvents() {
  if (m_ended) return;
  m_read.Add(m_stream.WaitableInput(), [this] { OnData(); });
  m_events = true;
}

void Clipboard::DisableEvents() {
  m_read.Remove();
  m_events = false;
}

// Takes a null reason for an ordinary end of stream, which is not logged. The event is set last,
// so whoever wakes on it finds the endpoint already stopped and its buffer released.
void Clipboard::End(const char* reason) {
  if (reason) Log::Warning(CATEGORY_ON_DATA, "clipboard ended: %s", reason);
  DisableEvents();
  m_ended = true;
  m_input.Release();
  m_endedEvent.Set();
}

// Reads one message, in two attempts if it is large. For a message of 5000 bytes the first read
// raises PacketizedReadException with that size, Reserve(5000) makes room, and the loop reads
// again.
void Clipboard::OnData() {
  m_input.Clear();
  // Needed each time, as the buffer may have been released after the previous message.
  m_input.Reserve(INITIAL_READ_SIZE);
  for (;;) {
    // Taken anew on each pass, because growing the buffer in the handler below can move it.
    buffer::VarBuffer view = m_input.WritableView();
    try {
      m_stream.Read(view);
      m_input.Commit(view);
      break;
    } catch (stream::PacketizedReadException& e) {
      // Bounded before the buffer grows to what the peer announced.
      if (e.GetSize() > MAX_MESSAGE_SIZE || !m_input.Reserve(e.GetSize())) {
        End("message above the size limit");
        return;
      }
    } catch (stream::WouldBlockException&) {
      // No message was there; the registration stays, so the next readiness calls OnData again.
      return;
    } catch (stream::EOSException&) {
      // The session ends with its stream; the clipboard only stops reading.
      End(nullptr);
      return;
    }
  }
  if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "Read length: %zu\n", size_t(m_input.Size()));
  try {
    Decode(m_input.Data(), m_input.Size(), m_pNotify);
  } catch (stream::IncompleteReadException&) {
    End("malformed message");
    return;
  }
  // Only after Decode, since the packet given to OnSetData points into this buffer.
  m_input.Clear();
  if (m_input.Capacity() > KEPT_READ_CAPACITY) m_input.Release();
}

// Expects at least the id byte, which also selects the log category when the message is dropped.
// Neither failure is reported to the caller.
void Clipboard::Send(const uint8_t* message, uint64_t size) {
  try {
    m_stream.Write(buffer::Buffer(message, size));
  } catch (stream::WouldBlockException&) {
    Log::Warning(OPERATIONS[message[0]].category, "channel cannot take the message, dropped");
  } catch (stream::EOSException&) {
    // The peer is gone; the session's end follows.
  }
}

namespace {

// A message's memory: on the stack when small.
class MessageMemory {
 public:
  // A message of 256 bytes still fits on the stack; 257 go to the heap.
  explicit MessageMemory(uint64_t size) {
    if (size > SMALL_MESSAGE_SIZE) m_pHeap.reset(new buffer::HeapBuffer(size));
  }
  uint8_t* Data() { return m_pHeap ? m_pHeap->Data() : m_small; }

 private:
  // Left uninitialised; the callers write the message and send only the w.Size() bytes written.
  uint8_t m_small[SMALL_MESSAGE_SIZE];
  std::unique_ptr<buffer::HeapBuffer> m_pHeap;
};

}  // namespace

void Clipboard::SendEmpty(MessageId id) {
  LogOperation(id);
  const uint8_t message = id;
  Send(&message, 1);
}

void Clipboard::AcquireOwner() { SendEmpty(ID_ACQUIRE_OWNER); }
void Clipboard::ReleaseOwner() { SendEmpty(ID_RELEASE_OWNER); }
void Clipboard::Changed() { SendEmpty(ID_CHANGED); }
void Clipboard::GetFormats() { SendEmpty(ID_GET_FORMATS); }
void Clipboard::CancelData() { SendEmpty(ID_CANCEL_DATA); }
void Clipboard::GetConfig() { SendEmpty(ID_GET_CONFIG); }
void Clipboard::Ack() { SendEmpty(ID_ACK); }

// Names are converted before anything is written, because the UTF-8 form can differ in length from
// the native one and the buffer is sized exactly. For "STRING" and "TEXT" the size is 5 + (4 + 6)
// + (4 + 4) = 23 bytes.
void Clipboard::SetFormats(const Formats& formats) {
  LogOperation(ID_SET_FORMATS);
  std::vector<std::string> names;
  names.reserve(formats.size());
  // One byte of id and four of count.
  uint64_t size = 5;
  for (const Format& f : formats) {
    // A name that fails to convert stays in the list as an empty one, so the count written below
    // matches the names that follow.
    names.push_back(NativeToUtf8(f));
    size += 4 + uint64_t(names.back().size());
    if (Verbose()) Log::DebugVerbose(CATEGORY_ON_DATA, "CLIPBOARD_SETFORMATS: format %s", f.c_str());
  }
  MessageMemory memory(size);
  encoding::Writer w(memory.Data(), size);
  w.U8(ID_SET_FORMATS).LE32(uint32_t(names.size()));
  for (const std::string& n : names) w.LE32(uint32_t(n.size())).Bytes(n.data(), n.size());
  Send(memory.Data(), w.Size());
}

void Clipboard::GetData(const Format& format) {
  LogOperation(ID_GET_DATA);
  const std::string name = NativeToUtf8(format);
  const uint64_t size = 5 + uint64_t(name.size());
  MessageMemory memory(size);
  encoding::Writer w(memory.Data(), size);
  w.U8(ID_GET_DATA).LE32(uint32_t(name.size())).Bytes(name.data(), name.size());
  Send(memory.Data(), w.Size());
}

void Clipboard::SetData(const DataPacket& packet) {
  LogOperation(ID_SET_DATA);
  // The length field on the wire has 32 bits; a larger value would be cut without notice.
  QEL_ASSERT_MSG(packet.length <= 0xFFFFFFFFu, "packet.length <= 0xFFFFFFFF");
  const bool first = packet.flags & DataPacket::FIRST;
  // Nine bytes are id, flags and length; a first chunk adds four for the total. A first chunk of
  // 100 bytes makes 113, a later one 109.
  const uint64_t size = 9 + (first ? 4 : 0) + uint64_t(packet.length);
  MessageMemory memory(size);
  encoding::Writer w(memory.Data(), size);
  w.U8(ID_SET_DATA).LE32(packet.flags).LE32(uint32_t(packet.length));
  // Goes between length and data, where Decode expects it.
  if (first) w.LE32(packet.total);
  w.Bytes(packet.data, packet.length);
  Send(memory.Data(), w.Size());
}

void Clipboard::SetConfig(const Config& config) {
  LogOperation(ID_SET_CONFIG);
  const uint8_t message[2] = {ID_SET_CONFIG, uint8_t(config.enabled ? 1 : 0)};
  Send(message, sizeof message);
}

}  // namespace common
}  // namespace protocol
}  // namespace clipboard
