// The display engine's own failures.
#pragma once

#include "framework/exception/exception.h"

namespace zel {

// Raised where an acknowledgement names an action id that the stage never
// issued: a broken stage below, never a viewer's input alone.
class Exception : public exception::Exception {};

}  // namespace zel
