// Byte and pixel views that primitives and images carry. Neither owns its
// memory: whoever made the view keeps the bytes alive while it is used. A byte
// view carries its basis (what the bytes hold), so a stage can tell raw pixels
// from an encoded image without another field.
#pragma once

#include <cstdint>

namespace zel {

// A pixel is 32 bits, stored as B, G, R, X in memory (the X server's 32-bit
// ZPixmap on a little-endian host).
typedef uint32_t Pixel;

// The value is what the display protocol writes as an image's format byte.
enum class BASIS : uint32_t { ARGB32 = 0, JPEG = 5 };

class Buffer {
 public:
  Buffer() = default;
  // A primitive's payload is only ever read, so a view over constant bytes is
  // as good as one over writable ones.
  Buffer(const void* data, uint64_t length, BASIS basis)
      : m_pData(static_cast<uint8_t*>(const_cast<void*>(data))), m_length(length), m_basis(basis) {}

  uint8_t* Data() { return m_pData; }
  const uint8_t* Data() const { return m_pData; }
  // In bytes.
  uint64_t Length() const { return m_length; }
  BASIS GetBasis() const { return m_basis; }

 private:
  uint8_t* m_pData = nullptr;
  uint64_t m_length = 0;
  BASIS m_basis = BASIS::ARGB32;
};

class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(Pixel* data, uint64_t count) : m_pData(data), m_count(count) {}
  // The bytes must be 32-bit pixels, a whole number of them (fatal otherwise).
  explicit PixelBuffer(const Buffer& buffer);

  Pixel* Data() { return m_pData; }
  const Pixel* Data() const { return m_pData; }
  // In pixels.
  uint64_t Length() const { return m_count; }
  Buffer AsBuffer() const { return Buffer(m_pData, m_count * sizeof(Pixel), BASIS::ARGB32); }

 private:
  Pixel* m_pData = nullptr;
  uint64_t m_count = 0;
};

}  // namespace zel
