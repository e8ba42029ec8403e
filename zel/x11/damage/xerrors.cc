#include "zel/x11/damage/xerrors.h"

#include "framework/logging/processlogfile.h"
#include "zel/x11/damage/policy.h"

namespace zel {
namespace x11 {
namespace damage {

ErrorTrap::ErrorTrap(::Display* display, bool sync) : m_pDisplay(display), m_sync(sync) {
  const XErrorHandler previous = XSetErrorHandler(ignoreErrors);
  m_outermost = previous != ignoreErrors;
  if (m_outermost) {
    ms_previous = previous;
    ms_first = NextRequest(display);
    ms_failed = false;
  }
}

ErrorTrap::~ErrorTrap() {
  if (m_sync) XSync(m_pDisplay, False);
  if (m_outermost) XSetErrorHandler(ms_previous);
}

bool ErrorTrap::SyncFailed() {
  XSync(m_pDisplay, False);
  return ms_failed;
}

int ErrorTrap::ignoreErrors(::Display* display, XErrorEvent* error) {
  if (long(error->serial - ms_first) < 0) return ms_previous ? ms_previous(display, error) : 0;
  logging::ProcessLogFile::Debug(LOG_CATEGORY, "X major %d, minor %d, error %d", int(error->request_code),
                                 int(error->minor_code), int(error->error_code));
  ms_failed = true;
  return 0;
}

}  // namespace damage
}  // namespace x11
}  // namespace zel
