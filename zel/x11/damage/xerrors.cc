/*
 * Backs ErrorTrap: the handler logs each X error and raises the flag that Failed and SyncFailed
 * read.
 */
#include "zel/x11/damage/xerrors.h"

#include "framework/logging/processlogfile.h"
#include "zel/x11/damage/policy.h"

namespace zel {
namespace x11 {
namespace damage {

int ErrorTrap::ignoreErrors(::Display*, XErrorEvent* error) {
  logging::ProcessLogFile::Debug(LOG_CATEGORY, "X major %d, minor %d, error %d", int(error->request_code),
                                 int(error->minor_code), int(error->error_code));
  // Static, since Xlib passes the handler no object.
  ms_failed = true;
  return 0;
}

}  // namespace damage
}  // namespace x11
}  // namespace zel
