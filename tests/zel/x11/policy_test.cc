// The capture's decisions that need no X server: the damage history and its
// prediction, touching and merging of damage, the settings read from the
// environment, cursor ids, and which screen size serves a viewer's request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/support/xserver.h"
#include "zel/x11/damage/history.h"
#include "zel/x11/damage/policy.h"
#include "zel/zel/geometry.h"

namespace {

using common::graphics::Extent;
using common::graphics::Rectangle;
using zel::x11::damage::History;

// The tests feed plain values to the capture's decision functions, mostly from tables whose case
// name goes into the failure message. Boxes are added to a history with made-up times, so age
// limits can be tested to the nanosecond without waiting. Times are in nanoseconds throughout, and
// this constant turns milliseconds into them.
constexpr uint64_t kMs = 1000000;

// Builds a history by adding the boxes in order, so the last one is the newest, the one Predicted
// is asked about.
History Of(const std::vector<Rectangle>& boxes, size_t size = History::DEFAULT_SIZE) {
  History h;
  h.SetLimits(size, History::DEFAULT_AGE_NS);
  // Boxes are 1 ms apart, the first at 1001 ms. Lists this short stay well within the age limit,
  // which leaves the length limit as the one reason for a box to drop out.
  uint64_t t = 1000 * kMs;
  for (const Rectangle& r : boxes) h.Add(r, t += kMs);
  return h;
}

TEST(DamageHistory, PredictsABoxOnceFollowedByAnAdjacentOne) {
  const Rectangle a(100, 100, 20, 10);
  struct Case {
    const char* name;
    std::vector<Rectangle> boxes;
    size_t size;
    bool predicted;
  };
  // a covers x 100 to 120 and y 100 to 110, ends excluded. The newest box is predicted when the
  // same box came earlier and the one right after it shared an edge or a corner without
  // overlapping. So a follower at x = 120 counts, while one at 121 leaves a gap and one at 110
  // overlaps. With a limit of 2 the earlier a is gone by the time a returns.
  const Case cases[] = {
      {"right neighbour, rows overlapping", {a, Rectangle(120, 105, 20, 10), a}, 64, true},
      {"left neighbour", {a, Rectangle(90, 100, 10, 10), a}, 64, true},
      {"neighbour below, columns overlapping", {a, Rectangle(110, 110, 5, 5), a}, 64, true},
      {"neighbour above", {a, Rectangle(100, 95, 20, 5), a}, 64, true},
      {"follower one pixel apart", {a, Rectangle(121, 100, 20, 10), a}, 64, false},
      {"diagonal neighbour touching at the corner", {a, Rectangle(120, 110, 20, 10), a}, 64, true},
      {"on the edge's line, a row below", {a, Rectangle(120, 111, 20, 10), a}, 64, false},
      {"follower overlapping, not adjacent", {a, Rectangle(110, 100, 20, 10), a}, 64, false},
      {"the same box twice", {a, a}, 64, false},
      {"neighbour followed another box, not this one",
       {Rectangle(0, 0, 5, 5), Rectangle(120, 100, 5, 5), a},
       64,
       false},
      {"the pair pushed out by the length limit", {a, Rectangle(120, 100, 5, 5), Rectangle(0, 0, 1, 1), a}, 2, false},
      {"history size 0 keeps only the newest", {a, Rectangle(120, 100, 5, 5), a}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const History h = Of(c.boxes, c.size);
    EXPECT_EQ(c.predicted, h.Predicted());
    // The newest box is kept even at size 0, but with no earlier box beside it there is nothing to
    // predict from.
    if (c.size == 0) {
      EXPECT_EQ(1u, h.Boxes().size());
    }
  }
}

TEST(DamageHistory, DropsWhatIsOlderThanItsAgeAndTheOldestWhenFull) {
  History h;
  // Three boxes and 250 ms: small enough for the steps below to reach both limits.
  h.SetLimits(3, 250 * kMs);
  const uint64_t t0 = 10000 * kMs;
  h.Add(Rectangle(0, 0, 1, 1), t0);
  h.Add(Rectangle(1, 0, 1, 1), t0 + 100 * kMs);
  // Exactly the age limit old stays; older goes.
  h.Add(Rectangle(2, 0, 1, 1), t0 + 250 * kMs);
  ASSERT_EQ(3u, h.Boxes().size());
  // The first box is now 251 ms old and goes. It is also the fourth of three, so either limit
  // would remove it, and the box starting at x = 1 becomes the oldest.
  h.Add(Rectangle(3, 0, 1, 1), t0 + 251 * kMs);
  ASSERT_EQ(3u, h.Boxes().size());
  EXPECT_EQ(1, h.Boxes().front().x1);
  // The box added at 100 ms is 351 - 100 = 251 ms old, so the front moves on to the one starting
  // at x = 2.
  h.Add(Rectangle(4, 0, 1, 1), t0 + 351 * kMs);
  ASSERT_EQ(3u, h.Boxes().size());
  EXPECT_EQ(2, h.Boxes().front().x1);
  // x2 lies one past the last column: the newest box starts at 4, is 1 wide and ends at 5.
  EXPECT_EQ(5, h.Boxes().back().x2);
  // A clock below the age limit (just started) drops nothing by age.
  History fresh;
  // With unsigned times, taking the age limit from a clock of 1 ns would wrap to a huge value and
  // make every box look too old. Equal boxes are both kept, hence the count of 2.
  fresh.Add(Rectangle(0, 0, 1, 1), 1);
  fresh.Add(Rectangle(0, 0, 1, 1), 2);
  EXPECT_EQ(2u, fresh.Boxes().size());
}

TEST(DamageMerging, TouchingAndMerged) {
  struct Case {
    const char* name;
    Rectangle a, b;
    bool touching;
    Rectangle merged;
  };
  // Union gives the bounding box whether or not the two touch; deciding if they should be merged
  // is left to Touching. One pixel apart means a ends at x = 10 and b starts at 11, and the union
  // then runs to 16.
  const Case cases[] = {
      {"sharing an edge", Rectangle(10, 10, 20, 20), Rectangle(30, 10, 20, 20), true, Rectangle(10, 10, 40, 20)},
      {"sharing only a corner", Rectangle(0, 0, 10, 10), Rectangle(10, 10, 5, 5), true, Rectangle(0, 0, 15, 15)},
      {"one pixel apart", Rectangle(0, 0, 10, 10), Rectangle(11, 0, 5, 5), false, Rectangle(0, 0, 16, 10)},
      {"one row apart, b above", Rectangle(0, 10, 10, 10), Rectangle(0, 0, 10, 9), false, Rectangle(0, 0, 10, 20)},
      {"overlapping", Rectangle(0, 0, 10, 10), Rectangle(5, 5, 10, 10), true, Rectangle(0, 0, 15, 15)},
      {"nested", Rectangle(0, 0, 100, 100), Rectangle(5, 5, 1, 1), true, Rectangle(0, 0, 100, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.touching, zel::x11::damage::Touching(c.a, c.b));
    // The order of the two must not matter, so each pair is asked both ways round.
    EXPECT_EQ(c.touching, zel::x11::damage::Touching(c.b, c.a));
    EXPECT_EQ(c.merged, zel::Union(c.a, c.b));
  }
  // Nothing merges into the box as it is; into nothing, the rect is copied.
  const Rectangle box(5, 5, 10, 10);
  // A width of 0 makes a rectangle empty whatever its height. Its position is ignored too, or the
  // result would reach back to (0, 0).
  EXPECT_EQ(box, zel::Union(box, Rectangle(0, 0, 0, 7)));
  EXPECT_EQ(box, zel::Union(Rectangle(), box));
}

TEST(CaptureSettings, EnvironmentValuesTakenAndLoggedOrIgnored) {
  struct Case {
    const char* name;
    const char* variable;
    const char* value;
    const char* log;  // "" when nothing is logged
  };
  // One variable is set per case, and the checks cover all the settings, so a value landing in the
  // wrong one shows up. An ignored value leaves the default and logs nothing.
  const Case cases[] = {
      {"level 2 taken", "ZEL_X11_DAMAGE_LEVEL", "2", "damage level 2\n\n"},
      {"level 7 ignored", "ZEL_X11_DAMAGE_LEVEL", "7", ""},
      {"level -1 ignored", "ZEL_X11_DAMAGE_LEVEL", "-1", ""},
      {"history size 0", "ZEL_X11_DAMAGE_HISTORY_SIZE", "0", "history size 0\n\n"},
      {"history size negative ignored", "ZEL_X11_DAMAGE_HISTORY_SIZE", "-5", ""},
      {"history age 100 ms", "ZEL_X11_DAMAGE_HISTORY_AGE_MS", "100", "history age 100000000ns\n\n"},
      {"read at damage", "ZEL_X11_DAMAGE_DEFER_UPDATE_IMAGE", "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::LogCapture log;
    // Set before the settings are read and undone at the end of the case, so values do not leak
    // into the next.
    kit::ScopedEnv env(c.variable, c.value);
    const zel::x11::damage::Settings s = zel::x11::damage::Settings::FromEnvironment();
    EXPECT_EQ(c.log, log.TakeMessages());
    const std::string v = c.variable;
    // A non-empty expected log marks a value that was taken, so it selects between that value and
    // the default: level 0, 64 boxes, 250 ms. The age is given in milliseconds and stored in
    // nanoseconds, so 100 becomes 100000000.
    EXPECT_EQ(v == "ZEL_X11_DAMAGE_LEVEL" && *c.log ? 2 : 0, s.damageLevel);
    EXPECT_EQ(v == "ZEL_X11_DAMAGE_HISTORY_SIZE" && *c.log ? 0u : 64u, s.historySize);
    EXPECT_EQ(v == "ZEL_X11_DAMAGE_HISTORY_AGE_MS" ? 100 * kMs : 250 * kMs, s.historyAgeNs);
    // This setting is on by default, and turning it off logs nothing, so the variable's name alone
    // decides what is expected.
    EXPECT_EQ(v != "ZEL_X11_DAMAGE_DEFER_UPDATE_IMAGE", s.deferUpdateImage);
  }
}

TEST(CursorIds, WellKnownNamesAndSerials) {
  // Several names can share an id, such as left_ptr and arrow. Names not known give 0, and case
  // matters: Left_ptr is not left_ptr.
  const std::pair<const char*, zel::CursorId> names[] = {
      {"X_cursor", 17}, {"left_ptr", 1},    {"arrow", 1},     {"hand2", 2},     {"xterm", 3},
      {"top_tee", 4},   {"bottom_side", 5}, {"left_side", 6}, {"right_tee", 7}, {"not-allowed", 17},
      {"zoom-in", 21},  {"zoom-out", 22},   {"watch", 0},     {"Left_ptr", 0},  {"", 0},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.first);
    EXPECT_EQ(n.second, zel::x11::damage::WellKnownCursorId(n.first));
  }
  EXPECT_EQ(128u, zel::x11::damage::SerialCursorId(0));
  EXPECT_EQ(128u + 41, zel::x11::damage::SerialCursorId(41));
  // The highest serial that fits without wrapping: 0xFFFFFF7F + 128 = 0xFFFFFFFF.
  EXPECT_EQ(0xFFFFFFFFu, zel::x11::damage::SerialCursorId(0xFFFFFF7Fu));
  // Past the id range the ids start again at the first: never below 128,
  // never above 32 bits.
  EXPECT_EQ(128u, zel::x11::damage::SerialCursorId(0xFFFFFF80u));
  // There are 0xFFFFFF80 ids from 128 up, so this serial is 0x7F past the point where they start
  // again.
  EXPECT_EQ(128u + 0x7F, zel::x11::damage::SerialCursorId(0xFFFFFFFFu));
}

TEST(SizeRequests, OnlySizesTheScreenAndTheEncodersTakeAreValid) {
  const Extent min(8, 8), max(40000, 40000);
  struct Case {
    Extent requested;
    bool valid;
  };
  // One side out of range is enough to refuse a size. 16384 fails although the maximum passed in
  // is 40000, so a limit of 16383 applies besides the screen's own.
  const Case cases[] = {
      {Extent(1366, 700), true},    {Extent(0, 700), false},
      {Extent(1366, 0), false},     {Extent(7, 700), false},
      {Extent(16383, 16383), true}, {Extent(16384, 700), false},
      {Extent(700, 40000), false},  {Extent(0xFFFFFFFF, 0xFFFFFFFF), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.requested.width) + "x" + std::to_string(c.requested.height));
    EXPECT_EQ(c.valid, zel::x11::damage::SizeRequestValid(c.requested, min, max));
  }
  // Here the screen's maximum decides: 2000 is wider than 1920, although the height would fit.
  EXPECT_FALSE(zel::x11::damage::SizeRequestValid(Extent(2000, 1000), min, Extent(1920, 1080)));
}

TEST(ScreenSizeList, NearestPixelCountAmongTheClosestAspect) {
  struct Case {
    const char* name;
    std::vector<Extent> sizes;
    Extent requested;
    size_t chosen;
  };
  // The result is an index into the list. For 1366 × 768, about 1.05 million pixels, 1280 × 720 is
  // some 127000 away and 1920 × 1080 over a million. For 1300 × 1000, 1600 × 900 is nearer in
  // count than 1400 × 1120 but too wide in shape. Size 0 is the starting choice without an aspect
  // check, and a later size has to be strictly nearer to replace the current one.
  const Case cases[] = {
      {"the only size, whatever its aspect", {Extent(640, 480)}, Extent(1920, 200), 0},
      {"same aspect, nearest count",
       {Extent(800, 600), Extent(1920, 1080), Extent(1280, 720), Extent(1024, 768)},
       Extent(1366, 768),
       2},
      {"a nearer count of another aspect is passed over",
       {Extent(640, 480), Extent(1600, 900), Extent(1400, 1120)},
       Extent(1300, 1000),
       2},
      {"size 0 stays the start even far from the aspect",
       {Extent(1000, 1000), Extent(2000, 1000)},
       Extent(1500, 750),
       0},
      {"equal counts: the first wins", {Extent(400, 300), Extent(800, 600), Extent(800, 600)}, Extent(800, 600), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.chosen, zel::x11::damage::ChooseScreenSize(c.sizes, c.requested));
  }
}

}  // namespace
