// Box and rectangle arithmetic the display stages share. Sizes are taken in
// 64 bits, so a box spanning most of the int32 range still measures right.
#pragma once

#include <cstdint>

#include "common/graphics/graphics.h"

namespace zel {

inline uint32_t WidthOf(const common::graphics::Box& b) { return uint32_t(int64_t(b.x2) - b.x1); }
inline uint32_t HeightOf(const common::graphics::Box& b) { return uint32_t(int64_t(b.y2) - b.y1); }
inline uint64_t AreaOf(const common::graphics::Box& b) { return uint64_t(WidthOf(b)) * HeightOf(b); }

inline bool IsEmpty(const common::graphics::Rectangle& r) { return r.width == 0 || r.height == 0; }
inline uint64_t AreaOf(const common::graphics::Rectangle& r) { return uint64_t(r.width) * r.height; }

inline common::graphics::Rectangle ToRectangle(const common::graphics::Box& b) {
  return common::graphics::Rectangle(b.x1, b.y1, WidthOf(b), HeightOf(b));
}

// The part of r inside (0, 0, extent); all zero where none is.
inline common::graphics::Rectangle ClipTo(const common::graphics::Rectangle& r, common::graphics::Extent extent) {
  return ToRectangle(r.AsBox().Intersect(common::graphics::Rectangle(0, 0, extent.width, extent.height).AsBox()));
}

// The bounding rectangle of both; an empty one (no width or no height) adds
// nothing, so the other comes back as it is.
inline common::graphics::Rectangle Union(const common::graphics::Rectangle& a, const common::graphics::Rectangle& b) {
  if (IsEmpty(b)) return a;
  if (IsEmpty(a)) return b;
  const int64_t x1 = a.x < b.x ? a.x : b.x, y1 = a.y < b.y ? a.y : b.y;
  const int64_t ax2 = int64_t(a.x) + a.width, bx2 = int64_t(b.x) + b.width;
  const int64_t ay2 = int64_t(a.y) + a.height, by2 = int64_t(b.y) + b.height;
  const int64_t x2 = ax2 > bx2 ? ax2 : bx2, y2 = ay2 > by2 ? ay2 : by2;
  return common::graphics::Rectangle(int32_t(x1), int32_t(y1), uint32_t(x2 - x1), uint32_t(y2 - y1));
}

}  // namespace zel
