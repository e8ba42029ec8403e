// The reduce stage between merkle-create above and merkle-copy below, wired
// as the pipeline wires them over a fake viewer: what it drops, shrinks and
// passes, the lines it logs, areas that came back not delivered, a new size,
// and randomized screens that must end painted exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/zel/reduce/model.h"
#include "tests/zel/support/fakedisplay.h"
#include "tests/zel/support/frame.h"
#include "zel/merkle/copy.h"
#include "zel/merkle/create.h"
#include "zel/reduce/reduce.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::DisplayCall;
using kit::FakeDisplay;
using kit::Frame;

// Has to differ from what Frame paints at first, or filling with it would leave the tiles equal
// and the update would be dropped.
constexpr zel::Pixel kInk = 0xFF0A0B0C;

// merkle-create → reduce → merkle-copy → fake, sent tree primed with the
// whole frame.
struct Chain {
  // Declaration order is build order: each stage is built on the one below it, so the fake comes
  // before copy, copy before reduce and reduce before create. Destruction runs the other way, so a
  // stage goes while the one it feeds still lives.
  Frame frame;
  FakeDisplay fake;
  zel::merkle::copy::Display copy{fake};
  zel::reduce::Display reduce{copy, frame};
  zel::merkle::create::Display create{reduce, frame};

  Chain(uint32_t width, uint32_t height) : frame(width, height) {
    // copy takes create's tree as its source and keeps the sent tree; reduce compares the two.
    // Without SetTrees reduce has nothing to compare and passes updates on unchanged.
    copy.SetSourceTree(create.GetTree());
    reduce.SetTrees(&create.GetTree(), copy.GetSentTree());
    fake.SetCapture(true);
    // A temporary upstream, detached again at the end of the constructor so that a test can attach
    // its own. Its destructor reports unanswered primitives, so the fake has to answer this first
    // update inside Render.
    kit::Upstream up(create);
    // One update over the whole screen, since until then no tile counts as sent and nothing could
    // be dropped or shrunk.
    Render(up, 1000, Rectangle(0, 0, width, height));
    fake.ClearCalls();
  }
  zel::ISurface& Top() { return create.AsDisplaySurface().AsSurface(); }
  void Render(kit::Upstream& up, zel::IAction::Id id, const Rectangle& r) {
    up.Render(id, zel::BltRef(r, common::graphics::ORIGIN, zel::BufferImage(frame)));
  }
};

// The appended newline pins the end of the line, so 3x5 does not match a logged 3x50. The start is
// left open, so a prefix on the logged line does no harm.
bool Contains(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST(Reduce, UpdatesGoOnWholeShrunkOrNotAtAllByTheTilesThatDiffer) {
  enum class Expect { Dropped, Unchanged, Blt };
  struct Case {
    const char* name;
    std::vector<Rectangle> changes;
    Rectangle update;
    Expect expect;
    Rectangle sent;  // Blt: what goes on
    std::string line;
  };
  // Tiles are 8x8 and the result is the box of the differing tiles, clipped to the screen. 20x10
  // at 13,13 spans 13 to 33 and 13 to 23, so its tiles run from 8 to 40 and from 8 to 24: 32x16,
  // no smaller than the update, hence noopt with a changed rectangle. The percentage is the sent
  // area over the update's: 64x40 of 203x125 is 2560 of 25375, logged as 10.
  const Case cases[] = {
      {"the same pixels again", {}, Rectangle(10, 10, 30, 30), Expect::Dropped, Rectangle(), "opt: no changes"},
      {"every tile changed",
       {Rectangle(16, 16, 32, 16)},
       Rectangle(16, 16, 32, 16),
       Expect::Unchanged,
       Rectangle(),
       "noopt: diff +16+16 32x16 >= update"},
      {"every tile changed, not on tile edges: goes as whole tiles",
       {Rectangle(13, 13, 20, 10)},
       Rectangle(13, 13, 20, 10),
       Expect::Blt,
       Rectangle(8, 8, 32, 16),
       "noopt: diff +8+8 32x16 >= update"},
      {"one tile of a large update",
       {Rectangle(50, 20, 1, 1)},
       Rectangle(0, 0, 203, 125),
       Expect::Blt,
       Rectangle(48, 16, 8, 8),
       "opt: reduced +0+0 203x125 -> +48+16 8x8 (0%)"},
      {"a quarter",
       {Rectangle(0, 0, 40, 40)},
       Rectangle(0, 0, 80, 80),
       Expect::Blt,
       Rectangle(0, 0, 40, 40),
       "opt: reduced +0+0 80x80 -> +0+0 40x40 (25%)"},
      {"the difference reaches past the corner: clipped",
       {Rectangle(201, 123, 2, 2)},
       Rectangle(0, 0, 203, 125),
       Expect::Blt,
       Rectangle(200, 120, 3, 5),
       "opt: reduced +0+0 203x125 -> +200+120 3x5 (0%)"},
      {"two changes become their bounding box",
       {Rectangle(8, 8, 8, 8), Rectangle(64, 40, 8, 8)},
       Rectangle(0, 0, 203, 125),
       Expect::Blt,
       Rectangle(8, 8, 64, 40),
       "opt: reduced +0+0 203x125 -> +8+8 64x40 (10%)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain(203, 125);
    kit::Upstream up(chain.create);
    // Level 5 brings the BLT line of the incoming update as well as the opt line; the next test
    // captures at 4 and expects the opt line alone.
    kit::LogCapture log(5);
    // Not 0, so an answer that came from the fake can be told from the 0 a dropped update gets.
    chain.fake.SetAnswer(FakeDisplay::Answer::Inside, 7);
    for (const Rectangle& r : c.changes) chain.frame.Fill(r, kInk);
    chain.Render(up, 42, c.update);
    const std::string messages = log.TakeMessages();
    EXPECT_TRUE(Contains(messages, "BLT +" + std::to_string(c.update.x) + "+" + std::to_string(c.update.y) + " " +
                                       std::to_string(c.update.width) + "x" + std::to_string(c.update.height)))
        << messages;
    EXPECT_TRUE(Contains(messages, c.line)) << messages;
    const std::vector<DisplayCall> renders = chain.fake.Renders();
    if (c.expect == Expect::Dropped) {
      EXPECT_TRUE(renders.empty());
      // The fake saw nothing, so this 0 was made above it: a dropped update still has to be
      // answered, or whoever sent it would go on waiting.
      EXPECT_EQ(0u, up.AnswerOf(42));
      continue;
    }
    ASSERT_EQ(1u, renders.size());
    EXPECT_EQ(42u, renders[0].id);
    EXPECT_EQ(7u, up.AnswerOf(42));
    EXPECT_EQ(zel::ZEL::Type::Blt, renders[0].type);
    EXPECT_EQ(c.expect == Expect::Unchanged ? c.update : c.sent, renders[0].dst);
    // The same address, not merely equal pixels: a shrunk Blt still refers to the framebuffer
    // instead of a copy.
    EXPECT_EQ(chain.frame.AsBuffer().Data(), renders[0].imagePixels);
    EXPECT_EQ(1u, renders[0].flag);
    // What went on is marked as sent: the same pixels again are dropped.
    chain.fake.ClearCalls();
    chain.Render(up, 43, c.update);
    EXPECT_TRUE(chain.fake.Renders().empty());
    EXPECT_TRUE(Contains(log.TakeMessages(), "opt: no changes"));
  }
}

TEST(Reduce, OneChangedTileOfAFullHdUpdateGoesAsAnEightByEightBltAtZeroPercent) {
  Chain chain(1920, 1080);
  kit::Upstream up(chain.create);
  kit::LogCapture log(4);
  // One pixel is enough to make its tile differ: 1000 is 125 times 8, and 500 falls in the row of
  // tiles that starts at 62 times 8, which is 496.
  chain.frame.At(1000, 500) = kInk;
  chain.fake.SetAnswer(FakeDisplay::Answer::Later);
  chain.Render(up, 9, Rectangle(0, 0, 1920, 1080));
  ASSERT_EQ(1u, chain.fake.Renders().size());
  EXPECT_EQ(Rectangle(1000, 496, 8, 8), chain.fake.Renders()[0].dst);
  // Captured pixels are packed at the width of the Blt, so frame row 500 is row 4 of the tile and
  // the changed pixel has index 32.
  EXPECT_EQ(kInk, chain.fake.Renders()[0].pixels[4 * 8]);
  EXPECT_EQ("opt: reduced +0+0 1920x1080 -> +1000+496 8x8 (0%)\n", log.TakeMessages());
  // The answer to the Blt is the answer to the update.
  EXPECT_FALSE(up.Answered(9));
  chain.fake.Reply(9, 12345);
  EXPECT_EQ(12345u, up.AnswerOf(9));
}

TEST(Reduce, ImagesAreReducedFromTheFramebufferAndOtherTypesPassUntouched) {
  Chain chain(80, 80);
  kit::Upstream up(chain.create);
  chain.frame.Fill(Rectangle(8, 8, 8, 8), kInk);
  // The image's own pixels differ from the ink in the frame, so the check on the captured pixels
  // tells which of the two was sent.
  const std::vector<zel::Pixel> own(80 * 80, 0xFF777777);
  up.Render(
      1, zel::ImageRef(Rectangle(0, 0, 80, 80), Point(), zel::Buffer(own.data(), own.size() * 4, zel::BASIS::ARGB32)));
  ASSERT_EQ(1u, chain.fake.Renders().size());
  EXPECT_EQ(zel::ZEL::Type::Blt, chain.fake.Renders()[0].type);
  EXPECT_EQ(Rectangle(8, 8, 8, 8), chain.fake.Renders()[0].dst);
  EXPECT_EQ(std::vector<zel::Pixel>(64, kInk), chain.fake.Renders()[0].pixels);

  chain.fake.ClearCalls();
  up.Render(2, zel::CopyRef(Rectangle(0, 0, 8, 8), Point(16, 16)));
  const uint8_t frameBytes[3] = {1, 2, 3};
  up.Render(3, zel::VideoRef(Rectangle(0, 0, 80, 80), zel::Buffer(frameBytes, 3, zel::BASIS::ARGB32), 4,
                             zel::VideoRef::KEY_FRAME));
  ASSERT_EQ(2u, chain.fake.Renders().size());
  EXPECT_EQ(zel::ZEL::Type::Copy, chain.fake.Renders()[0].type);
  EXPECT_EQ(Point(16, 16), chain.fake.Renders()[0].point);
  EXPECT_EQ(zel::ZEL::Type::Video, chain.fake.Renders()[1].type);
  EXPECT_EQ(4u, chain.fake.Renders()[1].frameNumber);
}

TEST(Reduce, AnAreaThatCameBackNotDeliveredIsSentAgainWhenItsUpdateComesBack) {
  struct Case {
    const char* name;
    bool between;  // another update passes before the area comes back
    FakeDisplay::Answer refusal;
  };
  const Case cases[] = {
      {"refused inside Render, sent again at once", false, FakeDisplay::Answer::NoAction},
      {"refused later, sent again at once", false, FakeDisplay::Answer::Later},
      {"refused, another update passes, then sent again", true, FakeDisplay::Answer::NoAction},
  };
  // Both lie on tile edges and share no tile, so sending other cannot carry area along with it.
  const Rectangle area(16, 16, 8, 8), other(160, 96, 16, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain(203, 125);
    kit::Upstream up(chain.create);
    chain.frame.Fill(area, kInk);
    chain.fake.SetAnswer(c.refusal);
    chain.Render(up, 1, area);
    if (c.refusal == FakeDisplay::Answer::Later) chain.fake.Reply(1, zel::NOACTION);
    EXPECT_EQ(zel::NOACTION, up.AnswerOf(1));
    chain.fake.SetAnswer(FakeDisplay::Answer::Inside, 0);
    if (c.between) {
      chain.frame.Fill(other, kInk);
      chain.Render(up, 2, other);
    }
    // The capture sends the refused area again, unchanged since.
    chain.fake.ClearCalls();
    // The frame equals what was refused, so this goes out only if the refusal kept area from
    // counting as sent. Had it stayed marked as sent, the update would be dropped and the viewer
    // would keep the old pixels.
    chain.Render(up, 3, area);
    ASSERT_EQ(1u, chain.fake.Renders().size());
    EXPECT_EQ(area, chain.fake.Renders()[0].dst);
    EXPECT_EQ(std::vector<zel::Pixel>(64, kInk), chain.fake.Renders()[0].pixels);
    EXPECT_EQ(0u, chain.copy.InFlight());
  }
}

TEST(Reduce, AfterANewSizeEverythingDiffersUntilAnUpdateCoversTheScreen) {
  Chain chain(100, 60);
  kit::Upstream up(chain.create);
  chain.frame.Resize(150, 100);
  chain.create.AsDisplaySurface().AsSizeManager().SurfaceResize(Extent(150, 100));
  ASSERT_EQ(1u, chain.fake.Calls(DisplayCall::Kind::SurfaceResize).size());
  EXPECT_EQ(Extent(150, 100), chain.copy.GetSentTree()->GetExtent());
  // Small unchanged updates go on: nothing counts as sent.
  chain.Render(up, 1, Rectangle(8, 8, 8, 8));
  // Starts at x 104, beyond the old width of 100, so the new part of the screen is tried as well
  // as the old.
  chain.Render(up, 2, Rectangle(104, 48, 8, 8));
  ASSERT_EQ(2u, chain.fake.Renders().size());
  EXPECT_EQ(Rectangle(104, 48, 8, 8), chain.fake.Renders()[1].dst);
  chain.Render(up, 3, Rectangle(0, 0, 150, 100));
  ASSERT_EQ(3u, chain.fake.Renders().size());
  EXPECT_EQ(Rectangle(0, 0, 150, 100), chain.fake.Renders()[2].dst);
  // The same small area as id 1, now dropped and answered 0, because the update before it covered
  // the whole screen.
  chain.Render(up, 4, Rectangle(8, 8, 8, 8));
  EXPECT_EQ(3u, chain.fake.Renders().size());
  EXPECT_EQ(0u, up.AnswerOf(4));
}

TEST(Reduce, WithoutTreesItCoversEveryUpdateGoesOnUnchanged) {
  struct Case {
    const char* name;
    uint32_t width, height;
    bool trees;
  };
  const Case cases[] = {
      {"no trees given", 64, 64, false},
      {"a 4x4 screen", 4, 4, true},
      {"a screen 16385 wide", 16385, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame(c.width, c.height);
    FakeDisplay fake;
    zel::merkle::copy::Display copy(fake);
    zel::reduce::Display reduce(copy, frame);
    zel::merkle::create::Display create(reduce, frame);
    if (c.trees) {
      copy.SetSourceTree(create.GetTree());
      reduce.SetTrees(&create.GetTree(), copy.GetSentTree());
    }
    kit::Upstream up(create);
    for (zel::IAction::Id id = 1; id <= 2; ++id)
      up.Render(id, zel::BltRef(Rectangle(1, 1, 2, 1), Point(), zel::BufferImage(frame)));
    ASSERT_EQ(2u, fake.Renders().size());
    // Not widened to tiles: a box of whole tiles would start at 0,0.
    EXPECT_EQ(Rectangle(1, 1, 2, 1), fake.Renders()[1].dst);
  }
}

TEST(Reduce, ItListensBelowFromItsBuildingUntilItGoes) {
  FakeDisplay fake;
  Frame frame(64, 64);
  {
    zel::reduce::Display reduce(fake, frame);
    EXPECT_NE(nullptr, fake.ActionNotify());
    kit::Upstream up(reduce);
    fake.SetAnswer(FakeDisplay::Answer::Later);
    up.Render(5, zel::BltRef(Rectangle(0, 0, 8, 8), Point(), zel::BufferImage(frame)));
    fake.Reply(5, 77);
    EXPECT_EQ(77u, up.AnswerOf(5));
  }
  EXPECT_EQ(1u, fake.ActionDetaches());
}

TEST(Reduce, RandomScreensEndPaintedExactly) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    // One generator drives the choices of a run, and the trace names its seed, so a failing run
    // can be found again.
    std::mt19937 rng(seed);
    auto below = [&](uint32_t n) { return uint32_t(rng() % n); };
    kit::model::Screen screen(97 + below(60), 41 + below(60));
    for (unsigned step = 0; step < 300; ++step) {
      const Extent e = screen.frame.GetExtent();
      // Of ten draws, three paint, one damages without a change, three render and two answer. A
      // resize needs a second draw of one in twenty, so it comes about once in 200 steps, or one
      // or two times in a run of 300.
      switch (below(10)) {
        case 0:
        case 1:
        case 2: {
          const uint32_t w = 1 + below(24), h = 1 + below(24);
          const Rectangle r(int32_t(below(e.width)), int32_t(below(e.height)), w, h);
          screen.Change(r, 0xFF000000 | rng());
          break;
        }
        case 3:
          // Damaged again, the same pixels.
          screen.Damage(Rectangle(int32_t(below(e.width)), int32_t(below(e.height)), 1 + below(40), 1 + below(40)));
          break;
        case 4:
        case 5:
        case 6:
          screen.viewer.SetChoice({below(4) != 0, below(2) != 0});
          screen.RenderOne();
          break;
        case 7:
        case 8:
          screen.viewer.AnswerOne();
          break;
        case 9:
          if (below(20) == 0) screen.Resize(60 + below(100), 30 + below(80));
          break;
      }
    }
    // Has to come before the checks: updates and answers may still be waiting when the steps end,
    // and until they are through the viewer may rightly differ from the frame.
    screen.Flush();
    EXPECT_EQ(0u, screen.Outstanding());
    EXPECT_EQ(0u, screen.InFlightBelow());
    EXPECT_EQ(0u, screen.unexpectedAnswers);
    EXPECT_EQ(-1, screen.viewer.FirstDifference(screen.frame));
  }
}

}  // namespace
