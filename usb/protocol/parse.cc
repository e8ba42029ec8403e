/*
 * Backs the in-place parsers and serialisers: turns a parse status into an exception, finds the
 * memory behind a stream, and provides or checks the room a message is written into.
 */
#include "usb/protocol/parse.h"

#include "framework/encoding/encoding.h"
#include "runtime/qel.h"
#include "usb/protocol/exception.h"

namespace usb::protocol {

void ParseStatus::RaiseIfFailed() const {
  if (m_code == INCOMPLETE) throw stream::IncompleteReadException();
  if (m_code == INVALID) throw InvalidPacketException(m_pReason);
}

// Returns a reference, so the Skip in ParseFrom moves the buffer stream itself.
stream::BufferInputStream& MemoryOf(stream::IInputStream& in) {
  if (auto* b = dynamic_cast<stream::BufferInputStream*>(&in)) return *b;
  if (auto* le = dynamic_cast<encoding::LEDecodingBufferStream*>(&in)) return le->GetBufferStream();
  if (auto* be = dynamic_cast<encoding::BEDecodingBufferStream*>(&in)) return be->GetBufferStream();
  QEL_ASSERT_MSG(false, "messages parse from a memory stream");
  __builtin_unreachable();
}

MessageMemory::MessageMemory(uint64_t size) : m_pData(m_local) {
  // 256 bytes still fit m_local; 257 go to the heap.
  if (size > sizeof m_local) {
    m_heap.emplace(size);
    m_pData = m_heap->Data();
  }
}

void WriteWhole(stream::IOutputStream& out, const buffer::Buffer& message) {
  encoding::EncodingStream(out).Write(message);
}

// SerializeMessage calls this before its first write, so a message that cannot fit leaves nothing
// half written.
void RequireRoom(const encoding::Writer& w, uint64_t size) {
  if (!w.Fits(size)) throw stream::IncompleteWriteException();
}

}  // namespace usb::protocol
