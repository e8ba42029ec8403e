// The owning registration handle: idempotent add and remove, one-shot handles
// free before their action, removal from inside the action, and handles
// outliving the loop that ran them.
#include <gtest/gtest.h>

#include <memory>

#include "framework/dispatch/registration.h"
#include "framework/exception/exception.h"
#include "framework/waitable/waitable.h"
#include "tests/kit/loop.h"

namespace {

TEST(Registration, AddTwiceKeepsOneAndRemoveTwiceIsHarmless) {
  waitable::FastEvent e;
  int runs = 0;
  dispatch::Registration r;
  kit::RunInLoop([&] {
    e.Set();
    // The event stays set, so this action runs again on each pass until its third run removes it,
    // which also lets the loop end.
    r.Add(e, [&] {
      if (++runs == 3) r.Remove();
    });
    // The handle is taken, so this action must be dropped. Had it been added or put in place of
    // the first, runs would jump by 100.
    r.Add(e, [&] { runs += 100; });
    EXPECT_TRUE(r.Present());
  });
  EXPECT_EQ(3, runs);
  EXPECT_FALSE(r.Present());
  r.Remove();
}

TEST(Registration, OneShotIsEmptyWhenItsActionRunsAndMayReAddItself) {
  int runs = 0;
  dispatch::Registration r;
  // Refers to itself by reference and so must outlive the loop. The handle has to be empty before
  // the action runs, since an add on a taken handle is ignored and the chain would stop at 1
  // instead of 4.
  std::function<void()> again = [&] {
    EXPECT_FALSE(r.Present());
    if (++runs < 4) r.AddOnce(waitable::READY, again);
  };
  kit::RunInLoop([&] { r.AddOnce(waitable::READY, again); });
  EXPECT_EQ(4, runs);
  EXPECT_FALSE(r.Present());
}

TEST(Registration, DestroyingTheHandleInsideItsOwnActionIsSafe) {
  waitable::FastEvent e;
  int runs = 0;
  auto r = std::make_unique<dispatch::Registration>();
  kit::RunInLoop([&] {
    e.Set();
    r->Add(e, [&] {
      ++runs;
      // The event is still set, so a single run shows that the registration went away together
      // with its handle.
      r.reset();
    });
  });
  EXPECT_EQ(1, runs);
}

TEST(Registration, UndispatchOfTheWaitableEmptiesTheHandle) {
  waitable::FastEvent e;
  dispatch::Registration r;
  kit::RunInLoop([&] {
    r.Add(e, [] {});
    dispatch::Undispatch(e);
    EXPECT_FALSE(r.Present());
  });
}

TEST(Registration, HandleRemovedAfterTheLoopEndedAndAfterTheDispatcherWent) {
  waitable::FastEvent e;
  // Declared outside the block so that it outlives the dispatcher, while r is destroyed before it.
  // The dispatcher's end must empty this handle, or a later removal would reach for an entry that
  // is gone.
  dispatch::Registration kept;
  {
    dispatch::QExecutorDispatcher d;
    dispatch::Registration r;
    d.SetInit([&] {
      r.Add(e, [] {});
      kept.Add(e, [] {});
      dispatch::Dispatch(
          waitable::READY, [&] { dispatch::DispatcherBase::Get()->Exit(); }, true);
    });
    d.Dispatch();
    EXPECT_TRUE(r.Present());
    r.Remove();  // no loop runs now
    EXPECT_FALSE(r.Present());
    EXPECT_TRUE(kept.Present());
  }
  EXPECT_FALSE(kept.Present());
}

TEST(Registration, AFailedAddThrowsAndLeavesTheHandleEmpty) {
  kit::RunInLoop([&] {
    dispatch::Registration r;
    struct BadFd : waitable::IWaitable {
      QELPosixFdWait w;
      BadFd() { QELFdWaitInit(&w, QEL_WAIT_READ, 1500); }
      waitable::WaitObject AsWaitObject() override { return &w.wait; }
    } bad;
    EXPECT_THROW(r.Add(bad, [] {}), exception::RCException);
    EXPECT_FALSE(r.Present());
  });
}

TEST(Registration, ATimerFiresWhenTheTestClockIsAdvancedPastIt) {
  waitable::Timer t;
  dispatch::Registration r;
  bool fired = false;
  kit::TestClock clock;
  kit::RunInLoop([&] {
    // An hour is far too long to pass during the test. The post moves the clock only after the
    // delay was taken from the earlier time, so the timer comes due through Advance() alone.
    t.SetDelay(3600ull * 1000000000ull);
    r.AddOnce(t, [&] { fired = true; });
    dispatch::Dispatch(
        waitable::READY, [&] { clock.Advance(3600ull * 1000000000ull); }, true);
  });
  EXPECT_TRUE(fired);
}

}  // namespace
