/*
 * Joins the size-request relay to its neighbours: it is hooked below as soon as a display surface
 * is built, while requests are dropped until a notify is attached above.
 */
#include "zel/decorator/decorator.h"

namespace zel {
namespace decorator {

ISizeManager::ISizeNotify& SizeManager::Detach() {
  ISizeManager::ISizeNotify* previous = m_pNotify;
  if (!previous) return *this;
  m_downstreamSizeManager.Detach();
  m_pNotify = nullptr;
  return *previous;
}

DisplaySurface::DisplaySurface(IDisplaySurface& downstream)
    : SizeManager(downstream.AsSizeManager()), m_downstream(downstream), m_downstreamSurface(downstream.AsSurface()) {
  DownstreamSizeManager().Attach(static_cast<ISizeManager::ISizeNotify&>(*this));
}

}  // namespace decorator
}  // namespace zel
