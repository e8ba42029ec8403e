// The repair stage over a fake downstream: updates forwarded as they come
// while idle, areas reported not delivered sent again from the framebuffer
// once the stage below is ready, queued updates coalesced into one box or
// sent one by one, values split by area, and a stalled viewer that cannot
// grow the queue.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/repair/repair.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::FakeDisplay;

// A Copy, so that the type tells a first forward, which stays a Copy, from a repeat, which the
// stage sends as a Blt of the framebuffer.
zel::CopyRef Update(const Rectangle& r) { return zel::CopyRef(r, Point()); }

// Members go in reverse order, so up detaches while the repair stage still stands. The stage sits
// behind a pointer because one test destroys it early.
struct Rig {
  kit::TightImage fb{1200, 1200, 1200};
  FakeDisplay fake;
  std::unique_ptr<zel::repair::Display> repair = std::make_unique<zel::repair::Display>(fake, fb);
  kit::Upstream up{*repair};

  zel::repair::DisplaySurface& Surface() { return repair->Surface(); }

  // The first update goes down and comes back not delivered while the stage
  // below is busy: from then on updates queue up behind it.
  void Stall(zel::IAction::Id id, const Rectangle& first) {
    fake.SetAnswer(FakeDisplay::Answer::Later);
    up.Render(id, Update(first));
    // Not ready before the refusal arrives, or the stage could repeat the area at once and nothing
    // would queue.
    fake.SetReady(false);
    // The stage numbers its renders itself, so the fake's last id is used here and not the id
    // given to up.
    fake.Reply(fake.RenderIds().back(), zel::NOACTION);
    fake.ClearCalls();
  }
  // The stage below becomes ready and answers value; what it was sent.
  std::vector<kit::DisplayCall> Release(uint32_t value) {
    fake.SetAnswer(FakeDisplay::Answer::Inside, value);
    fake.SetReady(true);
    EXPECT_TRUE(kit::RunUntil([&] { return !fake.Renders().empty() && !Surface().Waiting(); }));
    return fake.Renders();
  }
};

TEST(Repair, IdleUpdatesGoDownUnchangedUnderTheirOwnIdsAndTheirValuesComeBackWhole) {
  kit::RunInLoop([] {
    Rig rig;
    rig.fake.SetAnswer(FakeDisplay::Answer::Later);
    rig.up.Render(7, Update(Rectangle(1, 2, 30, 40)));
    rig.up.Render(8, Update(Rectangle(5, 5, 5, 5)));
    rig.up.Render(9, Update(Rectangle(0, 0, 1, 1)));
    // The caller's 7, 8 and 9 became 0, 1 and 2, so the stage has to map each answer back; the
    // replies below come in another order to try that.
    ASSERT_EQ((std::vector<zel::IAction::Id>{0, 1, 2}), rig.fake.RenderIds());
    EXPECT_EQ(zel::ZEL::Type::Copy, rig.fake.Renders()[0].type) << "the primitive itself, not a Blt";
    EXPECT_EQ(Rectangle(1, 2, 30, 40), rig.fake.Renders()[0].dst);
    rig.fake.Reply(1, 50);
    rig.fake.Reply(0, 40);
    rig.fake.Reply(2, 0);
    EXPECT_EQ(40u, rig.up.AnswerOf(7));
    EXPECT_EQ(50u, rig.up.AnswerOf(8));
    EXPECT_EQ(0u, rig.up.AnswerOf(9));

    // Sizes pass in both directions as if the stage were not there.
    rig.repair->AsDisplaySurface().AsSizeManager().SurfaceResize(Extent(800, 600));
    ASSERT_EQ(1u, rig.fake.Calls(kit::DisplayCall::Kind::SurfaceResize).size());
    rig.fake.RequestSize(Extent(1024, 768));
    ASSERT_EQ(1u, rig.up.resizes.size());
    EXPECT_EQ(Extent(1024, 768), rig.up.resizes[0]);
  });
}

TEST(Repair, QueuedUpdatesGoAsOneBoundingBoxOrOneByOneWhicheverCarriesFewerUntouchedPixels) {
  struct Case {
    const char* name;
    std::vector<Rectangle> updates;  // the first is the one refused
    std::vector<Rectangle> sent;
  };
  // Boxes are weighed by area. The two far squares cover 20000 pixels while their box covers
  // 1100x1100, or 1210000, so they go singly; the two halves cover 10000, exactly their box. In
  // the last case 50x50 swallows the two small squares, and what remains is 2600 pixels against a
  // box of 1110x50, or 55500.
  const Case cases[] = {
      {"far apart go one by one",
       {Rectangle(0, 0, 100, 100), Rectangle(1000, 1000, 100, 100)},
       {Rectangle(0, 0, 100, 100), Rectangle(1000, 1000, 100, 100)}},
      {"two halves go as their box",
       {Rectangle(0, 0, 100, 50), Rectangle(0, 50, 100, 50)},
       {Rectangle(0, 0, 100, 100)}},
      {"nothing of no area widens the box",
       {Rectangle(10, 10, 50, 50), Rectangle(900, 900, 0, 0)},
       {Rectangle(10, 10, 50, 50)}},
      {"equal areas are sent once",
       {Rectangle(5, 5, 20, 20), Rectangle(5, 5, 20, 20), Rectangle(5, 5, 20, 20)},
       {Rectangle(5, 5, 20, 20)}},
      {"an area inside another adds nothing",
       {Rectangle(0, 0, 100, 100), Rectangle(900, 900, 10, 10), Rectangle(20, 20, 50, 50)},
       {Rectangle(0, 0, 100, 100), Rectangle(900, 900, 10, 10)}},
      {"an area around queued ones takes them in",
       {Rectangle(10, 10, 10, 10), Rectangle(30, 30, 10, 10), Rectangle(0, 0, 50, 50), Rectangle(1100, 0, 10, 10)},
       {Rectangle(0, 0, 50, 50), Rectangle(1100, 0, 10, 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      Rig rig;
      rig.fake.SetCapture(true);
      rig.Stall(100, c.updates[0]);
      for (size_t i = 1; i < c.updates.size(); ++i) rig.up.Render(zel::IAction::Id(100 + i), Update(c.updates[i]));
      EXPECT_TRUE(rig.fake.Renders().empty()) << "nothing goes while the stage below is busy";
      const std::vector<kit::DisplayCall> sent = rig.Release(3);
      ASSERT_EQ(c.sent.size(), sent.size());
      for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(c.sent[i], sent[i].dst);
        ASSERT_EQ(zel::ZEL::Type::Blt, sent[i].type);
        EXPECT_EQ(rig.fb.AsBuffer().Data(), sent[i].imagePixels) << "re-read from the framebuffer";
        EXPECT_EQ(rig.fb.At(uint32_t(c.sent[i].x), uint32_t(c.sent[i].y)), sent[i].pixels.at(0));
      }
      // Updates merged into another or of no area need their own answer too; up reports a second
      // answer for the same id as a failure.
      for (size_t i = 0; i < c.updates.size(); ++i) EXPECT_TRUE(rig.up.Answered(zel::IAction::Id(100 + i)));
    });
  }
}

TEST(Repair, TheValueOfARepeatIsSplitByAreaAmongTheUpdatesItCarried) {
  struct Case {
    uint32_t value;
    // Each share is the value times the update's area over the total area, rounded down: of 7 a
    // half gets 7 x 5000 / 20000 = 1.75, so 1, and the whole gets 3.5, so 3. The 2 left over go to
    // nobody.
    uint32_t halves, whole;  // the shares of the two halves and of the whole
  };
  // Areas 5000, 5000 and 10000 of a total of 20000; the largest value would
  // overflow a 32-bit product.
  const Case cases[] = {{1000, 250, 500}, {7, 1, 3}, {0xFFFFFFFE, 1073741823, 2147483647}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    kit::RunInLoop([&] {
      Rig rig;
      rig.Stall(1, Rectangle(0, 0, 100, 50));
      rig.up.Render(2, Update(Rectangle(0, 50, 100, 50)));
      rig.up.Render(3, Update(Rectangle(0, 0, 100, 100)));
      // The one Blt that carries all three is refused once more, then
      // delivered.
      rig.fake.SetAnswer(FakeDisplay::Answer::Later);
      rig.fake.SetReady(true);
      ASSERT_TRUE(kit::RunUntil([&] { return rig.fake.Pending().size() == 1; }));
      rig.fake.SetReady(false);
      rig.fake.Reply(rig.fake.Pending().front(), zel::NOACTION);
      EXPECT_TRUE(rig.up.answers.empty()) << "NOACTION never goes up";
      const std::vector<kit::DisplayCall> sent = rig.Release(c.value);
      // Nothing has cleared the calls since Stall, so the refused Blt is still the first entry and
      // the delivered one the second.
      ASSERT_EQ(2u, sent.size());
      EXPECT_EQ(Rectangle(0, 0, 100, 100), sent[1].dst);
      EXPECT_EQ(c.halves, rig.up.AnswerOf(1));
      EXPECT_EQ(c.halves, rig.up.AnswerOf(2));
      EXPECT_EQ(c.whole, rig.up.AnswerOf(3));
      EXPECT_LE(uint64_t(c.halves) * 2 + c.whole, c.value);
    });
  }
}

TEST(Repair, AnAnswerForAnIdNotInFlightIsLoggedAndIgnored) {
  kit::RunInLoop([] {
    kit::LogCapture log;
    Rig rig;
    rig.up.Render(1, Update(Rectangle(0, 0, 4, 4)));
    // Id 0 was issued by the stage but is answered already; 77 was never issued. SendAnswer is
    // used because Reply accepts only ids that still wait.
    rig.fake.SendAnswer(0, 5);
    rig.fake.SendAnswer(77, 5);
    EXPECT_NE(std::string::npos, log.TakeMessages().find("unknown aid [77]"));
    EXPECT_EQ(1u, rig.up.answers.size());
  });
}

TEST(Repair, DestroyedWithUpdatesQueuedAndInFlightItAnswersNoneAndLeavesNothingBehind) {
  kit::RunInLoop([] {
    Rig rig;
    rig.Stall(1, Rectangle(0, 0, 10, 10));
    rig.up.Render(2, Update(Rectangle(50, 50, 10, 10)));
    rig.fake.SetAnswer(FakeDisplay::Answer::Later);
    rig.fake.SetReady(true);
    ASSERT_TRUE(kit::RunUntil([&] { return !rig.fake.Pending().empty(); }));
    rig.up.Render(3, Update(Rectangle(90, 90, 10, 10)));
    // Must come before the reset: up holds a pointer to the stage and would otherwise detach from
    // a destroyed one.
    rig.up.Detach();
    rig.repair.reset();
    EXPECT_EQ(1u, rig.fake.ActionDetaches());
    // Late answers from below after the stage has gone: it detached from the fake, so they must
    // reach nobody.
    rig.fake.ReplyAll(0);
    EXPECT_TRUE(rig.up.answers.empty());
    // These three stay unanswered on purpose, and the destructor of up would report them.
    for (zel::IAction::Id id : {1, 2, 3}) rig.up.Forget(id);
  });
}

TEST(Repair, AStalledViewerCannotGrowTheQueueAndEveryUpdateIsStillDeliveredOnce) {
  kit::RunInLoop([] {
    Rig rig;
    rig.Stall(0, Rectangle(0, 0, 1, 1));
    zel::IAction::Id id = 1;
    // Ten thousand different single pixels, so that only merging can keep the number of areas
    // down.
    for (uint32_t i = 0; i < 10000; ++i)
      rig.up.Render(id++, Update(Rectangle(int32_t(i % 1000), int32_t(i / 10), 1, 1)));
    for (uint32_t i = 0; i < 1000; ++i) rig.up.Render(id++, Update(Rectangle(600, 600, 30, 30)));
    EXPECT_LE(rig.Surface().QueuedAreas(), zel::repair::QUEUE_LIMIT);
    // 1 + 10000 + 1000: merging shrinks the number of areas, but each request stays on the books,
    // as each is owed an answer.
    EXPECT_EQ(11001u, rig.Surface().QueuedRequests());
    const std::vector<kit::DisplayCall> sent = rig.Release(0);
    EXPECT_LE(sent.size(), zel::repair::QUEUE_LIMIT);
    // Nothing is left to answer, and a double answer would have failed in OnAction.
    EXPECT_EQ(0u, rig.up.Outstanding());
  });
}

TEST(Repair, AStageBelowThatRefusesWhileReadyIsAskedAgainLaterNotInEveryPass) {
  kit::RunInLoop([] {
    Rig rig;
    // The fake refuses inside Render while its event stays set, so a stage that relied on
    // readiness alone would retry without pause.
    rig.fake.SetAnswer(FakeDisplay::Answer::NoAction);
    rig.up.Render(1, Update(Rectangle(0, 0, 8, 8)));
    kit::RunFor(100);
    const size_t tries = rig.fake.Renders().size();
    // The first forward counts as a try too, so two mean at least one repeat.
    EXPECT_GE(tries, 2u) << "it keeps trying";
    EXPECT_LE(tries, 15u) << "about every " << zel::repair::REFUSED_RETRY_NS / 1000000 << " ms, not every pass";
    rig.fake.SetAnswer(FakeDisplay::Answer::Inside, 9);
    ASSERT_TRUE(kit::RunUntil([&] { return rig.up.Answered(1); }));
    EXPECT_EQ(9u, rig.up.AnswerOf(1));
  });
}

}  // namespace
