// Running the event loop from a test: the test body runs inside the loop (as
// its start hook) and drives passes itself, each bounded in time, so waits in
// tests never hang and never spin.
#pragma once

#include <cstdint>
#include <functional>

namespace kit {

// Runs body as the start hook of a fresh loop; returns when the loop ends.
// A registration still held when it ends fails the running test: whatever a
// test registers is removed before its loop goes.
void RunInLoop(const std::function<void()>& body);

// True while a loop runs on this thread.
bool LoopRunning();

// One pass of the running loop, waiting at most maxWaitMs for something to
// become ready.
void Pass(unsigned maxWaitMs = 1);

// Passes until pred() holds or timeoutMs has gone; returns pred().
bool RunUntil(const std::function<bool()>& pred, unsigned timeoutMs = 5000);

// Passes for about ms milliseconds (lets everything ready run to rest).
void RunFor(unsigned ms);

// A number of passes that do not wait: whatever is ready runs, passes times.
// A registration that runs in every one of them is a busy loop.
void Settle(unsigned passes = 20);

// Moves the clock every timer, time-out and stamp reads (QELTimeNow) forward
// for the test; the clock keeps running, and goes back when this goes.
class TestClock {
 public:
  TestClock() = default;
  ~TestClock();
  void Advance(uint64_t ns);
  void AdvanceMs(uint64_t ms) { Advance(ms * 1000000ull); }
  // Forward to the clock reading t (QELTimeNow), when that is still ahead.
  void AdvanceTo(uint64_t t);

 private:
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
};

}  // namespace kit
