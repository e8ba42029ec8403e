// Messages parse in place from memory (encoding::Reader) and say what they
// found instead of throwing, so a reader tells "wait for more bytes" from
// "refuse the message" cheaply. Serialisers write in place into memory the
// caller sized with EncodedSize(). The stream forms wrap both for callers that
// hold streams: parsing needs a memory stream (the message's bytes must be
// known to bound its counts) and consumes what it parsed; serialising builds
// the message whole and hands it to the stream in one write.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/buffer/buffer.h"
#include "framework/encoding/inline.h"
#include "framework/stream/bufferstream.h"
#include "framework/stream/stream.h"
#include "usb/protocol/payload.h"

namespace usb::protocol {

class ParseStatus {
 public:
  enum Code : uint8_t { OK, INCOMPLETE, INVALID };

  static ParseStatus Ok() { return ParseStatus(OK, nullptr); }
  // The message needs more bytes than there are.
  static ParseStatus Incomplete() { return ParseStatus(INCOMPLETE, nullptr); }
  // Complete but refused; the reason is a static text.
  static ParseStatus Invalid(const char* reason) { return ParseStatus(INVALID, reason); }

  bool IsOk() const { return m_code == OK; }
  Code GetCode() const { return m_code; }
  const char* GetReason() const { return m_pReason; }
  // stream::IncompleteReadException or InvalidPacketException; nothing when OK.
  void RaiseIfFailed() const;

 private:
  ParseStatus(Code code, const char* reason) : m_code(code), m_pReason(reason) {}
  Code m_code;
  const char* m_pReason;
};

// Propagates a failed step of a parser.
#define USB_PARSE_STEP(expr)                        \
  do {                                              \
    ::usb::protocol::ParseStatus usbStep_ = (expr); \
    if (!usbStep_.IsOk()) return usbStep_;          \
  } while (0)

// The memory behind a message stream: a stream::BufferInputStream or one of
// the encoding decoding buffer streams. Any other stream is a broken invariant.
stream::BufferInputStream& MemoryOf(stream::IInputStream& in);

// Runs parse(reader) over the stream's remaining bytes, consumes what it
// read, and raises its failure.
template <class F>
void ParseFrom(stream::IInputStream& in, F&& parse) {
  stream::BufferInputStream& memory = MemoryOf(in);
  buffer::Buffer rest = memory.Rest();
  encoding::Reader reader(rest.Data(), rest.Size());
  ParseStatus status = parse(reader);
  memory.Skip(reader.Offset());
  status.RaiseIfFailed();
}

// The stream form of a message's in-place parser.
template <class M>
void ParseMessageFrom(stream::IInputStream& in, M& message) {
  ParseFrom(in, [&message](encoding::Reader& r) { return message.ParseInPlace(r); });
}

// The next n bytes as a view, or short data.
inline ParseStatus ViewBytes(encoding::Reader& r, uint64_t n, Payload& out) {
  if (!r.Has(n)) return ParseStatus::Incomplete();
  out = Payload::View(r.Bytes(n), n);
  return ParseStatus::Ok();
}

// Memory for one message: on the stack when small.
class MessageMemory {
 public:
  explicit MessageMemory(uint64_t size);
  uint8_t* Data() { return m_pData; }

 private:
  uint8_t m_local[256];
  std::optional<buffer::HeapBuffer> m_heap;
  uint8_t* m_pData;
};

// One write of the whole message; a stream that takes less raises
// stream::IncompleteWriteException.
void WriteWhole(stream::IOutputStream& out, const buffer::Buffer& message);

template <class M>
void SerializeTo(stream::IOutputStream& out, M& message) {
  uint64_t size = message.EncodedSize();
  MessageMemory memory(size);
  encoding::Writer writer(memory.Data(), size);
  message.Serialize(writer);
  WriteWhole(out, buffer::Buffer(memory.Data(), writer.Size()));
}

// Serialisers into a Writer check its room once for the whole message.
void RequireRoom(const encoding::Writer& w, uint64_t size);

}  // namespace usb::protocol
