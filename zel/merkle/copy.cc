/*
 * Records in m_pSent the hashes of each area as it is sent, and in m_inFlight which area each
 * unanswered id covers. Render fills both, and OnAction takes the entry out again, undoing the
 * mark on NOACTION, before passing the answer up.
 */
#include "zel/merkle/copy.h"

#include <algorithm>

#include "zel/zel/geometry.h"

namespace zel {
namespace merkle {
namespace copy {

using common::graphics::Box;
using common::graphics::Rectangle;

DisplaySurface::DisplaySurface(IDisplaySurface& downstream, IAction& downstreamAction, Action& action)
    : decorator::DisplaySurface(downstream), m_downstreamAction(downstreamAction), m_action(action) {
  m_downstreamAction.Attach(*this);
}

DisplaySurface::~DisplaySurface() { m_downstreamAction.Detach(); }

void DisplaySurface::SetSourceTree(const Tree& source) {
  m_pSource = &source;
  m_pSent.reset(new Tree());
  m_pSent->Init(source.GetImage());
  // Answers still due for earlier ids must not clear areas in the new tree.
  m_inFlight.clear();
}

void DisplaySurface::Render(IAction::Id id, const ZEL& primitive) {
  const Rectangle& d = primitive.GetDestination();
  // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and pass for empty.
  if (m_pSent && uint64_t(d.width) * d.height != 0) {
    const Box box = d.AsBox();
    auto it = m_inFlight.find(id);
    if (it != m_inFlight.end()) {
      Pending& p = it->second;
      // One box covers all areas under the id: x 0 to 10 and 20 to 30 become 0 to 30. A refusal
      // clears the gap too, which costs only a resend.
      p.box = Box(std::min(p.box.x1, box.x1), std::min(p.box.y1, box.y1), std::max(p.box.x2, box.x2),
                  std::max(p.box.y2, box.y2));
      ++p.count;
      m_pSent->Copy(*m_pSource, d);
    } else if (m_inFlight.size() < MAX_IN_FLIGHT) {
      m_inFlight.emplace(id, Pending{box, 1});
      m_pSent->Copy(*m_pSource, d);
    }
  }
  // The answer may come inside: the table is up to date already.
  DownstreamSurface().Render(id, primitive);
}

void DisplaySurface::SurfaceResize(common::graphics::Extent size) {
  if (m_pSent) m_pSent->Resize(false);
  decorator::DisplaySurface::SurfaceResize(size);
}

void DisplaySurface::OnAction(IAction::Id id, uint32_t value) {
  auto it = m_inFlight.find(id);
  if (it != m_inFlight.end()) {
    // Copied out because the erase below destroys the entry.
    const Box box = it->second.box;
    if (--it->second.count == 0) m_inFlight.erase(it);
    if (value == NOACTION && m_pSent) m_pSent->Clear(ToRectangle(box));
  }
  m_action.Notify(id, value);
}

}  // namespace copy
}  // namespace merkle
}  // namespace zel
