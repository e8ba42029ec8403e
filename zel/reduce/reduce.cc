/*
 * Compares two tile trees for each Image or Blt and picks one of four ways on: answer it here,
 * send it unchanged, widen it to whole tiles, or replace it with a Blt of the differing box.
 * Render asks Reduce first and forwards the primitive itself only when that returns false.
 * Whichever primitive goes down carries the caller's id, so an answer from below can be passed up
 * without any mapping.
 */
#include "zel/reduce/reduce.h"

#include <algorithm>

#include "framework/logging/processlogfile.h"
#include "zel/merkle/tree.h"
#include "zel/zel/geometry.h"

namespace zel {
namespace reduce {

using common::graphics::Box;
using common::graphics::Extent;
using common::graphics::Rectangle;
using logging::ProcessLogFile;

namespace {

constexpr int64_t TILE = int64_t(1) << merkle::Tree::TILE_SHIFT;

// rect grown outward to whole tiles, within (0, 0, extent).
Rectangle ToTiles(const Rectangle& rect, Extent extent) {
  // The start rounds down and the end rounds up, in 64 bits so that x plus width cannot overflow.
  // With a tile of 64, x 70 and width 10 become 64 to 128, or 64 to 100 when the extent is 100
  // wide.
  const int64_t x1 = std::max<int64_t>(rect.x, 0) / TILE * TILE, y1 = std::max<int64_t>(rect.y, 0) / TILE * TILE;
  const int64_t x2 = std::min<int64_t>((int64_t(rect.x) + rect.width + TILE - 1) / TILE * TILE, extent.width);
  const int64_t y2 = std::min<int64_t>((int64_t(rect.y) + rect.height + TILE - 1) / TILE * TILE, extent.height);
  if (x1 >= x2 || y1 >= y2) return Rectangle();
  return Rectangle(int32_t(x1), int32_t(y1), uint32_t(x2 - x1), uint32_t(y2 - y1));
}

}  // namespace

DisplaySurface::DisplaySurface(IDisplaySurface& downstream, IAction& downstreamAction, Action& action,
                               const IImage& framebuffer)
    : decorator::DisplaySurface(downstream),
      m_downstreamAction(downstreamAction),
      m_action(action),
      m_framebuffer(framebuffer) {
  m_downstreamAction.Attach(*this);
}

DisplaySurface::~DisplaySurface() { m_downstreamAction.Detach(); }

void DisplaySurface::Render(IAction::Id id, const ZEL& primitive) {
  const ZEL::Type type = primitive.GetType();
  if ((type == ZEL::Type::Image || type == ZEL::Type::Blt) && Reduce(id, primitive)) return;
  DownstreamSurface().Render(id, primitive);
}

bool DisplaySurface::Reduce(IAction::Id id, const ZEL& primitive) {
  if (!m_pCurrent || !m_pSent || !m_pCurrent->Valid() || !m_pSent->Valid()) return false;
  const Rectangle& p = primitive.GetDestination();
  ProcessLogFile::DebugVerbose(CATEGORY, "BLT +%d+%d %ux%u", p.x, p.y, p.width, p.height);

  // Diff is given the whole trees, not p, so the box can reach outside the update.
  const Box diff = m_pCurrent->Diff(*m_pSent);
  const uint64_t changed = AreaOf(diff);
  if (changed == 0) {
    ProcessLogFile::Debug(CATEGORY, "opt: no changes");
    // Nothing is sent down, so no answer would come from there; the id is answered here.
    m_action.Notify(id, 0);
    return true;
  }
  const uint64_t area = uint64_t(p.width) * p.height;
  // This also catches an update of zero area, so the percentage logged below never divides by
  // zero.
  if (changed >= area) {
    ProcessLogFile::DebugVerbose(CATEGORY, "noopt: diff +%d+%d %ux%u >= update", diff.x1, diff.y1, WidthOf(diff),
                                 HeightOf(diff));
    if (primitive.GetType() != ZEL::Type::Blt) return false;
    // The stage below marks whole tiles as sent, so a Blt goes as whole
    // tiles: pixels of a tile it only partly covers may have changed in the
    // framebuffer before their own update arrives.
    const BltRef& blt = primitive.AsBlt();
    const Rectangle tiles = ToTiles(p, m_pCurrent->GetExtent());
    if (tiles == p || tiles.width == 0) return false;
    DownstreamSurface().Render(id, BltRef(tiles, blt.GetSourcePoint(), blt.GetImage(), primitive.GetFlag()));
    return true;
  }

  const Extent fb = m_framebuffer.GetExtent();
  const Box clipped = diff.Intersect(Box(0, 0, int32_t(fb.width), int32_t(fb.height)));
  // The source is the framebuffer, so an Image too can be replaced without using its own pixels.
  const BltRef reduced(ToRectangle(clipped), common::graphics::ORIGIN, BufferImage(m_framebuffer), ZEL::DEFAULT_FLAG);
  const Rectangle& r = reduced.GetDestination();
  ProcessLogFile::Debug(CATEGORY, "opt: reduced +%d+%d %ux%u -> +%d+%d %ux%u (%d%%)", p.x, p.y, p.width, p.height, r.x,
                        r.y, r.width, r.height, int(uint64_t(r.width) * r.height * 100 / area));
  DownstreamSurface().Render(id, reduced);
  return true;
}

}  // namespace reduce
}  // namespace zel
