// Layout values: the bounding rectangle of a monitor list and the bounds a
// layout must keep.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "multimon/monitor.h"

namespace {

using common::graphics::Rectangle;
using multimon::Monitor;
using multimon::MonitorList;

// Each rectangle serves as both the monitor's area and its work area, and the names stay empty,
// since these tests compare geometry only.
MonitorList List(const std::vector<Rectangle>& rects) {
  MonitorList list;
  for (const Rectangle& r : rects) list.Add(Monitor("", r, r));
  return list;
}

TEST(MonitorList, GetRange) {
  struct Case {
    std::string name;
    std::vector<Rectangle> monitors;
    Rectangle range;
  };
  // The range runs from the smallest left and top to the largest right and bottom edge. For "above
  // and below" that is -768 to 600, so 1368 high, and 100 + 1024 = 1124 wide. In the last case the
  // edges lie 2^32 apart, one more than a uint32_t holds, hence UINT32_MAX.
  const std::vector<Case> cases = {
      {"empty list", {}, Rectangle(0, 0, 0, 0)},
      {"side by side", {Rectangle(0, 0, 1920, 1080), Rectangle(1920, 0, 1280, 1024)}, Rectangle(0, 0, 3200, 1080)},
      {"left of the origin",
       {Rectangle(-1280, 0, 1280, 1024), Rectangle(0, 0, 1920, 1080)},
       Rectangle(-1280, 0, 3200, 1080)},
      {"a first monitor of no area is replaced",
       {Rectangle(0, 0, 0, 0), Rectangle(100, 50, 800, 600)},
       Rectangle(100, 50, 800, 600)},
      {"a lone monitor of no area is the range", {Rectangle(5, 7, 0, 30)}, Rectangle(5, 7, 0, 30)},
      {"a later monitor of no area is ignored",
       {Rectangle(0, 0, 100, 100), Rectangle(5000, 5000, 0, 10)},
       Rectangle(0, 0, 100, 100)},
      {"above and below", {Rectangle(0, 0, 800, 600), Rectangle(100, -768, 1024, 768)}, Rectangle(0, -768, 1124, 1368)},
      {"edges beyond 32 bits are summed in 64",
       {Rectangle(INT32_MAX - 10, 0, 4000000000u, 1)},
       Rectangle(INT32_MAX - 10, 0, 4000000000u, 1)},
      {"a width beyond 32 bits saturates",
       {Rectangle(INT32_MIN, 0, 1, 1), Rectangle(INT32_MAX, 0, 1, 1)},
       Rectangle(INT32_MIN, 0, UINT32_MAX, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rectangle r = List(c.monitors).GetRange();
    EXPECT_EQ(c.range, r) << r.x << " " << r.y << " " << r.width << " " << r.height;
  }
}

TEST(MonitorList, CheckLayoutAcceptsTheLimitsThemselves) {
  struct Case {
    std::string name;
    std::vector<Rectangle> monitors;
    bool accepted;
  };
  // Identical rectangles keep the range at 100x100, so only the count can decide these two cases.
  std::vector<Rectangle> many(multimon::MAX_MONITOR_COUNT, Rectangle(0, 0, 100, 100));
  std::vector<Rectangle> tooMany(multimon::MAX_MONITOR_COUNT + 1, Rectangle(0, 0, 100, 100));
  // The cases isolate one limit each. 16384 x 16384 is 268435456 pixels, exactly the cap, while
  // 32767 x 8192 stays 8192 pixels below it and so tests the side alone. In the last case both
  // monitors are small, but they span -1 to 32767, which is 32768 wide.
  const std::vector<Case> cases = {
      {"no monitor", {}, true},
      {"a side of 32767", {Rectangle(0, 0, 32767, 8192)}, true},
      {"a side of 32768", {Rectangle(0, 0, 32768, 10)}, false},
      {"the lowest coordinate", {Rectangle(-32768, -32768, 10, 10)}, true},
      {"below the lowest coordinate", {Rectangle(-32769, 0, 10, 10)}, false},
      {"exactly the pixel cap", {Rectangle(0, 0, 16384, 16384)}, true},
      {"one row more than the cap", {Rectangle(0, 0, 16384, 16385)}, false},
      {"the maximum number of monitors", many, true},
      {"one monitor more", tooMany, false},
      {"a range of 32768 from two monitors", {Rectangle(-1, 0, 10, 10), Rectangle(32757, 0, 10, 10)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CheckLayout returns the reason for a rejection, and an empty text means accepted. Streaming
    // it names the limit that was hit when a layout is refused unexpectedly.
    EXPECT_EQ(c.accepted, multimon::CheckLayout(List(c.monitors)).empty()) << multimon::CheckLayout(List(c.monitors));
  }
}

}  // namespace
