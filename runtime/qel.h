// Basic types, result codes and memory functions of the runtime layer.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t QELRC;
typedef bool QELBool;

// General result codes shared by every family.
enum : QELRC {
  QELRC_OK = 0,
  QELRC_WAITSET_INIT = 1,             // remark: a wait set was initialised
  QELRC_MORE = 2,                     // remark: more entries than the array could hold
  QELRC_FILE_MODE_DIFFERS = 0x20001,  // remark: permission bits differ from the mode asked for
  QELRC_FAILURE = -1,
  QELRC_NAME_NOT_RESOLVED = -2,
  QELRC_OUT_OF_MEMORY = -3,
  QELRC_OUT_OF_RANGE = -4,
  QELRC_ADDRESS_IN_USE = -5,
  QELRC_ADDRESS_NOT_AVAILABLE = -6,
  QELRC_INVALID_ARGUMENT = -7,
  QELRC_NO_X_DISPLAY = -9,
};

inline bool QELSucceeded(QELRC rc) { return rc >= 0; }
inline bool QELFailed(QELRC rc) { return rc < 0; }

void* QELMemAlloc(size_t size);
void* QELMemAllocZero(size_t size);
void* QELMemRealloc(void* block, size_t size);
void QELMemFree(void* block);
void* QELMemCopy(void* dst, const void* src, size_t n);
void* QELMemCopyOver(void* dst, const void* src, size_t n);
void* QELMemSet(void* dst, int value, size_t n);
void* QELMemZero(void* dst, size_t n);
int QELMemCmp(const void* a, const void* b, size_t n);

// Wall-clock nanoseconds since the epoch, microsecond resolution.
uint64_t QELTimeNow();
// Tests move the clock that timers, time-outs and stamps read: every later
// QELTimeNow() is offset by this many nanoseconds more (the clock keeps
// running). Never called by the programs.
void QELTimeAdvanceForTesting(uint64_t ns);
void QELTimeResetForTesting();

// Fatal assertion of an internal invariant; the text names the member or
// argument. Active in every build type.
[[noreturn]] void QELAssertFail(const char* text, const char* file, int line, const char* function);
#define QEL_ASSERT_MSG(cond, text) ((cond) ? (void)0 : QELAssertFail(text, __FILE__, __LINE__, __func__))
#define QEL_ASSERT(cond) QEL_ASSERT_MSG(cond, #cond)
