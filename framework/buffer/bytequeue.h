// A bounded byte queue: bytes are appended at the back and consumed from the
// front. The unread bytes move to the front only when appending needs the
// room, and the block grows (doubling) only when moving is not enough, never
// past the maximum its owner set. Readers, writers and parsers that keep a
// remainder between calls all use it.
#pragma once

#include <cstdint>

#include "framework/buffer/buffer.h"

namespace buffer {

class ByteQueue {
 public:
  // No block until the first byte; the block never grows past maxCapacity.
  explicit ByteQueue(uint64_t initialCapacity = 4096, uint64_t maxCapacity = UINT64_MAX);
  ~ByteQueue();
  ByteQueue(ByteQueue&& other) noexcept;
  ByteQueue& operator=(ByteQueue&& other) noexcept;

  // The unread bytes.
  uint8_t* Data() const { return m_pBlock + m_start; }
  uint64_t Size() const { return m_end - m_start; }
  bool Empty() const { return m_end == m_start; }
  buffer::Buffer Readable() const { return buffer::Buffer(Data(), Size()); }

  uint64_t Capacity() const { return m_capacity; }
  uint64_t MaxCapacity() const { return m_maxCapacity; }
  void SetMaxCapacity(uint64_t maxCapacity) { m_maxCapacity = maxCapacity; }

  // Makes room for at least n bytes behind the unread ones: moves them to the
  // front when that is enough, else grows. False, with nothing changed, when
  // Size() + n would pass the maximum. Raises memory::OutOfMemoryException
  // when the allocation fails.
  bool Reserve(uint64_t n);
  // The contiguous room behind the unread bytes and the step that takes what
  // was written there.
  uint8_t* WritePtr() const { return m_pBlock + m_end; }
  uint64_t Room() const { return m_capacity - m_end; }
  void Commit(uint64_t n);
  // The room as a VarBuffer for IInputStream::Read, and the step that takes
  // what the read appended.
  buffer::VarBuffer WritableView() const { return buffer::VarBuffer(WritePtr(), 0, Room()); }
  void Commit(const buffer::VarBuffer& view) { Commit(view.Filled()); }
  // Reserve, copy and commit; false (nothing appended) past the maximum.
  bool Append(const void* data, uint64_t n);
  // The room for a read: the room behind the unread bytes or, when none is
  // left there, all the free room, the unread bytes moved to the front for
  // it. Empty only when the block is full (or not yet taken).
  buffer::VarBuffer FillView();
  // Grows the block to exactly capacity bytes, keeping the unread ones (at
  // the front), and raises the maximum to it when lower; nothing when the
  // block is that large already. Raises memory::OutOfMemoryException.
  void GrowTo(uint64_t capacity);

  // Drops n unread bytes from the front (n <= Size()).
  void Consume(uint64_t n);
  void Clear() { m_start = m_end = 0; }
  // Gives the block back (the next append allocates again).
  void Release();

 private:
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  void MoveToFront();
  void Reallocate(uint64_t capacity);

  uint8_t* m_pBlock = nullptr;
  uint64_t m_capacity = 0;
  uint64_t m_start = 0;
  uint64_t m_end = 0;
  uint64_t m_initialCapacity;
  uint64_t m_maxCapacity;
};

}  // namespace buffer
