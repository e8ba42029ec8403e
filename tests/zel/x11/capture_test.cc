// The capture on a private Xvfb, with real X clients as the oracle: the
// framebuffer against `xwd -root`, damage from another client turning into
// blt primitives (merged when touching, held when predicted), areas that come
// back not delivered, failed reads, the shared-memory segment as `ipcs -m`
// lists it, and a 16-bit screen.
// gtest first: Xlib's macros (None, Bool, ...) clash with its templates.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/support/xvfbsuite.h"
#include "tests/zel/x11/rig.h"
#include "tests/zel/x11/xscreen.h"
#include "zel/zel/geometry.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::CaptureRig;
using kit::DisplayCall;

// The tests run a capture inside an event loop against a fake display that records the calls it
// receives, while other X clients change the screen. Waiting for the first whole frame comes
// before any drawing, so that later counts and ids belong to the damage under test. Where a count
// must be exact, the loop runs a little longer after the wait, which gives a surplus primitive
// time to arrive. Timers follow a test clock in the tests that create one, so debouncing, flushing
// and retrying happen when the test moves that clock on.
constexpr uint32_t kWidth = 320, kHeight = 240;
// The top byte of a 32-bit pixel holds no colour that these tests compare, so it is masked off
// first.
constexpr uint32_t kRgb = 0xFFFFFF;

class CaptureXvfb : public kit::XvfbSuite<kWidth, kHeight> {};

// Every pixel of a Blt's destination, as the fake copied it, has this colour.
bool AllOf(const DisplayCall& blt, uint32_t rgb, const Rectangle& within) {
  // Pixels outside the given rectangle are skipped, so a merged blt can be checked one drawn area
  // at a time. With no overlap the answer is true without a pixel being compared; coverage has to
  // be checked separately.
  for (uint32_t y = 0; y < blt.dst.height; ++y)
    for (uint32_t x = 0; x < blt.dst.width; ++x) {
      // The copied pixels start at the destination's own corner, so x and y index the copy while
      // px and py are screen positions. In a blt at (10, 10) of 40 × 20, screen pixel (30, 10) is
      // at index 20.
      const int32_t px = blt.dst.x + int32_t(x), py = blt.dst.y + int32_t(y);
      if (px < within.x || py < within.y || px >= within.x + int32_t(within.width) ||
          py >= within.y + int32_t(within.height))
        continue;
      if ((blt.pixels[uint64_t(y) * blt.dst.width + x] & kRgb) != rgb) return false;
    }
  return true;
}

TEST_F(CaptureXvfb, TheFirstFrameIsTheWholeScreenAndAViewerAskingForItsSizeGetsItAgain) {
  // Created before the capture, so the debounce of the size request below ends when the test says
  // so, not after some real time.
  kit::TestClock clock;
  kit::RunInLoop([&] {
    CaptureRig rig;
    const kit::XwdImage shot = kit::XwdImage::Root();
    ASSERT_TRUE(shot.Valid());
    // Comparing whole buffers with memcmp needs the dump to have the framebuffer's layout: 32-bit
    // pixels, least significant byte first and no padding between rows, which makes 320 × 240 × 4
    // = 307200 bytes.
    ASSERT_EQ(32u, shot.bitsPerPixel);
    ASSERT_EQ(uint32_t(LSBFirst), shot.byteOrder);
    const zel::Image& fb = rig.capture.FrameBuffer();
    ASSERT_EQ(Extent(kWidth, kHeight), fb.GetExtent());
    ASSERT_EQ(kWidth, fb.GetStride());
    ASSERT_EQ(uint64_t(kWidth) * kHeight * 4, shot.data.size());
    EXPECT_EQ(0, memcmp(fb.AsBuffer().Data(), shot.data.data(), shot.data.size()));

    // Used for both whole frames. An ASSERT in a lambda leaves just the lambda, but that is enough
    // to stop the memcmp when the two sizes differ.
    auto expectWholeScreen = [&](const DisplayCall& blt) {
      EXPECT_EQ(zel::ZEL::Type::Blt, blt.type);
      EXPECT_EQ(Rectangle(0, 0, kWidth, kHeight), blt.dst);
      EXPECT_EQ(Point(0, 0), blt.point);
      EXPECT_EQ(1u, blt.flag);
      // The primitive points into the framebuffer itself; the pixels compared below are the copy
      // the fake took while rendering.
      EXPECT_EQ(fb.AsBuffer().Data(), blt.imagePixels);
      ASSERT_EQ(shot.data.size(), blt.pixels.size() * 4);
      EXPECT_EQ(0, memcmp(blt.pixels.data(), shot.data.data(), shot.data.size()));
    };
    ASSERT_TRUE(rig.WaitRenders(1));
    // WaitRenders returns as soon as one frame is there. This extra time would let a second one
    // show up before the count is checked.
    kit::RunFor(30);
    ASSERT_EQ(1u, rig.Blts().size());
    expectWholeScreen(rig.Blts()[0]);
    EXPECT_EQ(0u, rig.Blts()[0].id);
    // The capture announces no size itself: whoever builds the chain does.
    EXPECT_EQ(1u, rig.fake.Calls().size());
    rig.fake.ClearCalls();

    // The screen already has this size, so the request has to bring a whole frame with the next id
    // and no resize call.
    rig.fake.RequestSize(Extent(kWidth, kHeight));
    kit::Settle();
    EXPECT_TRUE(rig.Blts().empty());  // requests are debounced
    clock.AdvanceMs(100);
    ASSERT_TRUE(rig.WaitRenders(1));
    expectWholeScreen(rig.Blts()[0]);
    EXPECT_EQ(1u, rig.Blts()[0].id);
    EXPECT_TRUE(rig.fake.Calls(DisplayCall::Kind::SurfaceResize).empty());
    EXPECT_EQ(Extent(kWidth, kHeight), rig.capture.GetSize());
  });
}

TEST_F(CaptureXvfb, XsetrootChangesArriveAsBltsCoveringTheRoot) {
  kit::RunInLoop([&] {
    CaptureRig rig;
    ASSERT_TRUE(rig.Primed());
    kit::RunTool("xsetroot", {"-solid", "#203040"});
    // The server may report the change in several pieces, so the wait is for blts that together
    // cover the root, not for a number of them.
    ASSERT_TRUE(kit::RunUntil([&] { return kit::Covers(rig.Blts(), Rectangle(0, 0, kWidth, kHeight)); }));
    const std::vector<DisplayCall> blts = rig.Blts();
    // Just the last blt is checked for colour, within its own destination, because how the root is
    // split up is not fixed.
    EXPECT_TRUE(AllOf(blts.back(), 0x203040, blts.back().dst));
    // Fresh ids, one per primitive, after the first frame's.
    for (size_t i = 0; i < blts.size(); ++i) EXPECT_EQ(i + 1, blts[i].id);
    // The first and the last pixel, index 320 × 240 - 1 = 76799, show that the update reached both
    // ends of the framebuffer.
    const zel::Pixel* fb = rig.capture.FrameBuffer().AsBuffer().Data();
    EXPECT_EQ(0x203040u, fb[0] & kRgb);
    EXPECT_EQ(0x203040u, fb[uint64_t(kWidth) * kHeight - 1] & kRgb);
  });
}

TEST_F(CaptureXvfb, QueuedDamageThatTouchesGoesOutAsOneBlt) {
  struct Case {
    const char* name;
    Rectangle a, b;
    std::vector<Rectangle> blts;
  };
  // Touching areas go out as their bounding box, even where it includes pixels nobody drew: the
  // corner case spans 10 to 35 both ways, hence 25 × 25. Areas that are apart keep the order they
  // were drawn in.
  const Case cases[] = {
      {"sharing an edge", Rectangle(10, 10, 20, 20), Rectangle(30, 10, 20, 20), {Rectangle(10, 10, 40, 20)}},
      {"sharing a corner", Rectangle(10, 10, 20, 20), Rectangle(30, 30, 5, 5), {Rectangle(10, 10, 25, 25)}},
      {"apart",
       Rectangle(10, 10, 10, 10),
       Rectangle(100, 100, 10, 10),
       {Rectangle(10, 10, 10, 10), Rectangle(100, 100, 10, 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      CaptureRig rig;
      ASSERT_TRUE(rig.Primed());
      kit::Drawer drawer;
      ASSERT_TRUE(drawer.Ready());
      // The loop does not run between the two fills, so both damage reports are waiting when the
      // capture next handles events. Running it in between could send the first area alone, with
      // nothing left to merge.
      drawer.Fill(c.a, 0x112233);
      drawer.Fill(c.b, 0x445566);
      drawer.Sync();
      ASSERT_TRUE(rig.WaitRenders(c.blts.size()));
      kit::RunFor(30);
      const std::vector<DisplayCall> blts = rig.Blts();
      ASSERT_EQ(c.blts.size(), blts.size());
      for (size_t i = 0; i < blts.size(); ++i) EXPECT_EQ(c.blts[i], blts[i].dst);
      // After a merge front and back are the same blt, which then has to hold both colours, each
      // in its own area.
      EXPECT_TRUE(AllOf(blts.front(), 0x112233, c.a));
      EXPECT_TRUE(AllOf(blts.back(), 0x445566, c.b));
    });
  }
}

TEST_F(CaptureXvfb, PredictedDamageWaitsForTheFlushTimerOrTheNextDamage) {
  struct Case {
    const char* name;
    const char* historySize;
    // Held expects the third update after the flush timer, HeldThenFar together with unrelated
    // damage, and AtOnce without moving the clock.
    enum { Held, HeldThenFar, AtOnce } expect;
  };
  const Case cases[] = {
      {"predicted: held until the flush timer", "64", Case::Held},
      {"predicted: goes out with the next damage", "64", Case::HeldThenFar},
      {"history size 0: nothing is predicted", "0", Case::AtOnce},
  };
  // a ends at x = 40 + 16 = 56, where b begins, and rows 44 to 56 are common to both: adjacent
  // without overlapping. far touches neither.
  const Rectangle a(40, 40, 16, 16), b(56, 44, 16, 16), far(200, 150, 8, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old enough for a slow machine: the test is about the pattern.
    kit::ScopedEnv age("ZEL_X11_DAMAGE_HISTORY_AGE_MS", "60000");
    // The environment has to be set before the rig is built, and goes back at the end of the case
    // so that the next one starts afresh.
    kit::ScopedEnv size("ZEL_X11_DAMAGE_HISTORY_SIZE", c.historySize);
    kit::TestClock clock;
    kit::RunInLoop([&] {
      CaptureRig rig;
      ASSERT_TRUE(rig.Primed());
      kit::Drawer drawer;
      drawer.Fill(a, 0x010101);
      drawer.Sync();
      // The first area has to be out before b is drawn. Queued together the two would touch and
      // leave as a single blt, and the count of two below would not be reached.
      ASSERT_TRUE(rig.WaitRenders(1));
      // b's left edge is a's right edge, their rows overlap.
      drawer.Fill(b, 0x020202);
      drawer.Sync();
      ASSERT_TRUE(rig.WaitRenders(2));
      // a was followed by its neighbour b once already, so its return makes the capture expect b
      // again and hold the update back.
      drawer.Fill(a, 0x030303);
      drawer.Sync();
      if (c.expect == Case::AtOnce) {
        ASSERT_TRUE(rig.WaitRenders(3));
        EXPECT_EQ(a, rig.Blts()[2].dst);
        return;
      }
      // The loop runs but the test clock stands still, so the flush timer cannot expire and a held
      // update stays held.
      kit::RunFor(50);
      ASSERT_EQ(2u, rig.Blts().size());
      if (c.expect == Case::HeldThenFar) {
        drawer.Fill(far, 0x040404);
        drawer.Sync();
        ASSERT_TRUE(rig.WaitRenders(3));
        // Held damage joins the next damage however far away it is. The union of (40, 40, 16, 16)
        // and (200, 150, 8, 8) is (40, 40, 168, 118), one blt instead of two.
        EXPECT_EQ(zel::Union(a, far), rig.Blts()[2].dst);
        EXPECT_TRUE(AllOf(rig.Blts()[2], 0x030303, a));
      } else {
        clock.AdvanceMs(100);
        ASSERT_TRUE(rig.WaitRenders(3));
        EXPECT_EQ(a, rig.Blts()[2].dst);
        EXPECT_TRUE(AllOf(rig.Blts()[2], 0x030303, a));
      }
      // The timer went with the update: nothing more comes.
      clock.AdvanceMs(200);
      kit::RunFor(30);
      EXPECT_EQ(3u, rig.Blts().size());
    });
  }
}

TEST_F(CaptureXvfb, AnAreaNotDeliveredGoesAgainWithNewerDamageOnceTheSurfaceIsReady) {
  kit::RunInLoop([&] {
    CaptureRig rig;
    ASSERT_TRUE(rig.Primed());
    kit::Drawer drawer;
    const Rectangle a(10, 100, 30, 30), b(150, 20, 10, 10);
    // Refused, and busy afterwards.
    rig.fake.SetAnswer(kit::FakeDisplay::Answer::NoAction);
    // Going busy from within the render matters: a surface still ready after the refusal could be
    // sent the area again at once.
    rig.fake.OnRender([&](zel::IAction::Id, const zel::ZEL&) { rig.fake.SetReady(false); });
    drawer.Fill(a, 0x0A0B0C);
    drawer.Sync();
    ASSERT_TRUE(rig.WaitRenders(1));
    // Both the handler and the answer are changed while the surface is busy. Otherwise the second
    // attempt would be refused too and leave the surface busy again.
    rig.fake.OnRender(nullptr);
    rig.fake.SetAnswer(kit::FakeDisplay::Answer::Inside, 7);

    // Damage while the surface is busy only joins the pending area.
    drawer.Fill(b, 0x0D0E0F);
    drawer.Fill(a, 0x101112);
    drawer.Sync();
    kit::RunFor(50);
    ASSERT_EQ(1u, rig.Blts().size());

    // Becoming ready is the trigger here; no further drawing follows that could cause the render.
    rig.fake.SetReady(true);
    ASSERT_TRUE(rig.WaitRenders(2));
    const DisplayCall again = rig.Blts()[1];
    EXPECT_EQ(2u, again.id);
    // The refused area and the newer one are far apart and still go as one: (10, 100, 30, 30) and
    // (150, 20, 10, 10) give (10, 20, 150, 110). The resend counts as a new primitive, so its id
    // is 2.
    EXPECT_EQ(zel::Union(a, b), again.dst);
    // The screen as it is now, not as it was refused.
    EXPECT_TRUE(AllOf(again, 0x101112, a));
    EXPECT_TRUE(AllOf(again, 0x0D0E0F, b));

    // Answers for ids already answered change nothing.
    rig.fake.SendAnswer(1, zel::NOACTION);
    rig.fake.SendAnswer(2, zel::NOACTION);
    kit::RunFor(30);
    EXPECT_EQ(2u, rig.Blts().size());
  });
}

TEST_F(CaptureXvfb, AFailedReadRendersNothingAndIsRetriedUntilItWorks) {
  kit::TestClock clock;
  kit::LogCapture log(4);
  kit::RunInLoop([&] {
    kit::Drawer drawer;
    const Window w =
        XCreateSimpleWindow(drawer.Get(), DefaultRootWindow(drawer.Get()), 20, 20, 100, 80, 0, 0, 0x00FF00);
    XMapWindow(drawer.Get(), w);
    drawer.Sync();
    {
      // The inner scope ends the capture before its window is destroyed.
      CaptureRig rig(w);
      ASSERT_EQ(Extent(100, 80), rig.capture.FrameBuffer().GetExtent());
      ASSERT_TRUE(rig.Primed());
      // Smaller than the shared image: reading the whole image fails.
      XResizeWindow(drawer.Get(), w, 50, 40);
      drawer.Sync();
      // Lets the events of the shrinking be handled first, so that the read that fails below is
      // the one for the size request.
      kit::RunFor(30);
      // Asking for the capture's own size calls for a whole frame, here 100 × 80 from a window
      // that is now 50 × 40.
      rig.fake.RequestSize(Extent(100, 80));
      clock.AdvanceMs(100);
      kit::RunFor(30);
      // Several rounds of clock and loop give retries the chance to run; none may let a primitive
      // through while the window is too small.
      for (int i = 0; i < 3; ++i) {
        clock.AdvanceMs(100);
        kit::RunFor(20);
      }
      EXPECT_TRUE(rig.Blts().empty());
      EXPECT_NE(std::string::npos, log.TakeMessages().find("reading the window failed"));

      XResizeWindow(drawer.Get(), w, 100, 80);
      // Gives the regrown window known contents, whatever the server put into the area that was
      // gone.
      drawer.Fill(Rectangle(0, 0, 100, 80), 0x00FF00, w);
      drawer.Sync();
      // No new size request is made: the frame that failed is still owed and comes with a retry.
      clock.AdvanceMs(100);
      ASSERT_TRUE(rig.WaitRenders(1));
      EXPECT_EQ(Rectangle(0, 0, 100, 80), rig.Blts().back().dst);
      EXPECT_TRUE(AllOf(rig.Blts().back(), 0x00FF00, rig.Blts().back().dst));
    }
    XDestroyWindow(drawer.Get(), w);
    drawer.Sync();
  });
}

TEST_F(CaptureXvfb, EachCaptureOnAConnectionRendersOnlyItsOwnDamage) {
  kit::RunInLoop([&] {
    common::x11::XDisplay x;
    kit::FakeDisplay first, second;
    const Window root = DefaultRootWindow(x.GetDisplay());
    // Both captures read events from the same connection. The connection and the fakes are
    // declared first, so they outlive the captures using them.
    zel::x11::damage::Display one(&first, x, root), two(&second, x, root);
    ASSERT_TRUE(kit::RunUntil([&] { return first.Renders().size() >= 1 && second.Renders().size() >= 1; }));
    kit::RunFor(30);
    first.ClearCalls();
    second.ClearCalls();
    kit::Drawer drawer;
    const Rectangle a(5, 5, 12, 12);
    drawer.Fill(a, 0x777777);
    drawer.Sync();
    ASSERT_TRUE(kit::RunUntil([&] { return first.Renders().size() >= 1 && second.Renders().size() >= 1; }));
    kit::RunFor(30);
    // A capture that also acted on the other's damage events would render twice for this one fill.
    ASSERT_EQ(1u, first.Renders().size());
    ASSERT_EQ(1u, second.Renders().size());
    EXPECT_EQ(a, first.Renders()[0].dst);
    EXPECT_EQ(a, second.Renders()[0].dst);
  });
}

TEST_F(CaptureXvfb, EveryDamageLevelKeepsReporting) {
  for (const char* level : {"0", "1", "2", "3"}) {
    SCOPED_TRACE(std::string("level ") + level);
    kit::ScopedEnv env("ZEL_X11_DAMAGE_LEVEL", level);
    kit::RunInLoop([&] {
      CaptureRig rig;
      ASSERT_TRUE(rig.Primed());
      kit::Drawer drawer;
      const Rectangle first(60, 60, 10, 10), second(260, 200, 20, 20);
      drawer.Fill(first, 0x123456);
      drawer.Sync();
      ASSERT_TRUE(rig.WaitRenders(1));
      EXPECT_TRUE(kit::Covers(rig.Blts(), first));
      // The second area checks that reports go on after the first was handled. Coverage is
      // compared instead of exact rectangles, since the level decides how finely damage is
      // reported.
      drawer.Fill(second, 0x654321);
      drawer.Sync();
      ASSERT_TRUE(kit::RunUntil([&] { return kit::Covers(rig.Blts(), second); }));
      EXPECT_TRUE(AllOf(rig.Blts().back(), 0x654321, second));
    });
  }
}

TEST_F(CaptureXvfb, TheSharedSegmentIsPrivateAndMarkedForRemovalAtOnce) {
  const long self = long(getpid());
  // Segments of other processes on the machine are left out by comparing the creator's process id.
  auto mine = [&] {
    std::vector<kit::Segment> found;
    for (const kit::Segment& s : kit::Segments())
      if (s.cpid == self) found.push_back(s);
    return found;
  };
  kit::RunInLoop([&] {
    CaptureRig rig;
    const std::vector<kit::Segment> segments = mine();
    ASSERT_EQ(1u, segments.size());
    EXPECT_EQ("600", segments[0].perms);
    // Removed already, kept only while attached: a killed server leaks nothing.
    EXPECT_EQ("dest", segments[0].status);
  });
  // The capture went with the loop's scope and detached, and a segment marked for removal
  // disappears with its last attachment.
  EXPECT_TRUE(mine().empty());
}

class Capture16Xvfb : public kit::XvfbSuite<160, 120, 16> {};

TEST_F(Capture16Xvfb, ASixteenBitScreenIsConvertedToThirtyTwoBits) {
  kit::RunInLoop([&] {
    CaptureRig rig;
    // Converted from the start: whoever builds the chain below sends the
    // framebuffer as its first frame before any damage is handled.
    const zel::Image& fb = rig.capture.FrameBuffer();
    ASSERT_EQ(Extent(160, 120), fb.GetExtent());
    // Copied before the loop runs again, so this is the image as the constructor left it.
    const std::vector<zel::Pixel> first(fb.AsBuffer().Data(), fb.AsBuffer().Data() + 160 * 120);
    const kit::XwdImage shot = kit::XwdImage::Root();
    ASSERT_TRUE(shot.Valid());
    ASSERT_EQ(16u, shot.bitsPerPixel);
    // Mismatches are counted, so a broken conversion gives one failure and not up to 19200.
    int wrong = 0;
    for (uint32_t y = 0; y < 120; ++y)
      for (uint32_t x = 0; x < 160; ++x) wrong += (first[y * 160 + x] & kRgb) != kit::Expand565(shot.At16(x, y));
    EXPECT_EQ(0, wrong);
    ASSERT_TRUE(rig.Primed());

    kit::Drawer drawer;
    const Rectangle a(30, 40, 50, 20);
    // Fill takes the pixel in the screen's own format. Full 5-bit red has to come out as 0xFF, not
    // 0xF8, and full 6-bit green likewise.
    drawer.Fill(a, 0xF800);  // pure red in 5-6-5
    drawer.Fill(Rectangle(100, 40, 10, 10), 0x07E0);
    drawer.Sync();
    ASSERT_TRUE(kit::RunUntil([&] { return kit::Covers(rig.Blts(), a); }));
    EXPECT_TRUE(AllOf(rig.Blts().front(), 0xFF0000, a));
    ASSERT_TRUE(kit::RunUntil([&] { return kit::Covers(rig.Blts(), Rectangle(100, 40, 10, 10)); }));
    EXPECT_TRUE(AllOf(rig.Blts().back(), 0x00FF00, Rectangle(100, 40, 10, 10)));
  });
}

}  // namespace
