// Box overlap and the rectangle-to-box mapping.
#include <gtest/gtest.h>

#include "common/graphics/graphics.h"

using common::graphics::Box;
using common::graphics::Rectangle;

namespace {

struct IntersectCase {
  const char* name;
  Box a, b, expected;
};

// The far corner is exclusive, so boxes that only touch share nothing: x ranges 0 to 10 and 10 to
// 20 meet at 10 with zero width, and the expected result is the default Box().
TEST(BoxTest, IntersectTable) {
  const IntersectCase cases[] = {
      {"overlap", Box(0, 0, 10, 10), Box(5, 5, 20, 20), Box(5, 5, 10, 10)},
      {"itself", Box(3, 4, 9, 12), Box(3, 4, 9, 12), Box(3, 4, 9, 12)},
      {"contained", Box(0, 0, 100, 100), Box(10, 20, 30, 40), Box(10, 20, 30, 40)},
      {"shared vertical edge", Box(0, 0, 10, 10), Box(10, 0, 20, 10), Box()},
      {"shared horizontal edge", Box(0, 0, 10, 10), Box(0, 10, 10, 20), Box()},
      {"corner touch", Box(0, 0, 10, 10), Box(10, 10, 20, 20), Box()},
      {"apart", Box(0, 0, 5, 5), Box(50, 50, 60, 60), Box()},
      {"negative coordinates signed", Box(-20, -20, -5, -5), Box(-10, -30, 0, -8), Box(-10, -20, -5, -8)},
      {"negative against positive", Box(-10, -10, 5, 5), Box(0, 0, 10, 10), Box(0, 0, 5, 5)},
  };
  for (const IntersectCase& c : cases) {
    EXPECT_EQ(c.expected, c.a.Intersect(c.b)) << c.name;
    // Intersect must not depend on which box is the receiver, so each row is checked both ways.
    EXPECT_EQ(c.expected, c.b.Intersect(c.a)) << c.name << " (swapped)";
  }
}

TEST(RectangleTest, AsBoxKeepsFarCornerExclusiveAndDoesNotWrap) {
  // The far corner is origin plus size: -3 + 10 = 7 and 4 + 20 = 24.
  EXPECT_EQ(Box(-3, 4, 7, 24), Rectangle(-3, 4, 10, 20).AsBox());
  // The far edge would be 9 past INT32_MAX. It must stop at INT32_MAX, which leaves a box one unit
  // wide instead of an inverted one.
  Box far = Rectangle(INT32_MAX - 1, 0, 10, 1).AsBox();
  EXPECT_EQ(INT32_MAX, far.x2);
  EXPECT_GT(far.x2, far.x1);
}

}  // namespace
