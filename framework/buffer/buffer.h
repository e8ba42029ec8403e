// Byte buffers: views (Buffer, VarBuffer, IndexedBuffer) and one owner (HeapBuffer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/exception/exception.h"
#include "runtime/qel.h"

namespace buffer {

class BufferException : public exception::RCException {
 public:
  explicit BufferException(QELRC code) : RCException(code) {}
};

class IndexOutOfBoundsException : public BufferException {
 public:
  IndexOutOfBoundsException() : BufferException(QELRC_OUT_OF_RANGE) {}
};

// A view of bytes.
struct Buffer {
  Buffer() = default;
  Buffer(const void* data, uint64_t size) : m_pData(static_cast<uint8_t*>(const_cast<void*>(data))), m_size(size) {}
  uint8_t* Data() const { return m_pData; }
  uint64_t Size() const { return m_size; }

  uint8_t* m_pData = nullptr;
  uint64_t m_size = 0;
};

// A view with a fill level: input streams append at Data() + Filled(), up to Capacity().
struct VarBuffer {
  VarBuffer() = default;
  VarBuffer(void* data, uint64_t filled, uint64_t capacity)
      : m_pData(static_cast<uint8_t*>(data)), m_filled(filled), m_capacity(capacity) {}
  uint8_t* Data() const { return m_pData; }
  uint64_t Filled() const { return m_filled; }
  uint64_t Capacity() const { return m_capacity; }
  uint64_t Room() const { return m_capacity - m_filled; }
  uint8_t* End() const { return m_pData + m_filled; }
  void SetFilled(uint64_t filled) { m_filled = filled; }
  void AddFilled(uint64_t n) { m_filled += n; }
  Buffer AsBuffer() const { return Buffer(m_pData, m_filled); }

  uint8_t* m_pData = nullptr;
  uint64_t m_filled = 0;
  uint64_t m_capacity = 0;
};

// A VarBuffer with a cursor that never passes the filled size.
struct IndexedBuffer : VarBuffer {
  IndexedBuffer() = default;
  IndexedBuffer(void* data, uint64_t filled, uint64_t capacity) : VarBuffer(data, filled, capacity) {}
  uint64_t GetIndex() const { return m_index; }
  void SetIndex(uint64_t index) {
    if (index > m_filled) throw IndexOutOfBoundsException();
    m_index = index;
  }

  uint64_t m_index = 0;
};

// An owning heap block of fixed size.
class HeapBuffer {
 public:
  explicit HeapBuffer(uint64_t size);
  explicit HeapBuffer(const Buffer& copyOf);
  ~HeapBuffer();
  HeapBuffer(HeapBuffer&& other) noexcept : m_pData(other.m_pData), m_size(other.m_size) {
    other.m_pData = nullptr;
    other.m_size = 0;
  }
  HeapBuffer& operator=(HeapBuffer&& other) noexcept;
  uint8_t* Data() const { return m_pData; }
  uint64_t Size() const { return m_size; }
  Buffer AsBuffer() const { return Buffer(m_pData, m_size); }

 private:
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;
  uint8_t* m_pData;
  uint64_t m_size;
};

}  // namespace buffer
