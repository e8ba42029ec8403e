// Clipping of Image::Copy and of Blt primitives, each case checked pixel by
// pixel against a direct per-pixel computation over images whose pixel arrays
// end at their last pixel, so a stray read or write is an ASan failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/zel/support/fakedisplay.h"
#include "zel/action/action.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/zel.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;

// Fills the destination so that pixels the copy must leave alone are recognisable afterwards.
// Same-image cases skip the fill, as it would wipe out the pattern they copy from.
constexpr zel::Pixel kBefore = 0x11223344;

// The rectangle is in destination coordinates, and the point is the source pixel that maps to its
// unclipped corner: with Rectangle(1, 1, 4, 3) and Point(2, 2), destination (1, 1) reads source
// (2, 2). Strides are in pixels and may exceed the width.
struct CopyCase {
  const char* name;
  uint32_t dw, dh, dstride;
  uint32_t sw, sh, sstride;
  bool sameImage;  // source and destination are one image
  Rectangle rect;
  Point at;
};

// Clipping one side has to shift the other by the same amount. For the negative source point, x 1
// to 6 maps to source x -2 to 3, so only x 3 to 6 and, likewise, y 2 to 5 are written, from source
// (0, 0) to (3, 3).
TEST(ImageCopy, CopiesExactlyTheOverlapOfRectangleDestinationAndMappedSource) {
  const CopyCase cases[] = {
      {"inside", 8, 6, 8, 8, 6, 10, false, Rectangle(1, 1, 4, 3), Point(2, 2)},
      {"rect past the destination's far edges", 8, 6, 9, 8, 6, 8, false, Rectangle(5, 4, 10, 10), Point(0, 0)},
      {"source point near the source's far edges", 8, 6, 8, 8, 6, 8, false, Rectangle(0, 0, 6, 5), Point(5, 4)},
      {"negative source point", 8, 6, 8, 8, 6, 8, false, Rectangle(1, 1, 6, 5), Point(-2, -1)},
      {"negative rect corner", 8, 6, 8, 8, 6, 8, false, Rectangle(-3, -2, 6, 5), Point(0, 0)},
      {"largest rect size", 8, 6, 8, 5, 4, 7, false, Rectangle(2, 1, UINT32_MAX, UINT32_MAX), Point(0, 0)},
      {"source point beyond int32 reach", 8, 6, 8, 8, 6, 8, false, Rectangle(0, 0, 8, 6), Point(INT32_MAX, INT32_MIN)},
      {"rect at the largest corner", 8, 6, 8, 8, 6, 8, false, Rectangle(INT32_MAX, INT32_MAX, 8, 8), Point(0, 0)},
      {"zero width", 8, 6, 8, 8, 6, 8, false, Rectangle(1, 1, 0, 4), Point(1, 1)},
      {"whole image in one block", 8, 6, 8, 8, 6, 8, false, Rectangle(0, 0, 8, 6), Point(0, 0)},
      {"whole rows in one block", 8, 6, 8, 8, 6, 8, false, Rectangle(0, 2, 8, 3), Point(0, 1)},
      {"smaller source", 8, 6, 8, 3, 2, 3, false, Rectangle(0, 0, 8, 6), Point(0, 0)},
      {"within one image, downwards", 8, 6, 8, 8, 6, 8, true, Rectangle(0, 2, 8, 4), Point(0, 0)},
      {"within one image, upwards", 8, 6, 9, 8, 6, 9, true, Rectangle(0, 0, 8, 4), Point(0, 2)},
      {"within one image, right and down", 8, 6, 8, 8, 6, 8, true, Rectangle(2, 1, 6, 5), Point(0, 0)},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    kit::TightImage dst(c.dw, c.dh, c.dstride);
    kit::TightImage separate(c.sw, c.sh, c.sstride);
    if (!c.sameImage) dst.Fill(kBefore);
    const kit::TightImage& src = c.sameImage ? dst : separate;
    // What every pixel held before, in both images.
    std::vector<zel::Pixel> before(uint64_t(c.dw) * c.dh),
        source(uint64_t(src.GetExtent().width) * src.GetExtent().height);
    // Both snapshots must be taken before the copy, because in the same-image cases it overwrites
    // its own source. Moving rows 0 to 3 down to rows 2 to 5 must still deliver the old rows 2 and
    // 3, which a plain top-down row loop would already have replaced.
    for (uint32_t y = 0; y < c.dh; ++y)
      for (uint32_t x = 0; x < c.dw; ++x) before[uint64_t(y) * c.dw + x] = dst.At(x, y);
    const uint32_t sw = src.GetExtent().width, sh = src.GetExtent().height;
    for (uint32_t y = 0; y < sh; ++y)
      for (uint32_t x = 0; x < sw; ++x) source[uint64_t(y) * sw + x] = src.At(x, y);

    dst.Copy(src, c.rect, c.at);

    for (uint32_t y = 0; y < c.dh; ++y)
      for (uint32_t x = 0; x < c.dw; ++x) {
        // The sums are done in 64 bits because a corner of 2 plus a width of UINT32_MAX would wrap
        // to 1 in 32 bits and make the rectangle look empty.
        const bool inRect = int64_t(x) >= c.rect.x && int64_t(x) < int64_t(c.rect.x) + c.rect.width &&
                            int64_t(y) >= c.rect.y && int64_t(y) < int64_t(c.rect.y) + c.rect.height;
        const int64_t sx = int64_t(x) - c.rect.x + c.at.x, sy = int64_t(y) - c.rect.y + c.at.y;
        const bool inSource = sx >= 0 && sx < sw && sy >= 0 && sy < sh;
        // A pixel changes only if it is in the rectangle and its source pixel exists; otherwise it
        // must keep its old value, not become zero.
        const zel::Pixel expected =
            inRect && inSource ? source[uint64_t(sy) * sw + uint64_t(sx)] : before[uint64_t(y) * c.dw + x];
        ASSERT_EQ(expected, dst.At(x, y)) << "at (" << x << ", " << y << ")";
      }
  }
}

// The expected rectangle is in image coordinates: the requested one moved by the point, then cut
// to the image. Rectangle(0, 0, 10, 8) with Point(4, 2) would end at (14, 10), so a 10 by 8 image
// leaves Rectangle(4, 2, 6, 6).
struct BltCase {
  const char* name;
  uint32_t w, h, stride;
  Rectangle dst;
  Point at;
  Rectangle expected;
};

// When nothing is left after clipping, the result is the zero rectangle at the origin, not an
// empty one at the requested corner.
TEST(BltRef, DestinationIsClippedToTheImageAndItsRowsStayInside) {
  const BltCase cases[] = {
      {"inside", 10, 8, 12, Rectangle(2, 3, 4, 4), Point(0, 0), Rectangle(2, 3, 4, 4)},
      {"past the far edges", 10, 8, 10, Rectangle(7, 6, 10, 10), Point(0, 0), Rectangle(7, 6, 3, 2)},
      {"wholly outside", 10, 8, 10, Rectangle(20, 20, 5, 5), Point(0, 0), Rectangle(0, 0, 0, 0)},
      {"negative corner", 10, 8, 10, Rectangle(-3, -2, 5, 5), Point(0, 0), Rectangle(0, 0, 2, 3)},
      {"largest size", 10, 8, 11, Rectangle(1, 1, UINT32_MAX, UINT32_MAX), Point(0, 0), Rectangle(1, 1, 9, 7)},
      {"largest corner", 10, 8, 10, Rectangle(INT32_MAX, INT32_MAX, 5, 5), Point(0, 0), Rectangle(0, 0, 0, 0)},
      {"source point inside", 10, 8, 10, Rectangle(0, 0, 10, 8), Point(4, 2), Rectangle(4, 2, 6, 6)},
      {"negative source point", 10, 8, 10, Rectangle(0, 0, 10, 8), Point(-5, -5), Rectangle(0, 0, 5, 3)},
      {"source point beyond int32 reach", 10, 8, 10, Rectangle(0, 0, 10, 8), Point(INT32_MAX, 0),
       Rectangle(0, 0, 0, 0)},
      {"empty image", 0, 0, 0, Rectangle(0, 0, 4, 4), Point(0, 0), Rectangle(0, 0, 0, 0)},
  };
  for (const BltCase& c : cases) {
    SCOPED_TRACE(c.name);
    kit::TightImage image(c.w, c.h, c.stride);
    const zel::BltRef blt(c.dst, c.at, zel::BufferImage(image), zel::ZEL::DEFAULT_FLAG);
    EXPECT_EQ(zel::ZEL::Type::Blt, blt.GetType());
    EXPECT_EQ(1u, blt.GetFlag());
    // This has to be an ASSERT: the loops below take their bounds from the clipped rectangle, so a
    // wrong one would send them outside the image.
    ASSERT_EQ(c.expected, blt.GetDestination());
    const Rectangle& d = blt.GetDestination();
    // Row(r) starts at the clipped left edge, so its pixel i is image pixel (d.x + i, d.y + r). An
    // empty destination reads no row at all.
    for (uint32_t r = 0; r < d.height; ++r)
      for (uint32_t i = 0; i < d.width; ++i)
        ASSERT_EQ(kit::PatternPixel(d.x + i, d.y + r), blt.Row(r)[i]) << "row " << r << " pixel " << i;
  }
}

// Without a given stride the rows are packed: width 3 gives stride 3 and 3 * 2 = 6 pixels.
TEST(HeapBufferImage, CopyingCopiesThePixelsAndMovingLeavesAnEmptyImage) {
  zel::HeapBufferImage a(Extent(3, 2));
  for (uint64_t i = 0; i < 6; ++i) a.AsBuffer().Data()[i] = zel::Pixel(i);
  zel::HeapBufferImage b(a);
  // Written after the copy: b still reading 0 shows that it has pixels of its own.
  a.AsBuffer().Data()[0] = 99;
  EXPECT_EQ(0u, b.AsBuffer().Data()[0]);
  EXPECT_EQ(3u, b.GetStride());
  EXPECT_EQ(6u, b.AsBuffer().Length());
  // The moved-from b is read on purpose, since it has to end up with no pixels and a default
  // extent rather than a stale size.
  zel::HeapBufferImage c(std::move(b));
  EXPECT_EQ(0u, b.AsBuffer().Length());
  EXPECT_EQ(Extent(), b.GetExtent());
  EXPECT_EQ(5u, c.AsBuffer().Data()[5]);
}

// Implements both interfaces so that the same two objects can be attached to an Action and to a
// size manager.
class NullNotify : public zel::IAction::INotify, public zel::ISizeManager::ISizeNotify {
 public:
  void OnAction(zel::IAction::Id, uint32_t) override {}
  void OnResizeEvent(common::graphics::Extent) override {}
};

class PlainSizeManager : public zel::SizeManager {
 public:
  void SurfaceResize(common::graphics::Extent) override {}
};

// The expected texts are regular expressions matched against what the dying child process prints,
// hence the escaped parentheses.
TEST(ModelDeathTest, BrokenInvariantsAreFatalAndNameWhatBroke) {
  static const uint32_t pixels[2] = {0, 0};
  EXPECT_DEATH(zel::PixelBuffer(zel::Buffer(pixels, 8, zel::BASIS::JPEG)), "buffer.GetBasis\\(\\) == BASIS::ARGB32");
  // The basis is valid here, so only the length can fail: 7 bytes are not a whole number of 4-byte
  // pixels.
  EXPECT_DEATH(zel::PixelBuffer(zel::Buffer(pixels, 7, zel::BASIS::ARGB32)),
               "buffer.Length\\(\\) % sizeof\\(Pixel\\) == 0");
  EXPECT_DEATH(zel::Action().Detach(), "m_pNotify");
  EXPECT_DEATH(PlainSizeManager().Detach(), "m_pNotify");
}

// Attaching over an existing notify is allowed, while detaching with none attached is fatal, as
// the death test above shows.
TEST(ModelHolders, ASecondNotifyReplacesTheFirstAndDetachReturnsIt) {
  NullNotify first, second;
  zel::Action action;
  action.Attach(first);
  action.Attach(second);
  EXPECT_EQ(&second, &action.Detach());
  EXPECT_FALSE(action.IsAttached());
  PlainSizeManager sizes;
  sizes.Attach(first);
  sizes.Attach(second);
  EXPECT_EQ(&second, &sizes.Detach());
  EXPECT_FALSE(sizes.IsAttached());
}

}  // namespace
