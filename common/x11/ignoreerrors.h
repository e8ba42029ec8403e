// For the X back ends, around requests that another client can make fail (a
// window it destroys between our look-up and our use): errors of the
// requests made while the guard lives are dropped, every other error still
// reaches the handler that was installed before. The guard's end waits for
// the server's answer, so the errors arrive while it is in place (a guard
// around round trips only, whose errors are in when they return, can skip
// that wait). Only X code includes this.
#pragma once

#include <X11/Xlib.h>

namespace common {
namespace x11 {

class IgnoreErrors {
 public:
  // report, when given, hears each dropped error (for a log line).
  explicit IgnoreErrors(Display* dpy, XErrorHandler report = nullptr, bool sync = true)
      : m_pDisplay(dpy), m_sync(sync) {
    const XErrorHandler previous = XSetErrorHandler(Filter);
    // A guard inside another keeps the outer one's start and handler.
    m_outermost = previous != Filter;
    if (m_outermost) {
      ms_previous = previous;
      ms_first = NextRequest(dpy);
      ms_report = report;
    }
  }
  ~IgnoreErrors() {
    if (m_sync) XSync(m_pDisplay, False);
    if (m_outermost) XSetErrorHandler(ms_previous);
  }

 private:
  IgnoreErrors(const IgnoreErrors&) = delete;
  IgnoreErrors& operator=(const IgnoreErrors&) = delete;

  static int Filter(Display* dpy, XErrorEvent* error) {
    if (long(error->serial - ms_first) >= 0) {
      if (ms_report) ms_report(dpy, error);
      return 0;
    }
    return ms_previous ? ms_previous(dpy, error) : 0;
  }

  Display* m_pDisplay;
  bool m_sync;
  bool m_outermost = false;
  static inline unsigned long ms_first = 0;
  static inline XErrorHandler ms_previous = nullptr;
  static inline XErrorHandler ms_report = nullptr;
};

}  // namespace x11
}  // namespace common
