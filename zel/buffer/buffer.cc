/*
 * Views a byte buffer's memory as pixels without copying it.
 */
#include "zel/buffer/buffer.h"

#include "runtime/qel.h"

namespace zel {

PixelBuffer::PixelBuffer(const Buffer& buffer) {
  QEL_ASSERT_MSG(buffer.GetBasis() == BASIS::ARGB32, "buffer.GetBasis() == BASIS::ARGB32");
  QEL_ASSERT_MSG(buffer.Length() % sizeof(Pixel) == 0, "buffer.Length() % sizeof(Pixel) == 0");
  m_pData = reinterpret_cast<Pixel*>(const_cast<uint8_t*>(buffer.Data()));
  // The count is in pixels, so 4096 bytes give 1024.
  m_count = buffer.Length() / sizeof(Pixel);
}

}  // namespace zel
