// Runs the event loop for a test: set-up inside the loop, then dispatching
// until a condition holds or the time is up, then tear-down inside the loop
// (registrations are removed while the loop still runs).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "framework/dispatch/dispatch.h"

namespace kit {

inline bool RunLoop(const std::function<void()>& setup, const std::function<bool()>& done,
                    const std::function<void()>& teardown, int timeoutMs) {
  dispatch::QExecutorDispatcher d;
  waitable::Timer tick;
  dispatch::DispatcherBase::EntryPtr entry = nullptr;
  bool finished = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::function<void()> onTick = [&] {
    dispatch::Undispatch(entry);
    entry = nullptr;
    finished = done();
    if (finished || std::chrono::steady_clock::now() > deadline) {
      teardown();
      d.Exit();
      return;
    }
    tick.SetDelay(2000000);
    entry = dispatch::Dispatch(tick, onTick);
  };
  d.SetInit([&] {
    setup();
    tick.SetDelay(2000000);
    entry = dispatch::Dispatch(tick, onTick);
  });
  d.Dispatch();
  return finished;
}

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace kit
