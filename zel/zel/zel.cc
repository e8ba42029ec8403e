#include "zel/zel/zel.h"

#include "zel/zel/geometry.h"

namespace zel {

namespace {

common::graphics::Rectangle Clip(const common::graphics::Rectangle& dst, const common::graphics::Point& at,
                                 common::graphics::Extent extent) {
  using common::graphics::Box;
  using common::graphics::Rectangle;
  // Consumers read the image at the destination's own coordinates, so the
  // image's box at the origin bounds the area as well as the one at at.
  const Box placed = Rectangle(at.x, at.y, extent.width, extent.height).AsBox();
  const Box image = Rectangle(0, 0, extent.width, extent.height).AsBox();
  const Box b = dst.AsBox().Intersect(placed).Intersect(image);
  return ToRectangle(b);
}

}  // namespace

BltRef::BltRef(const common::graphics::Rectangle& dst, const common::graphics::Point& at, const BufferImage& image,
               Flag flag)
    : ZEL(Type::Blt, Clip(dst, at, image.GetExtent()), flag), m_at(at), m_image(image) {
  QEL_ASSERT_MSG(uint64_t(m_dst.x) + m_dst.width <= m_image.GetExtent().width,
                 "m_dst.x + m_dst.width <= m_image.GetExtent().width");
  QEL_ASSERT_MSG(uint64_t(m_dst.y) + m_dst.height <= m_image.GetExtent().height,
                 "m_dst.y + m_dst.height <= m_image.GetExtent().height");
}

}  // namespace zel
