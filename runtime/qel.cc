/*
 * Backs the runtime's memory, clock and assertion calls with the C library. The memory functions
 * keep no state of their own; the clock adds one process-wide offset, which tests move, to the
 * system time.
 */
#include "runtime/qel.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void* QELMemAlloc(size_t size) { return malloc(size); }
void* QELMemAllocZero(size_t size) { return calloc(size, 1); }
void* QELMemRealloc(void* block, size_t size) { return realloc(block, size); }
void QELMemFree(void* block) { free(block); }
// A zero count skips the library call, so null pointers may be passed along with n == 0.
void* QELMemCopy(void* dst, const void* src, size_t n) { return n ? memcpy(dst, src, n) : dst; }
void* QELMemCopyOver(void* dst, const void* src, size_t n) { return n ? memmove(dst, src, n) : dst; }
void* QELMemSet(void* dst, int value, size_t n) { return memset(dst, value & 0xff, n); }
void* QELMemZero(void* dst, size_t n) { return memset(dst, 0, n); }
int QELMemCmp(const void* a, const void* b, size_t n) { return n ? memcmp(a, b, n) : 0; }

namespace {
uint64_t g_timeOffset = 0;
}

uint64_t QELTimeNow() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Example: 2 s and 5 us give 2000005000 ns before the offset is added.
  return uint64_t(tv.tv_sec) * 1000000000ull + uint64_t(tv.tv_usec) * 1000ull + g_timeOffset;
}

void QELTimeAdvanceForTesting(uint64_t ns) { g_timeOffset += ns; }
void QELTimeResetForTesting() { g_timeOffset = 0; }

void QELAssertFail(const char* text, const char* file, int line, const char* function) {
  fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, text);
  fflush(stderr);
  abort();
}
