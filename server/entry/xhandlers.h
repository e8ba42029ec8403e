// The process's X error and I/O-error handlers: each logs its Fatal line,
// closes the run files and hands over to the handler it replaced (the X
// library's default, which ends the process). Only X code includes this.
#pragma once

#include <X11/Xlib.h>

namespace zelutils {
namespace server {
namespace xdamage {

int ErrorHandler(Display* display, XErrorEvent* event);
int IOErrorHandler(Display* display);

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
