#pragma once

#include <cstddef>

namespace memory {

// Allocates with the runtime; raises memory::OutOfMemoryException on failure.
void* Alloc(size_t size);
void Free(void* block);

}  // namespace memory
