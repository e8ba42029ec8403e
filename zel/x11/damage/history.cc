/*
 * Keeps a time-ordered queue of recent damage boxes and answers whether the newest one repeats an
 * earlier pattern. Add must run before Predicted, because Predicted takes the last entry as the
 * current box and searches the earlier ones through Adjacent. Touching uses no history.
 */
#include "zel/x11/damage/history.h"

namespace zel {
namespace x11 {
namespace damage {

using common::graphics::Box;
using common::graphics::Rectangle;

void History::Add(const Rectangle& area, uint64_t now) {
  // Strictly older than now - age; a clock still below the age drops nothing.
  while (!m_boxes.empty() && now > m_maxAge && m_boxes.front().time < now - m_maxAge) m_boxes.pop_front();
  // One removal makes room for the one entry appended below.
  if (!m_boxes.empty() && m_boxes.size() >= m_maxSize) m_boxes.pop_front();
  const Box b = area.AsBox();
  m_boxes.push_back(HistoryBox{b.x1, b.y1, b.x2, b.y2, now});
}

namespace {

bool Same(const History::HistoryBox& a, const History::HistoryBox& b) {
  return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

// One of the four ends lies within the other stretch.
bool Overlap(int32_t t1, int32_t t2, int32_t c1, int32_t c2) {
  return (t1 <= c1 && c1 < t2) || (t1 <= c2 && c2 < t2) || (c1 <= t1 && t1 < c2) || (c1 <= t2 && t2 < c2);
}

}  // namespace

// Corners count: boxes (0,0)-(10,10) and (10,10)-(20,20) are adjacent, but a second box starting
// at (10,11) is not.
bool History::Adjacent(const HistoryBox& t, const HistoryBox& c) {
  if ((t.x2 == c.x1 || t.x1 == c.x2) && Overlap(t.y1, t.y2, c.y1, c.y2)) return true;
  return (t.y2 == c.y1 || t.y1 == c.y2) && Overlap(t.x1, t.x2, c.x1, c.x2);
}

bool History::Predicted() const {
  if (m_boxes.size() < 2) return false;
  const HistoryBox& current = m_boxes.back();
  // With entries A, B, A and B beside A, i = 1 matches.
  for (size_t i = m_boxes.size() - 1; i >= 1; --i)
    if (Same(m_boxes[i - 1], current) && Adjacent(m_boxes[i], current)) return true;
  return false;
}

// The 64-bit sums cannot overflow near the coordinate limits.
bool Touching(const Rectangle& a, const Rectangle& b) {
  const int64_t ax = a.x, ay = a.y, bx = b.x, by = b.y;
  return ax <= bx + b.width && bx <= ax + a.width && ay <= by + b.height && by <= ay + a.height;
}

}  // namespace damage
}  // namespace x11
}  // namespace zel
