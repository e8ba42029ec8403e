// Allocation through the runtime, and the exception every failed allocation
// raises.
#pragma once

#include <cstddef>

#include "framework/exception/exception.h"
#include "runtime/qel.h"

namespace memory {

class OutOfMemoryException : public exception::RCException {
 public:
  OutOfMemoryException() : RCException(QELRC_OUT_OF_MEMORY) {}
};

// Allocates with the runtime; raises memory::OutOfMemoryException on failure.
void* Alloc(size_t size);
void Free(void* block);

}  // namespace memory
