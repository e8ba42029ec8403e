// Private to the capture and the resizer: the shared X error guard around
// their requests that the X server or another client can make fail (a read
// of a window that was just resized, a mode still in use), with each error
// it drops logged at Debug and remembered, so a step can tell it failed.
#pragma once

#include <X11/Xlib.h>

#include "common/x11/ignoreerrors.h"

namespace zel {
namespace x11 {
namespace damage {

class ErrorTrap : public common::x11::IgnoreErrors {
 public:
  // sync: on leaving, wait for the replies to everything sent meanwhile, so
  // their errors land here. A trap around round trips only needs none.
  explicit ErrorTrap(::Display* display, bool sync = true) : IgnoreErrors(display, ignoreErrors, sync) {
    ms_failed = false;
  }

  // Whether a trapped request failed among the replies already in.
  bool Failed() const { return ms_failed; }
  // The same after waiting for the replies so far.
  bool SyncFailed(::Display* display) {
    XSync(display, False);
    return ms_failed;
  }

 private:
  static int ignoreErrors(::Display* display, XErrorEvent* error);
  static inline bool ms_failed = false;
};

}  // namespace damage
}  // namespace x11
}  // namespace zel
