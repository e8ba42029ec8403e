// Images of 32-bit pixels: an extent, a stride in pixels and a pixel view.
// The framebuffer is one, a BufferImage is a non-owning copy of another
// image's view (what a Blt primitive carries), a HeapBufferImage owns its
// pixels (cursor bitmaps, private copies of the framebuffer).
#pragma once

#include <cstdint>
#include <memory>

#include "common/graphics/graphics.h"
#include "zel/buffer/buffer.h"

namespace zel {

class IImage {
 public:
  virtual common::graphics::Extent GetExtent() const = 0;
  // Pixels from the start of one row to the start of the next.
  virtual uint32_t GetStride() const = 0;
  // Row after row, stride × height pixels.
  virtual PixelBuffer& AsBuffer() = 0;
  virtual const PixelBuffer& AsBuffer() const = 0;

 protected:
  ~IImage() = default;
};

class Image : public IImage {
 public:
  common::graphics::Extent GetExtent() const override { return m_extent; }
  uint32_t GetStride() const override { return m_stride; }

  // Copies the pixels of source into this image: destination pixel (x, y) of
  // rect takes source pixel (x - rect.x + at.x, y - rect.y + at.y). The area is
  // rect clipped to this image and to the source's extent as mapped there
  // through at, so no rectangle or point reads or writes outside either image.
  // Rows move with memmove semantics, also within one image.
  void Copy(const Image& source, const common::graphics::Rectangle& rect, common::graphics::Point at);

 protected:
  Image(common::graphics::Extent extent, uint32_t stride) : m_extent(extent), m_stride(stride) {}
  Image(const Image&) = default;
  Image& operator=(const Image&) = default;
  ~Image() = default;
  void SetExtent(common::graphics::Extent extent, uint32_t stride) {
    m_extent = extent;
    m_stride = stride;
  }

 private:
  common::graphics::Extent m_extent;
  uint32_t m_stride;
};

class BufferImage : public Image {
 public:
  BufferImage() : Image(common::graphics::Extent(), 0) {}
  // Views the other image's pixels; it must outlive this view.
  explicit BufferImage(const IImage& image);
  BufferImage(common::graphics::Extent extent, uint32_t stride, const PixelBuffer& pixels)
      : Image(extent, stride), m_buffer(pixels) {}

  PixelBuffer& AsBuffer() override { return m_buffer; }
  const PixelBuffer& AsBuffer() const override { return m_buffer; }

 private:
  PixelBuffer m_buffer;
};

// Width × height pixels of its own, stride = width; contents undefined at
// creation. Copying copies the pixels.
class HeapBufferImage : public Image {
 public:
  explicit HeapBufferImage(common::graphics::Extent extent);
  HeapBufferImage(const HeapBufferImage& other);
  HeapBufferImage& operator=(const HeapBufferImage& other);
  HeapBufferImage(HeapBufferImage&& other) noexcept;
  HeapBufferImage& operator=(HeapBufferImage&& other) noexcept;
  ~HeapBufferImage() = default;

  PixelBuffer& AsBuffer() override { return m_buffer; }
  const PixelBuffer& AsBuffer() const override { return m_buffer; }

 private:
  std::unique_ptr<Pixel[]> m_pixels;
  PixelBuffer m_buffer;
};

}  // namespace zel
