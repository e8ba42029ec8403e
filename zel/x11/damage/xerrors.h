// Private to the capture and the resizer: X errors of their own requests
// that the X server or another client can make fail (a read of a window that
// was just resized, a mode still in use) are logged at Debug and dropped
// while a trap is in place. Errors of requests sent before the trap still
// reach the handler that was installed, and a trap inside another keeps the
// outer one's state.
#pragma once

#include <X11/Xlib.h>

namespace zel {
namespace x11 {
namespace damage {

class ErrorTrap {
 public:
  // sync: on leaving, wait for the replies to everything sent meanwhile, so
  // their errors land here. A trap around round trips only needs none.
  explicit ErrorTrap(::Display* display, bool sync = true);
  ~ErrorTrap();

  // Waits for the replies so far; whether a trapped request failed.
  bool SyncFailed();
  // Whether a trapped request failed among the replies already in.
  bool Failed() const { return ms_failed; }

 private:
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  static int ignoreErrors(::Display* display, XErrorEvent* error);

  ::Display* m_pDisplay;
  bool m_sync;
  bool m_outermost;
  static inline unsigned long ms_first = 0;
  static inline bool ms_failed = false;
  static inline XErrorHandler ms_previous = nullptr;
};

// Holds the server grab from construction to destruction.
class ServerGrab {
 public:
  explicit ServerGrab(::Display* display) : m_pDisplay(display) { XGrabServer(display); }
  ~ServerGrab() { XUngrabServer(m_pDisplay); }

 private:
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  ::Display* m_pDisplay;
};

}  // namespace damage
}  // namespace x11
}  // namespace zel
