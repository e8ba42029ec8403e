/*
 * Runs a test body as the start hook of a dispatcher and lets that body drive the loop one timed
 * pass at a time. Pass, RunUntil, RunFor and Settle all go through BoundedPass, which asserts that
 * a dispatcher is there, so they belong inside RunInLoop.
 */
#include "tests/kit/loop.h"

#include <gtest/gtest.h>

#include "framework/dispatch/dispatch.h"
#include "framework/waitable/waitable.h"
#include "runtime/qel.h"

namespace kit {

void RunInLoop(const std::function<void()>& body) {
  dispatch::QExecutorDispatcher d;
  d.SetInit(body);
  d.Dispatch();
  EXPECT_EQ(0u, d.GetRegistrationCount()) << "registrations left behind when the loop ended";
}

bool LoopRunning() { return dispatch::DispatcherBase::Get() != nullptr; }

namespace {

// One pass bounded by a timer; true when something other than the timer ran
// (approximately: the pass ended before the timer was due).
bool BoundedPass(unsigned maxWaitMs) {
  dispatch::DispatcherBase* d = dispatch::DispatcherBase::Get();
  QEL_ASSERT_MSG(d, "Dispatcher::Get()");
  waitable::Timer timer;
  // Widened before multiplying: 5000 ms is 5,000,000,000 ns, which is past 32 bits.
  timer.SetDelay(uint64_t(maxWaitMs) * 1000000ull);
  bool fired = false;
  dispatch::DispatcherBase::EntryPtr e = dispatch::Dispatch(
      timer, [&fired] { fired = true; }, true);
  d->DispatchOnce();
  // The registration uses the local timer and its callback the local fired, so it has to go before
  // they do.
  if (!fired) dispatch::Undispatch(e);
  return !fired;
}

}  // namespace

void Pass(unsigned maxWaitMs) { BoundedPass(maxWaitMs); }

bool RunUntil(const std::function<bool()>& pred, unsigned timeoutMs) {
  const uint64_t deadline = QELTimeNow() + uint64_t(timeoutMs) * 1000000ull;
  while (!pred()) {
    // pred gets a last look at the deadline; with a timeout of 0 no pass runs.
    if (QELTimeNow() >= deadline) return pred();
    BoundedPass(1);
  }
  return true;
}

void RunFor(unsigned ms) {
  const uint64_t deadline = QELTimeNow() + uint64_t(ms) * 1000000ull;
  while (QELTimeNow() < deadline) BoundedPass(1);
}

void Settle(unsigned passes) {
  for (unsigned i = 0; i < passes; ++i) BoundedPass(0);
}

TestClock::~TestClock() { QELTimeResetForTesting(); }
void TestClock::Advance(uint64_t ns) { QELTimeAdvanceForTesting(ns); }
void TestClock::AdvanceTo(uint64_t t) {
  const uint64_t now = QELTimeNow();
  // Both are unsigned, so a t already past would wrap to a huge step.
  if (t > now) Advance(t - now);
}

}  // namespace kit
