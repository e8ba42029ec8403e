/*
 * Holds a run of bytes that is either a view of someone else's memory or an owned heap block, with
 * m_pData pointing at the bytes in both cases. A view is valid only while its memory lives; Own
 * turns it into an owned block.
 */
#include "usb/protocol/payload.h"

#include <cstring>
#include <utility>

namespace usb {

// m_pData is taken before the move, so this relies on the block keeping its address when its
// HeapBuffer moves.
Payload::Payload(buffer::HeapBuffer owned) : m_pData(owned.Data()), m_size(owned.Size()), m_present(true) {
  m_owned.emplace(std::move(owned));
}

Payload Payload::View(const void* data, uint64_t size) {
  Payload p;
  p.m_pData = static_cast<const uint8_t*>(data);
  p.m_size = size;
  p.m_present = true;
  return p;
}

Payload Payload::Copy(const void* data, uint64_t size) {
  Payload p = View(data, size);
  p.Own();
  return p;
}

// Copying a view gives an owned payload; an absent one stays absent.
Payload::Payload(const Payload& other) : Payload(other.m_present ? Copy(other.m_pData, other.m_size) : Payload()) {}

Payload& Payload::operator=(const Payload& other) {
  // The copy is complete before the move assignment changes this object.
  if (this != &other) *this = Payload(other);
  return *this;
}

Payload::Payload(Payload&& other) noexcept
    : m_pData(other.m_pData), m_size(other.m_size), m_present(other.m_present), m_owned(std::move(other.m_owned)) {
  // A moved-from optional still holds a value, so Reset empties it and leaves the source absent.
  other.Reset();
}

Payload& Payload::operator=(Payload&& other) noexcept {
  if (this != &other) {
    m_pData = other.m_pData;
    m_size = other.m_size;
    m_present = other.m_present;
    m_owned = std::move(other.m_owned);
    other.Reset();
  }
  return *this;
}

void Payload::Own() {
  // Owned, absent or empty: nothing to copy (an empty payload needs no block).
  if (!IsView()) return;
  buffer::HeapBuffer copy(buffer::Buffer(m_pData, m_size));
  m_pData = copy.Data();
  m_owned.emplace(std::move(copy));
}

void Payload::Reset() {
  m_owned.reset();
  m_pData = nullptr;
  m_size = 0;
  m_present = false;
}

bool Payload::operator==(const Payload& other) const {
  // Absent and present-but-empty differ, though both have size 0.
  if (m_present != other.m_present || m_size != other.m_size) return false;
  return m_size == 0 || memcmp(m_pData, other.m_pData, size_t(m_size)) == 0;
}

}  // namespace usb
