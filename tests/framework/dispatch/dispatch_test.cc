// The event loop over real pipes, timers and events.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/exception/exception.h"
#include "tests/kit/loop.h"
#include "tests/support/fds.h"

namespace {

using dispatch::Dispatch;
using dispatch::Undispatch;

using kit::Pipe;

TEST(Dispatch, PostsRunOnceNewestFirst) {
  std::string order;
  kit::RunInLoop([&] {
    // Each action copies its own c, since the loop variable is gone by the time the post runs.
    // Posting a, b, c and reading "cba" shows that the last one posted runs first.
    for (char c : std::string("abc"))
      Dispatch(
          waitable::READY, [&order, c] { order += c; }, true);
  });
  EXPECT_EQ("cba", order);
}

TEST(Dispatch, PostsAndSetEventsRunNewestFirstTogether) {
  // Each event is set just before it is registered, so the four actions enter in the order A, E,
  // B, F. Reading exactly the reverse shows that posts and set events share one order and are not
  // run as two groups.
  waitable::FastEvent e, f;
  std::string order;
  kit::RunInLoop([&] {
    Dispatch(
        waitable::READY, [&] { order += 'A'; }, true);
    e.Set();
    Dispatch(
        e, [&] { order += 'E'; }, true);
    Dispatch(
        waitable::READY, [&] { order += 'B'; }, true);
    f.Set();
    Dispatch(
        f, [&] { order += 'F'; }, true);
  });
  EXPECT_EQ("FBEA", order);
}

TEST(Dispatch, StreamOfPostsDelaysAReadyDescriptorOnePassAtMost) {
  // Passes with posts in hand may leave the descriptor poll to the next pass,
  // never two in a row.
  Pipe p;
  p.Fill();
  QELPosixFdWait w;
  QELFdWaitInit(&w, QEL_WAIT_READ, p.r);
  // The value -1 means that the descriptor's action has not run yet. That action stores the count,
  // which stops the chain of posts; the limit of 100 ends the test if the descriptor is never
  // served.
  int postsBefore = -1, posts = 0;
  std::function<void()> again = [&] {
    ++posts;
    if (postsBefore < 0 && posts < 100) Dispatch(waitable::READY, again, true);
  };
  kit::RunInLoop([&] {
    Dispatch(waitable::READY, again, true);
    Dispatch(
        &w.wait, [&] { postsBefore = posts; }, true);
  });
  EXPECT_GE(postsBefore, 1);
  // The chain holds one post at a time, so the count stands for passes: 2 means that one pass left
  // the poll out and the next one made it, while 3 would mean two such passes in a row.
  EXPECT_LE(postsBefore, 2);
}

TEST(Dispatch, RemovedPostsNeverRun) {
  struct Post {
    dispatch::DispatcherBase::EntryPtr entry = nullptr;
    std::unique_ptr<dispatch::Registration> handle;
  };
  // The first three rows remove the post while it is being set up, before the loop gets to it. The
  // last two post the removal instead: being newer it runs first, and must stop a call that
  // already belongs to the same pass.
  struct Case {
    const char* name;
    bool viaHandle;
    std::function<void(Post&)> remove;
  } cases[] = {
      {"undispatched entry", false, [](Post& p) { Undispatch(p.entry); }},
      {"undispatched READY", false, [](Post&) { Undispatch(waitable::READY); }},
      {"handle destroyed", true, [](Post& p) { p.handle.reset(); }},
      {"entry removed by a newer post of the same pass", false,
       [](Post& p) {
         Dispatch(
             waitable::READY, [&p] { Undispatch(p.entry); }, true);
       }},
      {"handle removed by a newer post of the same pass", true,
       [](Post& p) {
         Dispatch(
             waitable::READY, [&p] { p.handle->Remove(); }, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    // Declared outside the loop's lambda because the posted removals refer to this object through
    // the reference they were given, and they run after that lambda has returned.
    Post p;
    kit::RunInLoop([&] {
      if (c.viaHandle) {
        p.handle = std::make_unique<dispatch::Registration>();
        p.handle->AddOnce(waitable::READY, [&] { ran = true; });
      } else {
        p.entry = Dispatch(
            waitable::READY, [&] { ran = true; }, true);
      }
      c.remove(p);
    });
    EXPECT_FALSE(ran);
  }
}

TEST(Dispatch, NestedLoopInsideAPostRunsTheRestOfItsPassFirst) {
  std::string trace;
  kit::RunInLoop([&] {
    Dispatch(
        waitable::READY, [&] { trace += "x1 "; }, true);
    Dispatch(
        waitable::READY, [&] { trace += "x2 "; }, true);
    Dispatch(
        waitable::READY,
        [&] {
          trace += "a ";
          Dispatch(
              waitable::READY, [&] { trace += "new "; }, true);
          // At this point x2 and x1 are left over from the pass under way and "new" has just been
          // queued. The nested call runs the two leftovers, newest first, then "new", and only
          // then returns to add "back".
          dispatch::DispatcherBase::Get()->DispatchOnce();
          trace += "back";
        },
        true);
  });
  EXPECT_EQ("a x2 x1 new back", trace);
}

TEST(Dispatch, AnActionThatCannotBeCopiedLeavesNoRegistration) {
  // std::function accepts only copyable types, so the copy constructor has to exist and fails when
  // it is called. The defaulted move constructor lets the object get into the std::function
  // without a copy.
  struct ThrowsOnCopy {
    ThrowsOnCopy() = default;
    ThrowsOnCopy(ThrowsOnCopy&&) = default;
    ThrowsOnCopy(const ThrowsOnCopy&) { throw std::runtime_error("copy"); }
    void operator()() const {}
  };
  std::function<void()> uncopyable = ThrowsOnCopy{};
  waitable::FastEvent ev;
  bool ran = false;
  kit::RunInLoop([&] {
    // The action is passed as an lvalue, so keeping it takes a copy, which throws. The count of 0
    // is read after both the READY and the event variant have failed and before the good post
    // below adds an entry.
    EXPECT_THROW(Dispatch(waitable::READY, uncopyable, true), std::runtime_error);
    EXPECT_THROW(Dispatch(ev, uncopyable), std::runtime_error);
    EXPECT_EQ(0u, dispatch::DispatcherBase::Get()->GetRegistrationCount());
    Dispatch(
        waitable::READY, [&] { ran = true; }, true);
  });
  EXPECT_TRUE(ran);
}

TEST(Dispatch, EmptyLoopRunsHooksAndReturns) {
  std::string trace;
  dispatch::QExecutorDispatcher d;
  d.SetInit([&] { trace += "init "; });
  d.SetTerminate([&] { trace += "terminate"; });
  // With nothing registered, this one call runs the init hook, finds nothing to wait for, runs the
  // terminate hook and returns. Afterwards there is no current dispatcher any more.
  d.Dispatch();
  EXPECT_EQ("init terminate", trace);
  EXPECT_EQ(nullptr, dispatch::DispatcherBase::Get());
}

TEST(Dispatch, UndispatchPreventsAQueuedCall) {
  // Both events are reported in one pass; whichever runs first undispatches
  // the other, whose queued call must then not run.
  waitable::FastEvent a, b;
  int ran = 0;
  // The actions capture these by reference because Dispatch returns the entry only after it has
  // taken the action. An action sets each entry to null as it removes it, so the other one can
  // tell what is already gone and nothing is removed twice.
  dispatch::DispatcherBase::EntryPtr ea = nullptr, eb = nullptr;
  kit::RunInLoop([&] {
    a.Set();
    b.Set();
    ea = Dispatch(a, [&] {
      ++ran;
      if (eb) Undispatch(eb), eb = nullptr;
      Undispatch(ea);
      ea = nullptr;
    });
    eb = Dispatch(b, [&] {
      ++ran;
      if (ea) Undispatch(ea), ea = nullptr;
      Undispatch(eb);
      eb = nullptr;
    });
  });
  EXPECT_EQ(1, ran);
}

TEST(Dispatch, SelfUndispatchRunsToItsEnd) {
  waitable::FastEvent ev;
  std::vector<int> steps;
  dispatch::DispatcherBase::EntryPtr e = nullptr;
  kit::RunInLoop([&] {
    ev.Set();
    e = Dispatch(ev, [&] {
      steps.push_back(1);
      Undispatch(e);
      steps.push_back(2);  // the action and its captures are still alive
    });
  });
  EXPECT_EQ((std::vector<int>{1, 2}), steps);
}

TEST(Dispatch, ExitStillDrainsTheQueue) {
  waitable::FastEvent a, b, c;
  std::string order;
  int passes = 0;
  // Its own loop: this one ends on Exit() with a registration still there.
  dispatch::QExecutorDispatcher d;
  d.SetInit([&] {
    a.Set();
    b.Set();
    c.Set();
    Dispatch(
        a, [&] { order += 'a'; }, true);
    // Registered between a and c, so whichever way the queue runs, one of the two is still waiting
    // when this action calls Exit(). The final length of 3 shows that the waiting call was made
    // all the same.
    Dispatch(
        b,
        [&] {
          order += 'b';
          dispatch::DispatcherBase::Get()->Exit();
        },
        true);
    Dispatch(
        c, [&] { order += 'c'; }, true);
    // Would run forever if Exit() did not end the loop.
    Dispatch(waitable::READY, [&] { ++passes; });
  });
  d.Dispatch();
  // The READY registration is not a once-registration, so it is still there after Exit() and is
  // dropped here by hand.
  d.RemoveAll();
  EXPECT_EQ(1, passes);
  EXPECT_EQ(3u, order.size());
}

TEST(Dispatch, NestedLoopReturnsToTheOuterOne) {
  std::string trace;
  waitable::FastEvent go;
  kit::RunInLoop([&] {
    Dispatch(
        waitable::READY,
        [&] {
          trace += "outer ";
          // The inner action uses this local by reference. That holds because the nested
          // d->Dispatch() below runs the inner action before this scope ends.
          dispatch::DispatcherBase* d = dispatch::DispatcherBase::Get();
          Dispatch(
              waitable::READY,
              [&] {
                trace += "inner ";
                d->Exit();
              },
              true);
          d->Dispatch();  // nested: ends on the inner Exit()
          trace += "back ";
          // Posted after the inner Exit() has taken effect, so "after" appears only if that Exit()
          // ended the nested loop alone and left the outer one running.
          Dispatch(
              waitable::READY, [&] { trace += "after"; }, true);
        },
        true);
  });
  EXPECT_EQ("outer inner back after", trace);
}

TEST(Dispatch, ExceptionLeavesTheLoopAndRestoresIt) {
  dispatch::QExecutorDispatcher d;
  waitable::FastEvent ev;
  d.SetInit([&] {
    ev.Set();
    Dispatch(ev, [] { throw std::runtime_error("boom"); });
  });
  EXPECT_THROW(d.Dispatch(), std::runtime_error);
  // A null current dispatcher and a depth of 0 show that leaving by an exception undoes what
  // entering the loop set up, just as a normal return does.
  EXPECT_EQ(nullptr, dispatch::DispatcherBase::Get());
  EXPECT_EQ(0, d.GetDepth());

  // Caught by an action around a nested loop, the outer loop goes on.
  dispatch::QExecutorDispatcher outer;
  std::string trace;
  outer.SetInit([&] {
    Dispatch(
        waitable::READY,
        [&] {
          Dispatch(
              waitable::READY, [] { throw exception::MessageException("inner"); }, true);
          try {
            // Enters the same dispatcher a second time. The post throws out of this inner call
            // only, so the current dispatcher must afterwards still be outer, and not null as it
            // is once the outermost loop has been left.
            outer.Dispatch();
          } catch (const exception::MessageException& e) {
            trace += e.GetMessage() + " ";
          }
          EXPECT_EQ(&outer, dispatch::DispatcherBase::Get());
          Dispatch(
              waitable::READY, [&] { trace += "outer-continues"; }, true);
        },
        true);
  });
  outer.Dispatch();
  EXPECT_EQ("inner outer-continues", trace);
}

TEST(Dispatch, ReArmedTimerFiresOncePerPeriod) {
  waitable::Timer timer;
  const uint64_t period = 20 * 1000000ull;
  std::vector<uint64_t> fired;
  dispatch::DispatcherBase::EntryPtr e = nullptr;
  // Declared here and filled in below because the action registers itself again by name. It
  // captures tick by reference, so the variable has to outlive the loop.
  std::function<void()> tick;
  kit::RunInLoop([&] {
    tick = [&] {
      fired.push_back(QELTimeNow());
      // This is a lasting registration, so it is removed by hand before the timer is set anew.
      // After the fifth firing none is added, which leaves the loop nothing to wait for and ends
      // it.
      Undispatch(e);
      e = nullptr;
      if (fired.size() < 5) {
        timer.SetDelay(period);
        e = Dispatch(timer, tick);
      }
    };
    timer.SetDelay(period);
    e = Dispatch(timer, tick);
  });
  ASSERT_EQ(5u, fired.size());
  for (size_t i = 1; i < fired.size(); ++i) {
    // Each delay starts after the previous firing was noted, so a gap should not be shorter than
    // the 20 ms period; 1000 ns are allowed for rounding. The upper bound of 200 ms leaves slack
    // for a busy machine.
    EXPECT_GE(fired[i] - fired[i - 1], period - 1000);
    EXPECT_LT(fired[i] - fired[i - 1], 10 * period);
  }
}

TEST(Timer, DelayPastTheEndOfTheClockSaturates) {
  const uint64_t kHalf = uint64_t(1) << 63;
  // The expiry is the current time plus the delay. For UINT64_MAX - 1 that sum passes 64 bits as
  // soon as the clock reads 2 or more, so it must stop at UINT64_MAX instead of wrapping to a time
  // long past. Adding 2^63 still fits while the clock itself is below 2^63.
  struct Case {
    const char* name;
    uint64_t delay;
    bool saturates;
  } cases[] = {
      {"UINT64_MAX", UINT64_MAX, true},
      {"UINT64_MAX - 1", UINT64_MAX - 1, true},
      {"2^63", kHalf, false},
      {"one second", 1000000000u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waitable::Timer t;
    // SetDelay() reads the clock itself at a moment the test cannot know. Readings before and
    // after it bracket that moment, so the expiry is checked as a range and not as one value.
    uint64_t before = QELTimeNow();
    t.SetDelay(c.delay);
    uint64_t after = QELTimeNow();
    if (c.saturates) {
      EXPECT_EQ(UINT64_MAX, t.GetExpiry());
    } else {
      EXPECT_GE(t.GetExpiry(), before + c.delay);
      EXPECT_LE(t.GetExpiry(), after + c.delay);
    }
  }
}

TEST(Dispatch, NeverDueTimerAloneEndsTheLoopAtOnce) {
  // A timer set to "never" is nothing to wait for: the loop ends as an empty
  // one does, instead of spinning on a negative delay.
  waitable::Timer never;
  never.SetDelay(UINT64_MAX);
  bool fired = false;
  dispatch::QExecutorDispatcher d;
  d.SetInit([&] { Dispatch(never, [&] { fired = true; }); });
  alarm(10);  // a spinning loop ends the binary instead of hanging it
  uint64_t start = QELTimeNow();
  d.Dispatch();
  // Cancels the pending alarm, whose signal would otherwise end the binary in the middle of a
  // later test.
  alarm(0);
  EXPECT_LT(QELTimeNow() - start, 1000000000u);
  EXPECT_FALSE(fired);
  d.RemoveAll();
}

TEST(Dispatch, LevelTriggeredDescriptorsInRegistrationOrder) {
  Pipe p1, p2;
  std::string trace;
  QELPosixFdWait w1, w2;
  QELFdWaitInit(&w1, QEL_WAIT_READ, p1.r);
  QELFdWaitInit(&w2, QEL_WAIT_READ, p2.r);
  int reads1 = 0;
  // One byte per call; a descriptor that is still readable is reported again
  // on the next pass.
  auto stopWhenDone = [&] {
    // Three bytes are all there will be: one x in each pipe and the single y. Both registrations
    // are lasting ones, so without this removal the loop would go on waiting for pipes that nobody
    // writes to. One of the two removals is made from inside its own action.
    if (trace.size() == 3) {
      Undispatch(&w1.wait);
      Undispatch(&w2.wait);
    }
  };
  kit::RunInLoop([&] {
    ASSERT_EQ(1, write(p2.w, "x", 1));
    ASSERT_EQ(1, write(p1.w, "x", 1));
    Dispatch(&w2.wait, [&] {
      char c;
      if (read(p2.r, &c, 1) == 1) trace += "2";
      stopWhenDone();
    });
    Dispatch(&w1.wait, [&] {
      char c;
      if (read(p1.r, &c, 1) == 1) {
        trace += "1";
        if (++reads1 == 1) {
          EXPECT_EQ(1, write(p1.w, "y", 1));
        }
      }
      stopWhenDone();
    });
  });
  // The first pass gives "21", since w2 was registered before w1; events and posts, by contrast,
  // run newest first. The first read of p1 writes y into it, so p1 is readable again and the
  // second pass adds the last 1.
  EXPECT_EQ("211", trace);
}

TEST(Dispatch, SafeEventFromAnotherThread) {
  waitable::SafeEvent ev;
  bool woke = false;
  std::thread t;
  kit::RunInLoop([&] {
    dispatch::DispatcherBase::EntryPtr e = Dispatch(
        ev,
        [&] {
          woke = true;
          ev.Unset();
        },
        true);
    (void)e;
    // The 50 ms sleep gives the loop time to start waiting, so that Set() has to wake it from
    // another thread. The thread object lives outside the loop's lambda so that it can be joined
    // after the loop has ended.
    t = std::thread([&] {
      usleep(50000);
      ev.Set();
    });
  });
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Dispatch, DescriptorBeyondFdSetThrowsAndLoopGoesOn) {
  Pipe p;
  int big = kit::DescriptorBeyondFdSet(p.r);
  if (big < 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  QELPosixFdWait w;
  QELFdWaitInit(&w, QEL_WAIT_READ, big);
  QELRC code = 0;
  bool after = false;
  kit::RunInLoop([&] {
    try {
      // The refusal comes from the registration itself, as an exception with a negative code.
      // Catching it here keeps it inside the lambda, and the post that follows shows that the loop
      // still works.
      Dispatch(&w.wait, [] {});
    } catch (const exception::RCException& e) {
      code = e.GetCode();
    }
    Dispatch(
        waitable::READY, [&] { after = true; }, true);
  });
  EXPECT_LT(code, 0);
  EXPECT_TRUE(after);
  close(big);
}

TEST(Dispatch, DestroyedWithQueuedCallsFreesEverything) {
  // Under LeakSanitizer: calls still queued when an exception ends the loop
  // are dropped with the dispatcher, and their entries freed.
  waitable::FastEvent a, b;
  {
    dispatch::QExecutorDispatcher d;
    d.SetInit([&] {
      a.Set();
      b.Set();
      // The throwing action is registered last and so runs first, which leaves this call queued
      // when the exception ends the loop. The second block orders its two posts the same way. The
      // events live outside the block and so outlast the dispatcher.
      Dispatch(b, [] {});
      Dispatch(a, [] { throw 1; });
    });
    EXPECT_THROW(d.Dispatch(), int);
  }
  // The same for posts behind one that throws.
  bool ran = false;
  {
    dispatch::QExecutorDispatcher d;
    d.SetInit([&] {
      Dispatch(
          waitable::READY, [&] { ran = true; }, true);
      Dispatch(
          waitable::READY, [] { throw 1; }, true);
    });
    EXPECT_THROW(d.Dispatch(), int);
  }
  EXPECT_FALSE(ran);
}

TEST(Dispatch, ActionMayDestroyItsOwnWaitable) {
  // Components destroy an acceptor or a connection from inside its own
  // once-action; removing the registration afterwards must not read it.
  Pipe p;
  ASSERT_EQ(1, write(p.w, "x", 1));
  auto* ev = new waitable::FastEvent;
  auto* fdWait = new QELPosixFdWait;
  QELFdWaitInit(fdWait, QEL_WAIT_READ, p.r);
  int ran = 0;
  kit::RunInLoop([&] {
    ev->Set();
    Dispatch(
        *ev,
        [&] {
          ++ran;
          delete ev;
        },
        true);
    Dispatch(
        &fdWait->wait,
        [&] {
          ++ran;
          delete fdWait;
        },
        true);
  });
  EXPECT_EQ(2, ran);
}

TEST(DispatchDeathTest, NeedsARunningLoop) {
  // The statement runs in a child process that has to die, and its error output is matched against
  // a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(Dispatch(
                   waitable::READY, [] {}, true),
               "Dispatcher::Get\\(\\)");
}

TEST(WaitFor, TestsAndWaits) {
  waitable::FastEvent ev;
  EXPECT_FALSE(waitable::WaitFor(ev, false));
  ev.Set();
  // The second argument chooses between a look at the current state (false) and waiting for it
  // (true). Two successful calls in a row show that neither the look nor the wait resets the
  // event.
  EXPECT_TRUE(waitable::WaitFor(ev, false));
  EXPECT_TRUE(waitable::WaitFor(ev, true));
  waitable::Timer t;
  t.SetDelay(30 * 1000000ull);
  uint64_t start = QELTimeNow();
  EXPECT_TRUE(waitable::WaitFor(t, true));
  EXPECT_GE(QELTimeNow() - start, 29 * 1000000ull);
}

}  // namespace
