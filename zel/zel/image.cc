/*
 * Copies pixel rectangles between images and gives heap images their copy and move semantics. Copy
 * clips first, in destination coordinates, then checks that both buffers hold what their extents
 * claim, and only then forms pointers. A heap image's view points into its own allocation, so
 * extent, allocation and view change hands together.
 */
#include "zel/zel/image.h"

#include <algorithm>
#include <cstring>

#include "runtime/qel.h"

namespace zel {

namespace {

// The image's pixel view holds every row it claims.
void AssertHoldsExtent(const IImage& image) {
  const common::graphics::Extent e = image.GetExtent();
  if (e.width == 0 || e.height == 0) return;
  QEL_ASSERT_MSG(image.GetStride() >= e.width, "GetStride() >= GetExtent().width");
  // The last row needs only its width: 10 × 3 with stride 16 takes 16 * 2 + 10 = 42 pixels.
  QEL_ASSERT_MSG(image.AsBuffer().Length() >= uint64_t(image.GetStride()) * (e.height - 1) + e.width,
                 "AsBuffer().Length() >= stride * (height - 1) + width");
}

}  // namespace

void Image::Copy(const Image& source, const common::graphics::Rectangle& rect, common::graphics::Point at) {
  const common::graphics::Extent de = GetExtent(), se = source.GetExtent();
  // In this image's coordinates, 64-bit so that no corner wraps.
  const int64_t offX = int64_t(rect.x) - at.x, offY = int64_t(rect.y) - at.y;
  // Destination x reads source x - offX. With rect.x 10, width 20, at.x 5, a source 12 wide and a
  // wider destination, offX is 5, x1 10 and x2 17: 7 columns from source column 5.
  const int64_t x1 = std::max({int64_t(rect.x), int64_t(0), offX});
  const int64_t y1 = std::max({int64_t(rect.y), int64_t(0), offY});
  const int64_t x2 = std::min({int64_t(rect.x) + rect.width, int64_t(de.width), offX + se.width});
  const int64_t y2 = std::min({int64_t(rect.y) + rect.height, int64_t(de.height), offY + se.height});
  if (x1 >= x2 || y1 >= y2) return;
  AssertHoldsExtent(*this);
  AssertHoldsExtent(source);

  const uint64_t w = uint64_t(x2 - x1), h = uint64_t(y2 - y1);
  const uint64_t sx = uint64_t(x1 - offX), sy = uint64_t(y1 - offY);
  const uint64_t dstride = GetStride(), sstride = source.GetStride();
  Pixel* dst = AsBuffer().Data() + uint64_t(y1) * dstride + uint64_t(x1);
  const Pixel* src = source.AsBuffer().Data() + sy * sstride + sx;

  // Gapless rows on both sides form one block, and a single memmove copes with overlap in either
  // direction.
  if (x1 == 0 && sx == 0 && dstride == w && sstride == w) {
    memmove(dst, src, h * w * sizeof(Pixel));
    return;
  }
  // Within one image, a copy downwards reads each row before it is overwritten
  // only when it runs from the bottom up.
  const uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  if (d > s && d < s + h * sstride * sizeof(Pixel)) {
    for (uint64_t r = h; r-- > 0;) memmove(dst + r * dstride, src + r * sstride, w * sizeof(Pixel));
    return;
  }
  // The destination starts at or before the source, or past its end, so going top down overwrites
  // no row still to be read.
  for (uint64_t r = 0; r < h; ++r) memmove(dst + r * dstride, src + r * sstride, w * sizeof(Pixel));
}

BufferImage::BufferImage(const IImage& image)
    : Image(image.GetExtent(), image.GetStride()), m_buffer(image.AsBuffer()) {}

HeapBufferImage::HeapBufferImage(common::graphics::Extent extent) : Image(extent, extent.width) {
  const uint64_t n = uint64_t(extent.width) * extent.height;
  if (n) m_pixels.reset(new Pixel[n]);
  m_buffer = PixelBuffer(m_pixels.get(), n);
}

HeapBufferImage::HeapBufferImage(const HeapBufferImage& other) : HeapBufferImage(other.GetExtent()) {
  if (m_buffer.Length()) memcpy(m_buffer.Data(), other.m_buffer.Data(), m_buffer.Length() * sizeof(Pixel));
}

HeapBufferImage& HeapBufferImage::operator=(const HeapBufferImage& other) {
  // The copy is complete before anything here changes, so a failed allocation leaves this image as
  // it was.
  if (this != &other) *this = HeapBufferImage(other);
  return *this;
}

HeapBufferImage::HeapBufferImage(HeapBufferImage&& other) noexcept
    : Image(other), m_pixels(std::move(other.m_pixels)), m_buffer(other.m_buffer) {
  // The pixels stay where they were, so the view taken over still fits; the source gives up its
  // own and becomes 0 × 0.
  other.SetExtent(common::graphics::Extent(), 0);
  other.m_buffer = PixelBuffer();
}

HeapBufferImage& HeapBufferImage::operator=(HeapBufferImage&& other) noexcept {
  if (this != &other) {
    Image::operator=(other);
    m_pixels = std::move(other.m_pixels);
    m_buffer = other.m_buffer;
    other.SetExtent(common::graphics::Extent(), 0);
    other.m_buffer = PixelBuffer();
  }
  return *this;
}

}  // namespace zel
