/*
 * Allocates, copies, moves and frees the heap block behind HeapBuffer, which has one owner at a
 * time.
 */
#include "framework/buffer/buffer.h"

#include "framework/memory/memory.h"

namespace buffer {

HeapBuffer::HeapBuffer(uint64_t size) : m_pData(nullptr), m_size(0) {
  m_pData = static_cast<uint8_t*>(memory::Alloc(static_cast<size_t>(size)));
  m_size = size;
}

HeapBuffer::HeapBuffer(const Buffer& copyOf) : HeapBuffer(copyOf.Size()) {
  if (m_size) QELMemCopy(m_pData, copyOf.Data(), static_cast<size_t>(m_size));
}

HeapBuffer::~HeapBuffer() { QELMemFree(m_pData); }

HeapBuffer& HeapBuffer::operator=(HeapBuffer&& other) noexcept {
  if (this != &other) {
    QELMemFree(m_pData);
    m_pData = other.m_pData;
    m_size = other.m_size;
    // Leaves the source empty, so that its destructor does not free the block that now belongs
    // here.
    other.m_pData = nullptr;
    other.m_size = 0;
  }
  return *this;
}

}  // namespace buffer
