/*
 * Keeps a second image in step with the framebuffer, reading pixels from the framebuffer itself
 * and not from the primitive.
 */
#include "zel/fb/copy/copy.h"

namespace zel {
namespace fb {
namespace copy {

using common::graphics::Extent;
using common::graphics::Rectangle;

DisplaySurface::DisplaySurface(IDisplaySurface& downstream, const Image& framebuffer)
    : decorator::DisplaySurface(downstream), m_framebuffer(framebuffer), m_copy(framebuffer.GetExtent()) {
  const Extent e = framebuffer.GetExtent();
  // Later renders refresh just their own area, so the rest must be filled here.
  m_copy.Copy(framebuffer, Rectangle(0, 0, e.width, e.height), common::graphics::ORIGIN);
}

void DisplaySurface::Render(IAction::Id id, const ZEL& primitive) {
  const Rectangle& d = primitive.GetDestination();
  m_copy.Copy(m_framebuffer, d, d.Origin());
  DownstreamSurface().Render(id, primitive);
}

}  // namespace copy
}  // namespace fb
}  // namespace zel
