/*
 * Updates the tree before each call goes down, since a stage below may read it while handling that
 * same call.
 */
#include "zel/merkle/create.h"

namespace zel {
namespace merkle {
namespace create {

void DisplaySurface::Render(IAction::Id id, const ZEL& primitive) {
  m_tree.Update(primitive.GetDestination());
  DownstreamSurface().Render(id, primitive);
}

void DisplaySurface::SurfaceResize(common::graphics::Extent size) {
  m_tree.Resize(true);
  decorator::DisplaySurface::SurfaceResize(size);
}

}  // namespace create
}  // namespace merkle
}  // namespace zel
