// Streams over memory: reading past the end or writing into a full buffer is
// end of stream.
#pragma once

#include <cstdint>

#include "framework/buffer/buffer.h"
#include "framework/stream/stream.h"

namespace stream {

class BufferInputStream : public IInputStream {
 public:
  explicit BufferInputStream(const buffer::Buffer& b) : m_pData(b.Data()), m_size(b.Size()) {}

  // Appends min(free room, bytes left); raises stream::EOSException when that is 0.
  void Read(buffer::VarBuffer& b) override;

  uint64_t GetIndex() const { return m_index; }
  uint64_t Size() const { return m_size; }
  uint64_t Remaining() const { return m_size - m_index; }
  // The bytes not yet read.
  buffer::Buffer Rest() const { return buffer::Buffer(m_pData + m_index, m_size - m_index); }
  // Consumes n bytes without copying them (a message parsed in place from
  // Rest()); more than remain raises stream::IncompleteReadException.
  void Skip(uint64_t n) {
    if (n > m_size - m_index) throw IncompleteReadException();
    m_index += n;
  }

 private:
  const uint8_t* m_pData;
  uint64_t m_size;
  uint64_t m_index = 0;
};

class BufferOutputStream : public IOutputStream {
 public:
  explicit BufferOutputStream(const buffer::Buffer& b) : m_pData(b.Data()), m_filled(0), m_capacity(b.Size()) {}
  // Starts at the VarBuffer's fill level; the VarBuffer itself is not updated.
  explicit BufferOutputStream(const buffer::VarBuffer& b)
      : m_pData(b.Data()), m_filled(b.Filled()), m_capacity(b.Capacity()) {}

  // Raises stream::EOSException when full; otherwise takes what fits.
  uint64_t Write(const buffer::Buffer& b) override;

  uint8_t* Data() const { return m_pData; }
  uint64_t Filled() const { return m_filled; }
  uint64_t Capacity() const { return m_capacity; }
  uint64_t Room() const { return m_capacity - m_filled; }
  // The bytes written so far (from the start of the memory).
  buffer::Buffer AsBuffer() const { return buffer::Buffer(m_pData, m_filled); }

 private:
  uint8_t* m_pData;
  uint64_t m_filled;
  uint64_t m_capacity;
};

}  // namespace stream
