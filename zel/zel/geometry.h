// Box and rectangle arithmetic the display stages share. Sizes are taken in
// 64 bits, so a box spanning most of the int32 range still measures right.
#pragma once

#include <cstdint>

#include "common/graphics/graphics.h"

namespace zel {

inline uint32_t WidthOf(const common::graphics::Box& b) { return uint32_t(int64_t(b.x2) - b.x1); }
inline uint32_t HeightOf(const common::graphics::Box& b) { return uint32_t(int64_t(b.y2) - b.y1); }
inline uint64_t AreaOf(const common::graphics::Box& b) { return uint64_t(WidthOf(b)) * HeightOf(b); }

inline common::graphics::Rectangle ToRectangle(const common::graphics::Box& b) {
  return common::graphics::Rectangle(b.x1, b.y1, WidthOf(b), HeightOf(b));
}

// The part of r inside (0, 0, extent); all zero where none is.
inline common::graphics::Rectangle ClipTo(const common::graphics::Rectangle& r, common::graphics::Extent extent) {
  return ToRectangle(r.AsBox().Intersect(common::graphics::Rectangle(0, 0, extent.width, extent.height).AsBox()));
}

}  // namespace zel
