/*
 * Keeps the unread bytes between two offsets of one heap block: appending moves the end and
 * consuming moves the start. Reserve weighs the room at the back, then a shift to the front, then
 * a larger block. Direct writers ask for room, write, then Commit.
 */
#include "framework/buffer/bytequeue.h"

#include <algorithm>

#include "framework/memory/memory.h"
#include "runtime/qel.h"

namespace buffer {

ByteQueue::ByteQueue(uint64_t initialCapacity, uint64_t maxCapacity)
    : m_initialCapacity(std::max<uint64_t>(initialCapacity, 1)), m_maxCapacity(maxCapacity) {}

ByteQueue::~ByteQueue() { Release(); }

ByteQueue::ByteQueue(ByteQueue&& o) noexcept
    : m_pBlock(o.m_pBlock),
      m_capacity(o.m_capacity),
      m_start(o.m_start),
      m_end(o.m_end),
      m_initialCapacity(o.m_initialCapacity),
      m_maxCapacity(o.m_maxCapacity) {
  o.m_pBlock = nullptr;
  o.m_capacity = o.m_start = o.m_end = 0;
}

ByteQueue& ByteQueue::operator=(ByteQueue&& o) noexcept {
  if (this != &o) {
    Release();
    m_pBlock = o.m_pBlock;
    m_capacity = o.m_capacity;
    m_start = o.m_start;
    m_end = o.m_end;
    m_initialCapacity = o.m_initialCapacity;
    m_maxCapacity = o.m_maxCapacity;
    o.m_pBlock = nullptr;
    o.m_capacity = o.m_start = o.m_end = 0;
  }
  return *this;
}

void ByteQueue::Release() {
  QELMemFree(m_pBlock);
  m_pBlock = nullptr;
  m_capacity = m_start = m_end = 0;
}

bool ByteQueue::Reserve(uint64_t n) {
  const uint64_t size = Size();
  // Tested by subtraction, since size + n could wrap around; afterwards need is within the
  // maximum.
  if (n > m_maxCapacity || size > m_maxCapacity - n) return false;
  if (m_capacity - m_end >= n) return true;
  const uint64_t need = size + n;
  if (need <= m_capacity) {
    MoveToFront();
    return true;
  }
  // With a maximum of 10000 and a first capacity of 4096, a need of 9000 goes 4096, 8192, 10000:
  // the half test caps the last step and keeps the doubling from overflowing.
  uint64_t capacity = std::max(m_capacity, std::min(m_initialCapacity, m_maxCapacity));
  while (capacity < need) capacity = capacity > m_maxCapacity / 2 ? m_maxCapacity : capacity * 2;
  Reallocate(capacity);
  return true;
}

buffer::VarBuffer ByteQueue::FillView() {
  if (Room() == 0) MoveToFront();
  return WritableView();
}

void ByteQueue::GrowTo(uint64_t capacity) {
  if (capacity <= m_capacity) return;
  m_maxCapacity = std::max(m_maxCapacity, capacity);
  Reallocate(capacity);
}

void ByteQueue::MoveToFront() {
  const uint64_t size = Size();
  if (m_start > 0) QELMemCopyOver(m_pBlock, m_pBlock + m_start, size_t(size));
  m_start = 0;
  m_end = size;
}

void ByteQueue::Reallocate(uint64_t capacity) {
  const uint64_t size = Size();
  // Allocated before the old block is freed, so a failure raised here leaves the unread bytes in
  // place.
  uint8_t* block = static_cast<uint8_t*>(memory::Alloc(size_t(capacity)));
  QELMemCopy(block, m_pBlock + m_start, size_t(size));
  QELMemFree(m_pBlock);
  m_pBlock = block;
  m_capacity = capacity;
  m_start = 0;
  m_end = size;
}

void ByteQueue::Commit(uint64_t n) {
  QEL_ASSERT_MSG(n <= Room(), "n <= Room()");
  m_end += n;
}

bool ByteQueue::Append(const void* data, uint64_t n) {
  if (!Reserve(n)) return false;
  QELMemCopy(WritePtr(), data, size_t(n));
  m_end += n;
  return true;
}

void ByteQueue::Consume(uint64_t n) {
  QEL_ASSERT_MSG(n <= Size(), "n <= Size()");
  m_start += n;
  // An emptied queue starts again at the front, which regains the whole block without a copy.
  if (m_start == m_end) m_start = m_end = 0;
}

}  // namespace buffer
