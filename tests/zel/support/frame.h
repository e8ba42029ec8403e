// A framebuffer stand-in whose size changes the way the capture's does: the
// stride is the width and the pixel array holds exactly width × height pixels
// (no slack for a stray read to land in), the test pattern after each change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "tests/zel/support/fakedisplay.h"
#include "zel/zel/image.h"

namespace kit {

class Frame : public zel::Image {
 public:
  Frame(uint32_t width, uint32_t height) : zel::Image(common::graphics::Extent(), 0) { Resize(width, height); }

  void Resize(uint32_t width, uint32_t height) {
    const uint64_t n = uint64_t(width) * height;
    m_pixels.reset(new zel::Pixel[n ? n : 1]);
    m_buffer = zel::PixelBuffer(m_pixels.get(), n);
    SetExtent(common::graphics::Extent(width, height), width);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) m_pixels[uint64_t(y) * width + x] = PatternPixel(x, y);
  }
  zel::PixelBuffer& AsBuffer() override { return m_buffer; }
  const zel::PixelBuffer& AsBuffer() const override { return m_buffer; }
  zel::Pixel& At(uint32_t x, uint32_t y) { return m_pixels[uint64_t(y) * GetStride() + x]; }
  zel::Pixel At(uint32_t x, uint32_t y) const { return m_pixels[uint64_t(y) * GetStride() + x]; }
  // Paints the part of r inside the frame.
  void Fill(const common::graphics::Rectangle& r, zel::Pixel p) {
    const common::graphics::Extent e = GetExtent();
    const int64_t x1 = std::max<int64_t>(r.x, 0), y1 = std::max<int64_t>(r.y, 0);
    const int64_t x2 = std::min<int64_t>(int64_t(r.x) + r.width, e.width);
    const int64_t y2 = std::min<int64_t>(int64_t(r.y) + r.height, e.height);
    for (int64_t y = y1; y < y2; ++y)
      for (int64_t x = x1; x < x2; ++x) At(uint32_t(x), uint32_t(y)) = p;
  }

 private:
  std::unique_ptr<zel::Pixel[]> m_pixels;
  zel::PixelBuffer m_buffer;
};

}  // namespace kit
