// Geometric value types of the display server, in pixels.
#pragma once

#include <cstdint>

namespace common {
namespace graphics {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  Point() = default;
  Point(int32_t x_, int32_t y_) : x(x_), y(y_) {}
  bool operator==(const Point& o) const { return x == o.x && y == o.y; }
  bool operator!=(const Point& o) const { return !(*this == o); }
};

struct Extent {
  uint32_t width = 0;
  uint32_t height = 0;
  Extent() = default;
  Extent(uint32_t w, uint32_t h) : width(w), height(h) {}
  bool operator==(const Extent& o) const { return width == o.width && height == o.height; }
  bool operator!=(const Extent& o) const { return !(*this == o); }
};

struct Box;

// Top-left corner and size.
struct Rectangle {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  Rectangle() = default;
  Rectangle(int32_t x_, int32_t y_, uint32_t w, uint32_t h) : x(x_), y(y_), width(w), height(h) {}
  Point Origin() const { return Point(x, y); }
  Extent Size() const { return Extent(width, height); }
  // The same area as a box (x, y, x + width, y + height).
  Box AsBox() const;
  bool operator==(const Rectangle& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
  bool operator!=(const Rectangle& o) const { return !(*this == o); }
};

// x1, y1 inclusive; x2, y2 exclusive.
struct Box {
  int32_t x1 = 0;
  int32_t y1 = 0;
  int32_t x2 = 0;
  int32_t y2 = 0;
  Box() = default;
  Box(int32_t x1_, int32_t y1_, int32_t x2_, int32_t y2_) : x1(x1_), y1(y1_), x2(x2_), y2(y2_) {}

  // The overlap, or the all-zero box when the two only touch or are apart.
  Box Intersect(Box other) const {
    if (x1 < other.x2 && other.x1 < x2 && y1 < other.y2 && other.y1 < y2)
      return Box(x1 > other.x1 ? x1 : other.x1, y1 > other.y1 ? y1 : other.y1, x2 < other.x2 ? x2 : other.x2,
                 y2 < other.y2 ? y2 : other.y2);
    return Box();
  }
  bool operator==(const Box& o) const { return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2; }
  bool operator!=(const Box& o) const { return !(*this == o); }
};

inline Box Rectangle::AsBox() const {
  // 64-bit sums: a far corner beyond int32 saturates instead of wrapping.
  int64_t ex = int64_t(x) + width, ey = int64_t(y) + height;
  if (ex > INT32_MAX) ex = INT32_MAX;
  if (ey > INT32_MAX) ey = INT32_MAX;
  return Box(x, y, int32_t(ex), int32_t(ey));
}

const Point ORIGIN(0, 0);

}  // namespace graphics
}  // namespace common
