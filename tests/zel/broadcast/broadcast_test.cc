// The fan-out display over fake downstreams: the answers each mode gives
// upstream, readiness, late downstreams primed with size, cursors and a whole
// frame, removal settling what is in flight, re-rendering what a downstream
// refused, the cap on a downstream that stops answering, and table growth.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "framework/waitable/waitable.h"
#include "tests/kit/loop.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/broadcast/display.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::FakeDisplay;
using Kind = kit::DisplayCall::Kind;
using zel::FanOutMode;
using zel::NOACTION;

// The id on renders the fan-out makes itself, such as a priming frame or a repeat of a refused
// area. Renders that come from upstream carry a slot number counted from 0 instead, so the tests
// tell the two apart by id.
constexpr zel::IAction::Id kOwn = zel::broadcast::Display::OWN_ID;

// Member order matters: the display is built on the framebuffer's address, so the framebuffer
// comes first. The fakes come after the display and would be destroyed before it while still
// attached, which is why the destructor removes them by hand.
struct FanOut {
  kit::TightImage framebuffer{64, 48, 64};
  zel::broadcast::Display display;
  FakeDisplay a, b;
  std::unique_ptr<kit::Upstream> up;
  explicit FanOut(FanOutMode mode, uint64_t maxInFlight = zel::broadcast::Display::MAX_IN_FLIGHT)
      : display(mode, &framebuffer, maxInFlight) {
    up.reset(new kit::Upstream(display));
  }
  // The upstream goes first, so refusals caused by the removals have no listener to reach. Some
  // tests have already removed a downstream or never added one, so Remove must accept a display
  // that is not attached.
  ~FanOut() {
    up.reset();
    display.Remove(a);
    display.Remove(b);
  }
  // The id is the upstream's own. The downstreams see a slot number in its place, and their
  // answers are turned back into this id.
  void Render(zel::IAction::Id id, const Rectangle& r = Rectangle(0, 0, 8, 8)) {
    up->Render(id, zel::BltRef(r, Point(), zel::BufferImage(framebuffer)));
  }
  bool Ready() { return waitable::WaitFor(display.AsSurface(), false); }
  // Both added, a first, each keeping its primitives until the test answers.
  void AddBothAnsweringLater() {
    a.SetAnswer(FakeDisplay::Answer::Later);
    b.SetAnswer(FakeDisplay::Answer::Later);
    display.Add(a);
    display.Add(b);
  }
};

// Renders to a downstream, in order, as (id, destination) pairs.
std::vector<std::pair<zel::IAction::Id, Rectangle>> Rendered(const FakeDisplay& d) {
  std::vector<std::pair<zel::IAction::Id, Rectangle>> out;
  for (const kit::DisplayCall& c : d.Renders()) out.emplace_back(c.id, c.dst);
  return out;
}

// In First mode one answer goes upstream as soon as the first downstream gives it, but the slot
// stays taken until every downstream has answered. Freeing it earlier would let a new primitive
// take number 0 while the second could still answer for the old one.
TEST(FanOutFirst, TheFirstAnswersAtOnceAndTheSlotIsFreedAfterTheLastAnswer) {
  kit::RunInLoop([] {
    FanOut f(FanOutMode::First);
    f.AddBothAnsweringLater();
    EXPECT_TRUE(f.Ready());
    f.Render(10, Rectangle(8, 8, 4, 4));
    EXPECT_EQ(std::vector<zel::IAction::Id>{0}, f.a.RenderIds());
    EXPECT_EQ(std::vector<zel::IAction::Id>{0}, f.b.RenderIds());

    // The answer 5 for slot 0 must come out upstream as 5 for id 10.
    f.a.Reply(0, 5);
    ASSERT_EQ(1u, f.up->answers.size());
    EXPECT_EQ(5u, f.up->AnswerOf(10));
    EXPECT_EQ(1u, f.display.GetEntriesInUse());
    // The last answer frees the slot. It is a refusal, yet upstream hears nothing, because it
    // already has its answer for id 10.
    f.b.Reply(0, NOACTION);
    EXPECT_EQ(1u, f.up->answers.size());
    EXPECT_EQ(0u, f.display.GetEntriesInUse());

    // Upstream will not send it again, so the second is given it once ready.
    kit::Settle();
    // The second downstream saw the area twice: first as slot 0, which it refused, then under the
    // fan-out's own id. The first delivered it and is not sent it again.
    EXPECT_EQ((std::vector<std::pair<zel::IAction::Id, Rectangle>>{{0, Rectangle(8, 8, 4, 4)},
                                                                   {kOwn, Rectangle(8, 8, 4, 4)}}),
              Rendered(f.b));
    EXPECT_EQ(1u, f.a.Renders().size());
    f.b.ReplyAll(0);
  });
}

TEST(FanOutFirst, ARefusalFromTheFirstRefusesEveryRenderUntilItIsReadyAgain) {
  kit::RunInLoop([] {
    FanOut f(FanOutMode::First);
    f.display.Add(f.a);
    f.display.Add(f.b);
    // The refusal and the loss of readiness happen inside the same Render call, so the fan-out is
    // not ready as soon as that call returns.
    f.a.SetAnswer(FakeDisplay::Answer::NoAction);
    f.a.OnRender([&](zel::IAction::Id, const zel::ZEL&) { f.a.SetReady(false); });
    f.Render(1);
    EXPECT_EQ(NOACTION, f.up->AnswerOf(1));
    EXPECT_FALSE(f.Ready());
    EXPECT_GT(f.display.AsSurface().TimeToReady(), 0);

    f.a.OnRender(nullptr);
    // The fake would now answer 2 if asked. Render 2 still comes back as NOACTION and both render
    // counts stay at 1, which shows that the fan-out refused it without passing it to either
    // downstream.
    f.a.SetAnswer(FakeDisplay::Answer::Inside, 2);
    f.Render(2);
    kit::Settle();
    EXPECT_EQ(NOACTION, f.up->AnswerOf(2));
    EXPECT_EQ(1u, f.a.Renders().size());
    EXPECT_EQ(1u, f.b.Renders().size());

    f.a.SetReady(true);
    // The change is picked up through the event loop, so the test has to run the loop until the
    // fan-out notices it.
    EXPECT_TRUE(kit::RunUntil([&] { return f.Ready(); }, 1000));
    f.Render(3);
    EXPECT_EQ(2u, f.up->AnswerOf(3));
    // Both renders used slot 0: the first was freed once both had answered, and the refused render
    // 2 left no slot behind.
    EXPECT_EQ((std::vector<zel::IAction::Id>{0, 0}), f.b.RenderIds());
  });
}

TEST(FanOutFirst, NoDownstreamIsNotReadyAndRefuses) {
  FanOut f(FanOutMode::First);
  EXPECT_FALSE(f.Ready());
  // Not ready, but with a wait of 0: with no downstream there is no time to count down to.
  EXPECT_EQ(0, f.display.AsSurface().TimeToReady());
  f.Render(4);
  EXPECT_EQ(NOACTION, f.up->AnswerOf(4));
}

TEST(FanOutFirst, RemovingTheFirstSettlesItsShareAndPromotesTheNext) {
  kit::RunInLoop([] {
    FanOut f(FanOutMode::First);
    f.a.SetAnswer(FakeDisplay::Answer::Later);
    f.b.SetAnswer(FakeDisplay::Answer::Inside, 3);
    f.display.Add(f.a);
    f.display.Add(f.b);
    // While the first is attached, only its size requests go upstream. The same call succeeds
    // further down, once the second has been promoted.
    f.b.RequestSize(Extent(10, 10));
    EXPECT_TRUE(f.up->resizes.empty()) << "heard the second for size";
    // The second answers 3 inside the call, but the first decides in this mode and has not
    // answered, so upstream still waits.
    f.Render(1);
    EXPECT_FALSE(f.up->Answered(1));

    f.display.Remove(f.a);
    // The one that was to decide has gone: upstream is told to send it again.
    EXPECT_EQ(NOACTION, f.up->AnswerOf(1));
    // The second had answered already, so the removed downstream's share was the last one holding
    // the slot.
    EXPECT_EQ(0u, f.display.GetEntriesInUse());
    EXPECT_EQ(1u, f.a.ActionDetaches());
    EXPECT_EQ(1u, f.a.SizeDetaches());
    f.a.ReplyAll(9);  // too late: no longer attached
    EXPECT_EQ(1u, f.up->answers.size());

    f.b.RequestSize(Extent(20, 10));
    ASSERT_EQ(1u, f.up->resizes.size());
    EXPECT_EQ(Extent(20, 10), f.up->resizes[0]);
    // The promoted downstream now decides: its 3 reaches upstream, and its refusal of render 3
    // does too.
    f.Render(2);
    EXPECT_EQ(3u, f.up->AnswerOf(2));
    f.b.SetAnswer(FakeDisplay::Answer::NoAction);
    f.Render(3);
    EXPECT_EQ(NOACTION, f.up->AnswerOf(3));
    EXPECT_FALSE(f.Ready()) << "the new first does not gate readiness";
  });
}

TEST(FanOut, RemovalSettlesWhatTheDownstreamStillOwesInEveryMode) {
  constexpr uint32_t kNone = 0xFFFFFFFE;
  // Marks "no answer at this point" in the table. It has to differ from NOACTION, because a
  // refusal is itself one of the answers tried.
  struct Case {
    const char* name;
    FanOutMode mode;
    bool removeFirst;        // else the second
    uint32_t before, after;  // the other one's answer, before or after the removal (or kNone)
    uint32_t expected;       // upstream's one answer
  };
  // Removal settles a debt without voting. In Any, a refusal of the one that stays leaves nobody
  // to deliver, so upstream gets NOACTION. In All, the departed one does not count as a refusal:
  // the 4 or the 8 of the one that stays goes up. In Immediate, upstream had 0 at the render, and
  // the later 2 only frees the slot.
  const Case cases[] = {
      {"First, the second removed", FanOutMode::First, false, 6, kNone, 6},
      {"Any, the rest refused", FanOutMode::Any, true, NOACTION, kNone, NOACTION},
      {"Any, the rest delivered", FanOutMode::Any, false, 7, kNone, 7},
      {"All, the rest delivered before", FanOutMode::All, false, 4, kNone, 4},
      {"All, the rest delivered after", FanOutMode::All, true, kNone, 8, 8},
      {"Immediate", FanOutMode::Immediate, true, kNone, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      FanOut f(c.mode);
      f.AddBothAnsweringLater();
      f.Render(1);
      FakeDisplay& gone = c.removeFirst ? f.a : f.b;
      FakeDisplay& stays = c.removeFirst ? f.b : f.a;
      if (c.before != kNone) stays.Reply(0, c.before);
      f.display.Remove(gone);
      if (c.after != kNone) stays.Reply(0, c.after);
      EXPECT_EQ(1u, f.up->answers.size());
      EXPECT_EQ(c.expected, f.up->AnswerOf(1));
      EXPECT_EQ(0u, f.display.GetEntriesInUse());
      // Answers whatever the remaining downstream still holds, and none of it may reach upstream
      // as a second answer for id 1.
      stays.ReplyAll(0);
      EXPECT_EQ(1u, f.up->answers.size());
    });
  }
}

TEST(FanOut, EachModeMergesTheAnswersAsItSays) {
  struct Case {
    const char* name;
    FanOutMode mode;
    uint32_t a, b;  // answers, a first
    uint32_t expected;
    bool answeredAfterA;
  };
  // The last column tells when the mode decides. Any with NOACTION then 5 must wait for the
  // second, while All with NOACTION then 5 is decided by the first refusal. All with 4 then 5
  // reports 5, the answer that completed the set.
  const Case cases[] = {
      {"Immediate", FanOutMode::Immediate, NOACTION, NOACTION, 0, true},
      {"First: the first's answer", FanOutMode::First, 5, NOACTION, 5, true},
      {"Any: the first delivered", FanOutMode::Any, NOACTION, 5, 5, false},
      {"Any: all refused, the last", FanOutMode::Any, NOACTION, NOACTION, NOACTION, false},
      {"All: all delivered, the last", FanOutMode::All, 4, 5, 5, false},
      {"All: a refusal at once", FanOutMode::All, NOACTION, 5, NOACTION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      FanOut f(c.mode);
      f.AddBothAnsweringLater();
      f.Render(1);
      f.a.Reply(0, c.a);
      EXPECT_EQ(c.answeredAfterA, f.up->Answered(1));
      f.b.Reply(0, c.b);
      EXPECT_EQ(c.expected, f.up->AnswerOf(1));
      EXPECT_EQ(1u, f.up->answers.size());
      EXPECT_EQ(0u, f.display.GetEntriesInUse());
      // Downstreams that refused are rendered to again once the loop runs, and these repeats are
      // answered here so that none is pending at teardown.
      kit::Settle();
      f.a.ReplyAll(0);
      f.b.ReplyAll(0);
    });
  }
}

TEST(FanOut, ReadinessFollowsTheMode) {
  struct Case {
    const char* name;
    FanOutMode mode;
    bool aRefused, bRefused;
    bool ready;
  };
  const Case cases[] = {
      {"Immediate, both refused", FanOutMode::Immediate, true, true, true},
      {"First, the second refused", FanOutMode::First, false, true, true},
      {"First, the first refused", FanOutMode::First, true, false, false},
      {"Any, one refused", FanOutMode::Any, true, false, true},
      {"Any, both refused", FanOutMode::Any, true, true, false},
      {"All, one refused", FanOutMode::All, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      FanOut f(c.mode);
      f.display.Add(f.a);
      f.display.Add(f.b);
      // A refusing downstream is also marked not ready, so that it stays refused. The two go
      // together because the fan-out learns of the state from the answer to a render.
      for (FakeDisplay* d : {&f.a, &f.b}) {
        const bool refused = d == &f.a ? c.aRefused : c.bRefused;
        d->SetAnswer(refused ? FakeDisplay::Answer::NoAction : FakeDisplay::Answer::Inside);
        if (refused) d->SetReady(false);
      }
      // One render is needed before the checks, since both downstreams start out accepting.
      f.Render(1);
      EXPECT_EQ(c.ready, f.Ready());
      EXPECT_EQ(c.ready, f.display.IsReady());
    });
  }
}

TEST(FanOut, ALateDownstreamGetsTheSizeTheCursorsAndAWholeFrameWhoseAnswerIsIgnored) {
  kit::RunInLoop([] {
    FanOut f(FanOutMode::First);
    f.display.Add(f.a);
    // With no size told yet there is nothing to prime with, so adding the first downstream makes
    // no calls on it.
    EXPECT_TRUE(f.a.Calls().empty()) << "primed before any size was told";
    f.display.AsSizeManager().SurfaceResize(Extent(64, 48));
    zel::cursor::Animation shape;
    shape.m_hotspot = Point(1, 2);
    shape.m_frames.emplace_back(zel::cursor::Bitmap(Extent(1, 1)), 0);
    shape.m_frames[0].m_bitmap.AsBuffer().Data()[0] = 0x80FFFFFF;
    f.display.CursorDefine(130, shape);
    f.display.CursorDefine(131, shape);
    f.display.CursorSet(130);

    // Capture makes the fake keep the pixels it is given, which the checks on the whole frame read
    // below.
    f.b.SetCapture(true);
    f.b.SetAnswer(FakeDisplay::Answer::Inside, 7);
    f.display.Add(f.b);
    const std::vector<kit::DisplayCall>& calls = f.b.Calls();
    // The order is part of the contract: size, both shapes, the current cursor, then the frame.
    // Shape 130 must be defined before CursorSet names it.
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ(Kind::SurfaceResize, calls[0].kind);
    EXPECT_EQ(Extent(64, 48), calls[0].size);
    EXPECT_EQ(Kind::CursorDefine, calls[1].kind);
    EXPECT_EQ(130u, calls[1].cursor);
    EXPECT_EQ(std::vector<zel::Pixel>{0x80FFFFFF}, calls[1].cursorPixels);
    EXPECT_EQ(Kind::CursorDefine, calls[2].kind);
    EXPECT_EQ(131u, calls[2].cursor);
    EXPECT_EQ(Kind::CursorSet, calls[3].kind);
    EXPECT_EQ(130u, calls[3].cursor);
    EXPECT_EQ(Kind::Render, calls[4].kind);
    EXPECT_EQ(kOwn, calls[4].id);
    EXPECT_EQ(zel::ZEL::Type::Blt, calls[4].type);
    EXPECT_EQ(Rectangle(0, 0, 64, 48), calls[4].dst);
    // The frame covers all 64 x 48 = 3072 pixels, and its last one is the pattern at (63, 47), so
    // the content comes from the framebuffer.
    ASSERT_EQ(64u * 48u, calls[4].pixels.size());
    EXPECT_EQ(kit::PatternPixel(63, 47), calls[4].pixels.back());
    // The new downstream answered its frame with 7. No upstream primitive stands behind that
    // frame, so the 7 must go no further.
    EXPECT_TRUE(f.up->answers.empty());
    kit::Settle();
    EXPECT_EQ(1u, f.b.Renders().size()) << "a delivered whole frame is not sent again";
  });
}

TEST(FanOut, AWholeFrameRefusedOnTheSpotIsSentAgainAfterTheNextPrimitiveNotInALoop) {
  kit::RunInLoop([] {
    FanOut f(FanOutMode::First);
    f.display.Add(f.a);
    f.display.AsSizeManager().SurfaceResize(Extent(64, 48));
    f.b.SetAnswer(FakeDisplay::Answer::NoAction);
    f.display.Add(f.b);
    kit::Settle();
    // Settle lets the loop run, and there is still one render. A repeat on refusal alone could go
    // round for as long as the downstream keeps refusing.
    EXPECT_EQ(std::vector<zel::IAction::Id>{kOwn}, f.b.RenderIds()) << "refused and tried again straight away";

    f.b.SetAnswer(FakeDisplay::Answer::Inside, 0);
    f.Render(1, Rectangle(0, 0, 2, 2));
    EXPECT_EQ(0u, f.up->AnswerOf(1));
    kit::Settle();
    // The next primitive is passed on first under slot 0, and the missed whole frame follows it
    // under the fan-out's own id. That repeat is delivered, so the count stays at 3 afterwards.
    EXPECT_EQ((std::vector<std::pair<zel::IAction::Id, Rectangle>>{
                  {kOwn, Rectangle(0, 0, 64, 48)}, {0, Rectangle(0, 0, 2, 2)}, {kOwn, Rectangle(0, 0, 64, 48)}}),
              Rendered(f.b));
    kit::Settle();
    EXPECT_EQ(3u, f.b.Renders().size());
  });
}

TEST(FanOut, ADownstreamThatStopsAnsweringIsCappedAndGivenWhatItMissedOnceItAnswers) {
  kit::RunInLoop([] {
    FanOut f(FanOutMode::First, 4);
    f.b.SetAnswer(FakeDisplay::Answer::Later);
    f.display.Add(f.a);
    f.display.Add(f.b);
    // The areas sit side by side, at x = 4 for id 1 up to x = 32 for id 8. With a cap of 4 the
    // second downstream is given 1 to 4, and 5 to 8 are only noted as missed.
    for (zel::IAction::Id id = 1; id <= 8; ++id) f.Render(id, Rectangle(int32_t(id) * 4, 0, 4, 4));
    for (zel::IAction::Id id = 1; id <= 8; ++id) EXPECT_EQ(0u, f.up->AnswerOf(id));
    EXPECT_EQ(4u, f.b.Renders().size());
    EXPECT_EQ(4u, f.display.GetEntriesInUse()) << "the table grows with a downstream that never answers";

    f.b.ReplyAll(0);
    EXPECT_EQ(0u, f.display.GetEntriesInUse());
    kit::Settle();
    const std::vector<kit::DisplayCall> renders = f.b.Renders();
    ASSERT_EQ(5u, renders.size());
    EXPECT_EQ(kOwn, renders[4].id);
    // Id 5 starts at x = 20 and id 8 ends at 32 + 4 = 36, so the four missed areas join into one
    // of width 16.
    EXPECT_EQ(Rectangle(20, 0, 16, 4), renders[4].dst) << "the areas of 5 to 8";
    f.b.ReplyAll(0);

    // The first past the cap holds the whole fan-out back.
    f.a.SetAnswer(FakeDisplay::Answer::Later);
    // Now the first downstream keeps its answers too, and these four fill its cap. As it decides
    // in this mode, render 13 is refused rather than noted as missed.
    for (zel::IAction::Id id = 9; id <= 12; ++id) f.Render(id);
    EXPECT_FALSE(f.Ready());
    f.Render(13);
    EXPECT_EQ(NOACTION, f.up->AnswerOf(13));
    // One answer brings it below the cap, and readiness returns at once, without a turn of the
    // loop.
    f.a.Reply(f.a.Pending().front(), 0);
    EXPECT_TRUE(f.Ready());
    f.a.ReplyAll(0);
    f.b.ReplyAll(0);
  });
}

TEST(FanOut, AnAnswerForASlotAlreadyAnsweredIsIgnored) {
  kit::RunInLoop([] {
    FanOut f(FanOutMode::First);
    f.AddBothAnsweringLater();
    f.Render(1);
    f.a.Reply(0, 1);
    // If any of these three counted as the second's answer, slot 0 would be freed while the second
    // still owes it.
    f.a.SendAnswer(0, 2);         // again
    f.a.SendAnswer(77777, 2);     // never given
    f.a.SendAnswer(kOwn | 5, 2);  // the fan-out's own
    EXPECT_EQ(1u, f.display.GetEntriesInUse()) << "the second still owes its answer";
    f.b.Reply(0, 1);
    EXPECT_EQ(0u, f.display.GetEntriesInUse());
    EXPECT_EQ(1u, f.up->answers.size());
  });
}

TEST(FanOut, The4097thPrimitiveInFlightGrowsTheTable) {
  FanOut f(FanOutMode::First);
  f.a.SetAnswer(FakeDisplay::Answer::Later);
  f.display.Add(f.a);
  // Slots run from 0 to 4096, one past a table of 4096, and the capacity doubles to 8192. The
  // default cap on primitives in flight must be above 4096, or the last render would be refused
  // instead.
  for (zel::IAction::Id id = 0; id < 4097; ++id) f.Render(1000 + id);
  EXPECT_EQ(8192u, f.display.GetTableCapacity());
  EXPECT_EQ(4097u, f.display.GetEntriesInUse());
  EXPECT_EQ(4096u, f.a.RenderIds().back());
  f.a.ReplyAll(3);
  EXPECT_EQ(0u, f.display.GetEntriesInUse());
  // The last upstream id still gets its answer, so the growth kept the link between slots and ids.
  EXPECT_EQ(3u, f.up->AnswerOf(1000 + 4096));
}

TEST(FanOut, SizeRequestsComeFromTheDownstreamsTheModeListensTo) {
  struct Case {
    const char* name;
    FanOutMode mode;
    size_t fromA, fromB;
  };
  const Case cases[] = {
      {"Immediate", FanOutMode::Immediate, 0, 0},
      {"First", FanOutMode::First, 1, 0},
      {"Any", FanOutMode::Any, 1, 1},
      {"All", FanOutMode::All, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FanOut f(c.mode);
    f.display.Add(f.a);
    f.display.Add(f.b);
    f.a.RequestSize(Extent(1, 1));
    // The count after the second request is cumulative: First stays at 1, Any and All go to 2.
    EXPECT_EQ(c.fromA, f.up->resizes.size());
    f.b.RequestSize(Extent(2, 2));
    EXPECT_EQ(c.fromA + c.fromB, f.up->resizes.size());
  }
}

}  // namespace

namespace {

TEST(FanOut, ASubSurfaceRendersToTheDownstreamsStillAttached) {
  FanOut f(FanOutMode::First);
  f.AddBothAnsweringLater();
  zel::ISurface* sub = f.display.Create(Extent(8, 8));
  ASSERT_NE(nullptr, sub);
  EXPECT_EQ(0, sub->TimeToReady());
  EXPECT_TRUE(waitable::WaitFor(*sub, false));
  // A sub-surface passes ids on as they are: the downstreams see 42 and 43, not slot numbers.
  // Render 43 comes after the removal and must reach only the one still attached.
  sub->Render(42, zel::CopyRef(Rectangle(0, 0, 1, 1), Point()));
  f.display.Remove(f.a);
  sub->Render(43, zel::CopyRef(Rectangle(0, 0, 1, 1), Point()));
  EXPECT_EQ(std::vector<zel::IAction::Id>{42}, f.a.RenderIds());
  EXPECT_EQ((std::vector<zel::IAction::Id>{42, 43}), f.b.RenderIds());
  f.display.Destroy(sub);
}

}  // namespace
