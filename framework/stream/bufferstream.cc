/*
 * Copies between a caller's buffer and fixed memory, advancing a position by the bytes moved.
 */
#include "framework/stream/bufferstream.h"

namespace stream {

void BufferInputStream::Read(buffer::VarBuffer& b) {
  uint64_t room = b.Filled() < b.Capacity() ? b.Capacity() - b.Filled() : 0;
  uint64_t left = m_size - m_index;
  uint64_t n = room < left ? room : left;
  if (n == 0) throw EOSException();
  QELMemCopy(b.End(), m_pData + m_index, static_cast<size_t>(n));
  b.AddFilled(n);
  m_index += n;
}

uint64_t BufferOutputStream::Write(const buffer::Buffer& b) {
  if (m_filled >= m_capacity) throw EOSException();
  uint64_t room = m_capacity - m_filled;
  // With capacity 10, 8 filled and 5 offered, 2 are copied and returned; the next call finds it
  // full and throws.
  uint64_t n = b.Size() < room ? b.Size() : room;
  QELMemCopy(m_pData + m_filled, b.Data(), static_cast<size_t>(n));
  m_filled += n;
  return n;
}

}  // namespace stream
