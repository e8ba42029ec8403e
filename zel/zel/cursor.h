// Pointer shapes as the capture reads them and the encoder writes them: an id
// per shape and an animation of bitmaps with a hotspot.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/graphics/graphics.h"
#include "zel/zel/image.h"

namespace zel {

typedef unsigned long CursorId;

namespace cursor {

// Ids of the well-known shapes lie at or below CURSOR_WK_MAX; every other
// shape takes an id from CURSOR_C_MIN on.
constexpr CursorId CURSOR_WK_MAX = 127;
constexpr CursorId CURSOR_C_MIN = 128;
constexpr CursorId CURSOR_C_MAX = 0xFFFFFFFF;

// 32-bit pixels with alpha in the top byte.
class Bitmap : public HeapBufferImage {
 public:
  using HeapBufferImage::HeapBufferImage;
};

struct Frame {
  Frame(Bitmap bitmap, uint32_t duration) : m_bitmap(std::move(bitmap)), m_duration(duration) {}
  Bitmap m_bitmap;
  uint32_t m_duration;
};

struct Animation {
  std::vector<Frame> m_frames;
  common::graphics::Point m_hotspot;
};

}  // namespace cursor
}  // namespace zel
