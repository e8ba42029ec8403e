// The frame-rate stage on the test clock: one primitive per period, refusals
// answered at once, readiness gated by the period and by the surface below,
// and two stages stacked on each other keep delivering.
#include <gtest/gtest.h>

#include "framework/waitable/waitable.h"
#include "runtime/qel.h"
#include "tests/kit/loop.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/framerate/framerate.h"

namespace {

using common::graphics::Point;
using common::graphics::Rectangle;

constexpr int64_t kPeriod = 33333333;  // 30 frames per second

const zel::CopyRef kUpdate(Rectangle(0, 0, 16, 16), Point());

bool IsSet(zel::IDisplay& d) { return waitable::WaitFor(d.AsDisplaySurface().AsSurface(), false); }
int64_t TimeToReady(zel::IDisplay& d) { return d.AsDisplaySurface().AsSurface().TimeToReady(); }

// Real time runs on beside the test clock, so a frame scheduled by a render
// made after the clock read since is due no sooner than since + kPeriod:
// what is left of it, read now, is at least the period less the time passed.
int64_t LeastTimeToReady(uint64_t since) { return kPeriod - int64_t(QELTimeNow() - since); }
// Whether the frame scheduled after since can have come due by now.
bool Due(uint64_t since) { return LeastTimeToReady(since) <= 0; }

TEST(FrameRate, RendersTenMillisecondsApartAtThirtyFramesPerSecond) {
  kit::TestClock clock;
  kit::RunInLoop([&] {
    kit::FakeDisplay fake;
    fake.SetAnswer(kit::FakeDisplay::Answer::Inside, 5);
    zel::framerate::Display stage(fake, 30);
    kit::Upstream up(stage);
    EXPECT_TRUE(IsSet(stage));

    const uint64_t start = QELTimeNow();
    up.Render(1, kUpdate);
    EXPECT_EQ(5u, up.AnswerOf(1));  // the answer from below passes up unchanged
    EXPECT_FALSE(IsSet(stage));
    int64_t left = TimeToReady(stage);
    EXPECT_LE(left, kPeriod);
    EXPECT_GE(left, LeastTimeToReady(start));

    clock.AdvanceMs(10);
    up.Render(2, kUpdate);
    // A machine that stalled for a whole period may have taken render 2 as
    // the next frame: what follows is about a frame not yet due.
    if (Due(start)) return;
    EXPECT_EQ(zel::NOACTION, up.AnswerOf(2));
    EXPECT_EQ(std::vector<zel::IAction::Id>{1}, fake.RenderIds());

    // Asking again and again before the frame is due changes nothing.
    for (int i = 0; i < 3; ++i) {
      left = TimeToReady(stage);
      EXPECT_LE(left, kPeriod - 10000000);
      EXPECT_GE(left, LeastTimeToReady(start));
    }
    kit::Settle();
    const bool set = IsSet(stage);
    if (!Due(start)) {
      EXPECT_FALSE(set);
    }

    clock.Advance(kPeriod - 10000000);
    EXPECT_TRUE(kit::RunUntil([&] { return IsSet(stage); }, 1000));
    EXPECT_EQ(0, TimeToReady(stage));
    up.Render(3, kUpdate);
    EXPECT_EQ((std::vector<zel::IAction::Id>{1, 3}), fake.RenderIds());
  });
}

TEST(FrameRate, ABusySurfaceBelowHoldsReadinessUntilItIsReady) {
  struct Case {
    const char* name;
    int64_t readyAfterNs;  // when the surface below becomes ready
  };
  const Case cases[] = {
      {"ready only after the period", kPeriod + 20000000},
      {"ready well before the period ends", 10000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::TestClock clock;
    kit::RunInLoop([&] {
      kit::FakeDisplay fake;
      zel::framerate::Display stage(fake, 30);
      kit::Upstream up(stage);
      fake.OnRender([&](zel::IAction::Id, const zel::ZEL&) { fake.SetReady(false, 50000000); });
      const uint64_t start = QELTimeNow();
      up.Render(1, kUpdate);
      fake.OnRender(nullptr);

      int64_t now = 0;
      auto advanceTo = [&](int64_t t) {
        clock.Advance(uint64_t(t - now));
        now = t;
        kit::Settle();
      };
      if (c.readyAfterNs > kPeriod) {
        advanceTo(kPeriod + 1000000);
        EXPECT_FALSE(IsSet(stage)) << "ready while the surface below is busy";
        EXPECT_GT(TimeToReady(stage), 0);
        up.Render(2, kUpdate);
        EXPECT_EQ(zel::NOACTION, up.AnswerOf(2));
        advanceTo(c.readyAfterNs);
        fake.SetReady(true);
        EXPECT_TRUE(kit::RunUntil([&] { return IsSet(stage); }, 1000));
      } else {
        advanceTo(c.readyAfterNs);
        fake.SetReady(true);
        kit::Settle();
        const bool set = IsSet(stage);
        if (!Due(start)) {
          EXPECT_FALSE(set) << "ready before the period passed";
        }
        advanceTo(kPeriod + 1000000);
        EXPECT_TRUE(kit::RunUntil([&] { return IsSet(stage); }, 1000));
      }
      EXPECT_EQ(std::vector<zel::IAction::Id>{1}, fake.RenderIds());
    });
  }
}

TEST(FrameRate, TwoStackedStagesKeepDelivering) {
  kit::TestClock clock;
  kit::RunInLoop([&] {
    kit::FakeDisplay fake;
    zel::framerate::Display lower(fake, 30);
    zel::framerate::Display upper(lower, 30);
    kit::Upstream up(upper);
    for (zel::IAction::Id id = 1; id <= 5; ++id) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(IsSet(upper));
      up.Render(id, kUpdate);
      EXPECT_EQ(0u, up.AnswerOf(id)) << "refused by a stage of the chain";
      clock.Advance(kPeriod + 1000000);
      ASSERT_TRUE(kit::RunUntil([&] { return IsSet(upper); }, 1000));
    }
    EXPECT_EQ((std::vector<zel::IAction::Id>{1, 2, 3, 4, 5}), fake.RenderIds());
  });
}

TEST(FrameRate, ARenderFromInsideTheForwardIsForwardedAndOnlyOneFrameIsScheduled) {
  kit::TestClock clock;
  kit::RunInLoop([&] {
    kit::FakeDisplay fake;
    zel::framerate::Display stage(fake, 30);
    kit::Upstream up(stage);
    fake.OnRender([&](zel::IAction::Id id, const zel::ZEL&) {
      if (id == 1) up.Render(2, kUpdate);
    });
    const uint64_t start = QELTimeNow();
    up.Render(1, kUpdate);
    EXPECT_EQ((std::vector<zel::IAction::Id>{1, 2}), fake.RenderIds());
    EXPECT_FALSE(IsSet(stage));
    // One frame is scheduled, a period out.
    const int64_t left = TimeToReady(stage);
    EXPECT_LE(left, kPeriod);
    EXPECT_GE(left, LeastTimeToReady(start));
    clock.Advance(kPeriod);
    EXPECT_TRUE(kit::RunUntil([&] { return IsSet(stage); }, 1000));
  });
}

TEST(FrameRate, ARenderOnceTheFrameIsDueIsTakenBeforeTheLoopNoticed) {
  kit::TestClock clock;
  kit::RunInLoop([&] {
    kit::FakeDisplay fake;
    zel::framerate::Display stage(fake, 30);
    kit::Upstream up(stage);
    up.Render(1, kUpdate);
    clock.Advance(kPeriod);
    // No pass has run the timer's action: the stage still says 0 and means it.
    EXPECT_EQ(0, TimeToReady(stage));
    up.Render(2, kUpdate);
    EXPECT_EQ(0u, up.AnswerOf(2));
    EXPECT_EQ((std::vector<zel::IAction::Id>{1, 2}), fake.RenderIds());
    EXPECT_FALSE(IsSet(stage));
  });
}

}  // namespace
