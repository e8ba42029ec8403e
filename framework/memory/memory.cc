/*
 * Turns a null result from the runtime's allocator into an exception.
 */
#include "framework/memory/memory.h"

#include "framework/exception/exception.h"

namespace memory {

void* Alloc(size_t size) {
  // A request for zero bytes becomes one, so null can only mean failure.
  void* p = QELMemAlloc(size ? size : 1);
  if (!p) throw OutOfMemoryException();
  return p;
}

void Free(void* block) { QELMemFree(block); }

}  // namespace memory
