// What the capture remembers of recent damage, and the merging rules built
// on it. Applications tend to draw in runs (typing, scrolling, progressive
// drawing): when a box was once followed directly by a box next to it, a new
// damage of exactly that box predicts more next to it, so the capture holds
// it back briefly to send both in one primitive. The history is bounded in
// length and in age.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "common/graphics/graphics.h"

namespace zel {
namespace x11 {
namespace damage {

class History {
 public:
  // x2 and y2 exclusive; time from QELTimeNow.
  struct HistoryBox {
    int32_t x1, y1, x2, y2;
    uint64_t time;
  };

  static constexpr size_t DEFAULT_SIZE = 64;
  static constexpr uint64_t DEFAULT_AGE_NS = 250000000;

  History() = default;
  void SetLimits(size_t maxSize, uint64_t maxAgeNs) {
    m_maxSize = maxSize;
    m_maxAge = maxAgeNs;
  }

  // Drops the entries older than the age limit and, when still full, the
  // oldest one; then appends area. Even a size limit of 0 keeps the newest.
  void Add(const common::graphics::Rectangle& area, uint64_t now);
  // Whether the newest box was, earlier in the history, followed directly by
  // a box adjacent to it.
  bool Predicted() const;
  // Shares an edge over a common stretch (or, for boxes that touch at a
  // corner, a corner row or column).
  static bool Adjacent(const HistoryBox& t, const HistoryBox& c);

  const std::deque<HistoryBox>& Boxes() const { return m_boxes; }
  void Clear() { m_boxes.clear(); }

 private:
  std::deque<HistoryBox> m_boxes;
  size_t m_maxSize = DEFAULT_SIZE;
  uint64_t m_maxAge = DEFAULT_AGE_NS;
};

// Whether two queued damage areas are close enough to go out as one: each
// grown by one pixel to the right and bottom, they overlap or touch.
bool Touching(const common::graphics::Rectangle& a, const common::graphics::Rectangle& b);

}  // namespace damage
}  // namespace x11
}  // namespace zel
