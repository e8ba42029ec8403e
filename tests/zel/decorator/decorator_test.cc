// The pass-through bases: every operation of a chain of pass-through stages
// reaches the stage below unchanged, and everything coming up reaches the top
// once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "tests/zel/support/fakedisplay.h"
#include "tests/zel/support/passthrough.h"
#include "zel/decorator/decorator.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using Kind = kit::DisplayCall::Kind;

// A stack of stages over one fake: each new stage is built on the one before, so the first in the
// list sits right above the fake and the last is the top. Calls go in at the top and the fake
// records what arrives. The fake is declared first and so outlives the stages that refer to it.
struct Chain {
  kit::FakeDisplay fake;
  std::vector<std::unique_ptr<kit::PassThrough>> stages;
  // Needs at least one stage, because Top() takes the last element of the list.
  explicit Chain(int n) {
    zel::IDisplay* below = &fake;
    for (int i = 0; i < n; ++i) {
      stages.emplace_back(new kit::PassThrough(*below));
      below = stages.back().get();
    }
  }
  zel::IDisplay& Top() { return *stages.back(); }
  zel::IDisplaySurface& Surface() { return Top().AsDisplaySurface(); }
};

// Adds nothing to the base. The test below only needs an object to attach and detach.
class SurfaceNotify : public zel::IDisplaySurface::INotify {};

TEST(PassThroughChain, EveryOperationReachesTheStageBelowUnchanged) {
  // Static, so that the lambdas can use it without a capture and its address is still valid when
  // the check runs after the act.
  static zel::Pixel pixels[4] = {1, 2, 3, 4};
  struct Case {
    // The act drives the top of the chain, and the check then looks at what the fake at the bottom
    // recorded.
    const char* name;
    std::function<void(Chain&)> act;
    std::function<void(Chain&)> check;
  };
  const Case cases[] = {
      {"Render of a copy",
       [](Chain& c) { c.Surface().AsSurface().Render(7, zel::CopyRef(Rectangle(1, 2, 3, 4), Point(5, 6))); },
       [](Chain& c) {
         ASSERT_EQ(1u, c.fake.Renders().size());
         const kit::DisplayCall r = c.fake.Renders()[0];
         EXPECT_EQ(7u, r.id);
         EXPECT_EQ(zel::ZEL::Type::Copy, r.type);
         EXPECT_EQ(Rectangle(1, 2, 3, 4), r.dst);
         EXPECT_EQ(Point(5, 6), r.point);
         EXPECT_EQ(1u, r.flag);
       }},
      {"Render of an image",
       [](Chain& c) {
         // The id is close to the top of its range and the flag is 3, so a stage that narrowed the
         // id or put a default flag in its place would show. The data address must be the same
         // below, which means no stage copies the pixels.
         c.Surface().AsSurface().Render(
             0xFFFFFFFE, zel::ImageRef(Rectangle(0, 0, 2, 2), Point(), zel::Buffer(pixels, 16, zel::BASIS::ARGB32), 3));
       },
       [](Chain& c) {
         ASSERT_EQ(1u, c.fake.Renders().size());
         const kit::DisplayCall r = c.fake.Renders()[0];
         EXPECT_EQ(0xFFFFFFFEu, r.id);
         EXPECT_EQ(zel::ZEL::Type::Image, r.type);
         EXPECT_EQ(static_cast<const void*>(pixels), r.data);
         EXPECT_EQ(16u, r.length);
         EXPECT_EQ(3u, r.flag);
       }},
      {"Render of a video frame",
       [](Chain& c) {
         // A length of 5 is no multiple of a pixel's 4 bytes and must arrive as it is. The frame
         // number and the key frame differ, 41 and 40, so swapping them would be noticed.
         c.Surface().AsSurface().Render(
             9, zel::VideoRef(Rectangle(0, 0, 2, 2), zel::Buffer(pixels, 5, zel::BASIS::JPEG), 41, 40));
       },
       [](Chain& c) {
         ASSERT_EQ(1u, c.fake.Renders().size());
         const kit::DisplayCall r = c.fake.Renders()[0];
         EXPECT_EQ(zel::ZEL::Type::Video, r.type);
         EXPECT_EQ(41u, r.frameNumber);
         EXPECT_EQ(40u, r.keyFrame);
         EXPECT_EQ(5u, r.length);
       }},
      {"Render of a blt",
       [](Chain& c) {
         // The image lives only until this lambda returns, so the fake has to capture the pixels
         // during Render for the check to read them later.
         kit::TightImage image(4, 4, 4);
         c.fake.SetCapture(true);
         c.Surface().AsSurface().Render(3, zel::BltRef(Rectangle(1, 1, 2, 2), Point(), zel::BufferImage(image)));
       },
       [](Chain& c) {
         ASSERT_EQ(1u, c.fake.Renders().size());
         const kit::DisplayCall r = c.fake.Renders()[0];
         EXPECT_EQ(zel::ZEL::Type::Blt, r.type);
         EXPECT_EQ(Rectangle(1, 1, 2, 2), r.dst);
         // The pixels are those at (1, 1) to (2, 2) of the image. With a zero Point the source
         // area has the same position as the destination and does not start at the image's corner.
         EXPECT_EQ((std::vector<zel::Pixel>{kit::PatternPixel(1, 1), kit::PatternPixel(2, 1), kit::PatternPixel(1, 2),
                                            kit::PatternPixel(2, 2)}),
                   r.pixels);
       }},
      {"TimeToReady",
       [](Chain& c) {
         // The fake must be asked exactly once. If each of the three stages asked twice, it would
         // count 8 calls.
         c.fake.SetReady(false, 12345);
         EXPECT_EQ(12345, c.Surface().AsSurface().TimeToReady());
       },
       [](Chain& c) { EXPECT_EQ(1u, c.fake.TimeToReadyCalls()); }},
      {"AsWaitObject",
       [](Chain& c) {
         // Waiting on the top has to mean waiting on the bottom, so the stages hand up the very
         // same wait object.
         EXPECT_EQ(c.fake.AsDisplaySurface().AsSurface().AsWaitObject(), c.Surface().AsSurface().AsWaitObject());
       },
       [](Chain&) {}},
      {"SurfaceResize", [](Chain& c) { c.Surface().AsSizeManager().SurfaceResize(Extent(640, 480)); },
       [](Chain& c) {
         ASSERT_EQ(1u, c.fake.Calls().size());
         EXPECT_EQ(Kind::SurfaceResize, c.fake.Calls()[0].kind);
         EXPECT_EQ(Extent(640, 480), c.fake.Calls()[0].size);
       }},
      {"CursorDefine",
       [](Chain& c) {
         zel::cursor::Animation a;
         a.m_hotspot = Point(3, 4);
         a.m_frames.emplace_back(zel::cursor::Bitmap(Extent(2, 1)), 0);
         // Two different pixels, so that a change in their order would show as well as a loss.
         a.m_frames[0].m_bitmap.AsBuffer().Data()[0] = 0xAA;
         a.m_frames[0].m_bitmap.AsBuffer().Data()[1] = 0xBB;
         c.Surface().CursorDefine(130, a);
       },
       [](Chain& c) {
         ASSERT_EQ(1u, c.fake.Calls().size());
         const kit::DisplayCall d = c.fake.Calls()[0];
         EXPECT_EQ(Kind::CursorDefine, d.kind);
         EXPECT_EQ(130u, d.cursor);
         EXPECT_EQ(Point(3, 4), d.hotspot);
         EXPECT_EQ((std::vector<zel::Pixel>{0xAA, 0xBB}), d.cursorPixels);
       }},
      {"CursorSet", [](Chain& c) { c.Surface().CursorSet(5); },
       [](Chain& c) {
         ASSERT_EQ(1u, c.fake.Calls().size());
         EXPECT_EQ(Kind::CursorSet, c.fake.Calls()[0].kind);
         EXPECT_EQ(5u, c.fake.Calls()[0].cursor);
       }},
      {"Attach and Detach of a surface notify",
       [](Chain& c) {
         // The notify is a local, so it must be detached before this lambda returns.
         SurfaceNotify n;
         c.Surface().Attach(n);
         c.Surface().Detach(n);
       },
       [](Chain& c) {
         ASSERT_EQ(2u, c.fake.Calls().size());
         EXPECT_EQ(Kind::AttachSurface, c.fake.Calls()[0].kind);
         EXPECT_EQ(Kind::DetachSurface, c.fake.Calls()[1].kind);
       }},
      {"Create and Destroy",
       [](Chain& c) {
         // The fake creates no surface, and its null must come back up through the stages. Destroy
         // must reach the fake even with null: a stage that dropped it would leave one call
         // instead of two.
         EXPECT_EQ(nullptr, c.Top().Create(Extent(8, 8)));
         c.Top().Destroy(nullptr);
       },
       [](Chain& c) {
         ASSERT_EQ(2u, c.fake.Calls().size());
         EXPECT_EQ(Kind::Create, c.fake.Calls()[0].kind);
         EXPECT_EQ(Extent(8, 8), c.fake.Calls()[0].size);
         EXPECT_EQ(Kind::Destroy, c.fake.Calls()[1].kind);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new chain for each case, since the checks count every call the fake has recorded.
    Chain chain(3);
    kit::Upstream up(chain.Top());
    // Renders stay unanswered here; answers have their own test.
    chain.fake.SetAnswer(kit::FakeDisplay::Answer::Later);
    k.act(chain);
    k.check(chain);
  }
}

TEST(PassThroughChain, AnAnswerGivenInsideRenderReachesTheTopOnce) {
  // Ten stages make a repeated or lost answer easy to see: an answer passed on twice at each stage
  // would arrive many times over.
  Chain chain(10);
  kit::Upstream up(chain.Top());
  chain.fake.SetAnswer(kit::FakeDisplay::Answer::Inside, 42);
  // The id has a bit set above the lower 24, so a stage that kept only part of it would be caught.
  up.Render(0x01000007, zel::CopyRef(Rectangle(0, 0, 1, 1), Point()));
  ASSERT_EQ(1u, up.answers.size());
  EXPECT_EQ(0x01000007u, up.answers[0].first);
  EXPECT_EQ(42u, up.answers[0].second);

  // The same path with the answer given after Render has returned. The total of 2 shows that the
  // first answer was not repeated.
  chain.fake.SetAnswer(kit::FakeDisplay::Answer::Later);
  up.Render(8, zel::CopyRef(Rectangle(0, 0, 1, 1), Point()));
  chain.fake.Reply(8, zel::NOACTION);
  EXPECT_EQ(zel::NOACTION, up.AnswerOf(8));
  EXPECT_EQ(2u, up.answers.size());
}

TEST(PassThroughChain, SizeRequestsFromBelowReachTheTopAndStopWhenItDetaches) {
  // The lowest stage's size manager is itself the listener the fake holds. The cast to the
  // concrete class comes first because the listener is another base of that class, at an address
  // that can differ.
  Chain chain(3);
  // Each surface listens below from its construction.
  EXPECT_EQ(static_cast<zel::ISizeManager::ISizeNotify*>(
                &static_cast<zel::decorator::SizeManager&>(chain.stages[0]->AsDisplaySurface().AsSizeManager())),
            chain.fake.SizeNotify());
  chain.fake.RequestSize(Extent(1, 1));  // nobody above yet: dropped
  {
    kit::Upstream up(chain.Top());
    chain.fake.RequestSize(Extent(1920, 1080));
    ASSERT_EQ(1u, up.resizes.size());
    EXPECT_EQ(Extent(1920, 1080), up.resizes[0]);
    up.Detach();
    // The stages still listen to the fake at this point, so the request travels up the chain and
    // stops where the top listener used to be.
    chain.fake.RequestSize(Extent(800, 600));
    EXPECT_EQ(1u, up.resizes.size());
  }
  // The upstream was detached by hand and then destroyed at the end of the block, yet the fake
  // below three stages has heard one detach of each kind.
  EXPECT_EQ(1u, chain.fake.SizeDetaches());
  EXPECT_EQ(1u, chain.fake.ActionDetaches());
}

TEST(PassThroughDisplay, WithoutItsOwnActionTheCallerAttachesStraightToTheStageBelow) {
  kit::FakeDisplay fake;
  zel::decorator::Display plain(fake);
  // These compare addresses: without an action or a surface of its own, the display hands out the
  // objects of the one below. Answers then skip this stage entirely, and the upstream is
  // registered directly with the fake.
  EXPECT_EQ(&fake.AsAction(), &plain.AsAction());
  EXPECT_EQ(&fake.AsDisplaySurface(), &plain.AsDisplaySurface());
  kit::Upstream up(plain);
  EXPECT_EQ(static_cast<zel::IAction::INotify*>(&up), fake.ActionNotify());
  up.Render(1, zel::CopyRef(Rectangle(0, 0, 1, 1), Point()));
  EXPECT_EQ(0u, up.AnswerOf(1));
}

TEST(PassThroughSizeManager, DetachWithNothingAttachedDetachesNothingBelow) {
  Chain chain(1);
  zel::ISizeManager& sizes = chain.Surface().AsSizeManager();
  // Detach returns a reference, so it has to refer to a live object even when no listener was
  // attached. The call on the next line proves that it can be used.
  zel::ISizeManager::ISizeNotify& none = sizes.Detach();
  none.OnResizeEvent(Extent(2, 2));  // a harmless stand-in, not a dangling one
  EXPECT_EQ(0u, chain.fake.SizeDetaches());
}

}  // namespace
