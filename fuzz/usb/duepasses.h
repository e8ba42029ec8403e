// Loop passes for the USB fuzzers that never wait: a timer already due keeps
// each from blocking on a stream or an operation's pipe with nothing to say.
#pragma once

#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"

namespace fuzzing {

inline void DuePasses(int n) {
  for (int i = 0; i < n; ++i) {
    waitable::Timer due;
    due.SetDelay(0);
    dispatch::Registration tick;
    tick.AddOnce(due, [] {});
    dispatch::DispatcherBase::Get()->DispatchOnce();
  }
}

}  // namespace fuzzing
