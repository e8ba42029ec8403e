// Typed stores and loads in place, for building and parsing whole messages in
// contiguous memory: check the room once, then write every field without a
// further test, and hand the finished message to a stream in one write.
// Little- and big-endian alike; the byte order is in the name of the call.
// Parsing tests what is there (Has) instead of throwing, so a reader can wait
// for more bytes cheaply.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/qel.h"

namespace encoding {

inline void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * (3 - i)));
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * (7 - i)));
}

inline uint16_t LoadLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LoadLE64(const uint8_t* p) { return uint64_t(LoadLE32(p)) | (uint64_t(LoadLE32(p + 4)) << 32); }
inline uint16_t LoadBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t LoadBE64(const uint8_t* p) { return (uint64_t(LoadBE32(p)) << 32) | uint64_t(LoadBE32(p + 4)); }

// Writes fields in place into [data, data + capacity). The caller checks the
// room once (Fits) for a whole message; each store then only asserts it.
class Writer {
 public:
  Writer(void* data, uint64_t capacity) : m_pBegin(static_cast<uint8_t*>(data)), m_p(m_pBegin), m_room(capacity) {}

  bool Fits(uint64_t n) const { return n <= m_room; }
  uint64_t Room() const { return m_room; }
  // Bytes written so far.
  uint64_t Size() const { return uint64_t(m_p - m_pBegin); }
  uint8_t* Begin() const { return m_pBegin; }
  uint8_t* Position() const { return m_p; }

  Writer& U8(uint8_t v) {
    *Take(1) = v;
    return *this;
  }
  Writer& LE16(uint16_t v) {
    StoreLE16(Take(2), v);
    return *this;
  }
  Writer& LE32(uint32_t v) {
    StoreLE32(Take(4), v);
    return *this;
  }
  Writer& LE64(uint64_t v) {
    StoreLE64(Take(8), v);
    return *this;
  }
  Writer& BE16(uint16_t v) {
    StoreBE16(Take(2), v);
    return *this;
  }
  Writer& BE32(uint32_t v) {
    StoreBE32(Take(4), v);
    return *this;
  }
  Writer& BE64(uint64_t v) {
    StoreBE64(Take(8), v);
    return *this;
  }
  Writer& Bytes(const void* data, uint64_t n) {
    if (n) memcpy(Take(n), data, size_t(n));
    return *this;
  }
  Writer& Zeros(uint64_t n) {
    if (n) memset(Take(n), 0, size_t(n));
    return *this;
  }
  // Room for a field filled later (a length known only at the end).
  uint8_t* Skip(uint64_t n) { return Take(n); }

 private:
  uint8_t* Take(uint64_t n) {
    QEL_ASSERT_MSG(n <= m_room, "n <= m_room");
    uint8_t* p = m_p;
    m_p += n;
    m_room -= n;
    return p;
  }
  uint8_t* m_pBegin;
  uint8_t* m_p;
  uint64_t m_room;
};

// Reads fields in place from [data, data + size). Test Has(n) before reading
// n bytes; a read past the end is a broken invariant, not a peer error.
class Reader {
 public:
  Reader(const void* data, uint64_t size) : m_pBegin(static_cast<const uint8_t*>(data)), m_p(m_pBegin), m_left(size) {}

  bool Has(uint64_t n) const { return n <= m_left; }
  uint64_t Remaining() const { return m_left; }
  uint64_t Offset() const { return uint64_t(m_p - m_pBegin); }
  const uint8_t* Position() const { return m_p; }

  uint8_t U8() { return *Take(1); }
  uint16_t LE16() { return LoadLE16(Take(2)); }
  uint32_t LE32() { return LoadLE32(Take(4)); }
  uint64_t LE64() { return LoadLE64(Take(8)); }
  uint16_t BE16() { return LoadBE16(Take(2)); }
  uint32_t BE32() { return LoadBE32(Take(4)); }
  uint64_t BE64() { return LoadBE64(Take(8)); }
  // A view of the next n bytes, consumed.
  const uint8_t* Bytes(uint64_t n) { return Take(n); }
  void Skip(uint64_t n) { Take(n); }

 private:
  const uint8_t* Take(uint64_t n) {
    QEL_ASSERT_MSG(n <= m_left, "n <= m_left");
    const uint8_t* p = m_p;
    m_p += n;
    m_left -= n;
    return p;
  }
  const uint8_t* m_pBegin;
  const uint8_t* m_p;
  uint64_t m_left;
};

}  // namespace encoding
