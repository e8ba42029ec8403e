// The body of the display server's main: configuration, run files, X error
// handlers, the event loop with the start function, the one closing line.
#pragma once

#include <functional>

#include "server/entry/config.h"

namespace zelutils {
namespace server {
namespace xdamage {

typedef std::function<void(Config&)> StartFunction;

// Always returns 0: launchers rely on it.
int Run(int argc, char** argv, const StartFunction& start);

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
