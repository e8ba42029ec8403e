/*
 * Puts logging and run-file cleanup in front of Xlib's own error handling. Installation saves the
 * previous handlers, and each handler here calls its saved one last.
 */
#include "server/entry/xhandlers.h"

#include "framework/logging/processlogfile.h"
#include "server/entry/runfiles.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace {

XErrorHandler defaultErrorHandler = nullptr;
XIOErrorHandler defaultIOErrorHandler = nullptr;

}  // namespace

int ErrorHandler(Display* display, XErrorEvent* event) {
  logging::ProcessLogFile::Fatal("zelutils.server.xdamage.ErrorHandler", "Request %u.%u %lu failed with error code: %u",
                                 unsigned(event->request_code), unsigned(event->minor_code), event->serial,
                                 unsigned(event->error_code));
  // Comes after the Fatal line, because this step removes a log file that is still empty.
  CloseRunFiles();
  return defaultErrorHandler ? defaultErrorHandler(display, event) : 0;
}

int IOErrorHandler(Display* display) {
  logging::ProcessLogFile::Fatal("zelutils.server.xdamage.IOErrorHandler", "Connection to X Server exited");
  CloseRunFiles();
  return defaultIOErrorHandler ? defaultIOErrorHandler(display) : 0;
}

// Call once: a second call would save these handlers as their own predecessors, and the hand-over
// would recurse without end.
void InstallXErrorHandlers() {
  defaultIOErrorHandler = XSetIOErrorHandler(IOErrorHandler);
  defaultErrorHandler = XSetErrorHandler(ErrorHandler);
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
