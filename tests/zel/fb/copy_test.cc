// The framebuffer-copy stage over a fake display: its private copy follows
// every rendered area, whatever the primitive, and everything goes on
// unchanged, also once the screen has grown past the copy or shrunk below it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/zel/support/fakedisplay.h"
#include "tests/zel/support/frame.h"
#include "zel/fb/copy/copy.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::DisplayCall;
using kit::FakeDisplay;
using kit::Frame;

// The pixels of the copy that differ from the frame, within both.
std::vector<Point> Differences(const zel::Image& copy, const Frame& frame) {
  std::vector<Point> out;
  // The extents may differ once the screen has been resized, so only the area common to both is
  // compared. The copy is addressed by its stride and not its width, as its rows may be padded.
  const Extent c = copy.GetExtent(), f = frame.GetExtent();
  for (uint32_t y = 0; y < c.height && y < f.height; ++y)
    for (uint32_t x = 0; x < c.width && x < f.width; ++x)
      if (copy.AsBuffer().Data()[uint64_t(y) * copy.GetStride() + x] != frame.At(x, y))
        out.push_back(Point(int32_t(x), int32_t(y)));
  return out;
}

TEST(FramebufferCopy, TheCopyFollowsEveryRenderedAreaWhateverThePrimitive) {
  Frame frame(64, 48);
  FakeDisplay fake;
  zel::fb::copy::Display stage(fake, frame);
  kit::Upstream up(stage);
  EXPECT_EQ(Extent(64, 48), stage.GetCopy().GetExtent());
  EXPECT_TRUE(Differences(stage.GetCopy(), frame).empty());

  // All zero, a value the frame never holds here. The copy must therefore take its pixels from the
  // frame: had the stage stored the primitive's own data, the Image round would find 100 more
  // differing pixels.
  const std::vector<zel::Pixel> raw(10 * 10, 0);
  const uint8_t vp8[1] = {0};
  const Rectangle dst(5, 7, 10, 10);
  for (int type = 0; type < 4; ++type) {
    SCOPED_TRACE(type);
    fake.ClearCalls();
    // Each round paints the whole frame in a colour of its own, 0xFFAB0001 for type 0 up to
    // 0xFFAB0004 for type 3. The copy is then out of date everywhere, and what an earlier round
    // left in it can't pass for a fresh area.
    frame.Fill(Rectangle(0, 0, 64, 48), 0xFFAB0000 | uint32_t(type + 1));
    switch (zel::ZEL::Type(type)) {
      case zel::ZEL::Type::Copy:
        up.Render(type, zel::CopyRef(dst, Point(30, 30)));
        break;
      case zel::ZEL::Type::Image:
        up.Render(type, zel::ImageRef(dst, Point(), zel::Buffer(raw.data(), raw.size() * 4, zel::BASIS::ARGB32)));
        break;
      case zel::ZEL::Type::Video:
        up.Render(type, zel::VideoRef(dst, zel::Buffer(vp8, 1, zel::BASIS::ARGB32), 2, 0));
        break;
      case zel::ZEL::Type::Blt:
        up.Render(type, zel::BltRef(dst, Point(), zel::BufferImage(frame)));
        break;
    }
    // Only the rendered area was copied.
    const std::vector<Point> stale = Differences(stage.GetCopy(), frame);
    // 64 * 48 is 3072 pixels; less the 10 by 10 area, 2972 must still hold the old colour. The
    // loop below then checks that none of them lies in columns 5 to 14 and rows 7 to 16.
    EXPECT_EQ(size_t(64 * 48 - 100), stale.size());
    for (const Point& p : stale) EXPECT_FALSE(p.x >= 5 && p.x < 15 && p.y >= 7 && p.y < 17);
    ASSERT_EQ(1u, fake.Renders().size());
    EXPECT_EQ(zel::ZEL::Type(type), fake.Renders()[0].type);
    EXPECT_EQ(dst, fake.Renders()[0].dst);
  }
}

TEST(FramebufferCopy, PastTheCopysSizeAreasAreClippedAndEverythingStillGoesOn) {
  struct Case {
    const char* name;
    Extent screen;
    Rectangle dst;
    size_t copied;  // pixels of the copy the render refreshes
  };
  // The count is the overlap of dst, the screen and the 64x48 copy. In the first case columns 50
  // to 63 and rows 40 to 47 remain, 14 * 8 = 112 pixels; in the last, the part from -4 to -1 falls
  // away on both axes and leaves 4 * 4.
  const Case cases[] = {
      {"grown, straddling the old edge", Extent(100, 80), Rectangle(50, 40, 40, 30), 14 * 8},
      {"grown, wholly outside the copy", Extent(100, 80), Rectangle(70, 60, 10, 10), 0},
      {"shrunk below the copy", Extent(30, 20), Rectangle(0, 0, 64, 48), 30 * 20},
      {"reaching past the top left", Extent(64, 48), Rectangle(-4, -4, 8, 8), 4 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame(64, 48);
    FakeDisplay fake;
    zel::fb::copy::Display stage(fake, frame);
    kit::Upstream up(stage);
    frame.Resize(c.screen.width, c.screen.height);
    frame.Fill(Rectangle(0, 0, c.screen.width, c.screen.height), 0xFF010203);
    stage.AsDisplaySurface().AsSizeManager().SurfaceResize(c.screen);
    // Counted after the resize has gone through, so that the difference taken below is the work of
    // the render alone.
    const size_t before = Differences(stage.GetCopy(), frame).size();
    up.Render(1, zel::CopyRef(c.dst, Point()));
    EXPECT_EQ(c.copied, before - Differences(stage.GetCopy(), frame).size());
    EXPECT_EQ(Extent(64, 48), stage.GetCopy().GetExtent());
    ASSERT_EQ(1u, fake.Renders().size());
    // Clipping is for the private copy only: the display below gets the rectangle as it was
    // rendered, even where it leaves the screen.
    EXPECT_EQ(c.dst, fake.Renders()[0].dst);
    ASSERT_EQ(1u, fake.Calls(DisplayCall::Kind::SurfaceResize).size());
    EXPECT_EQ(c.screen, fake.Calls(DisplayCall::Kind::SurfaceResize)[0].size);
  }
}

}  // namespace
