// Wait objects and the wait set: the runtime's readiness multiplexer.
// All records are caller-allocated; nothing here allocates.
#pragma once

#include <sys/select.h>

#include "runtime/qel.h"

enum : uint32_t {
  QEL_WAIT_READ = 0,
  QEL_WAIT_WRITE = 1,
  QEL_WAIT_EXCEPT = 2,
  QEL_WAIT_TIMER = 3,
  QEL_WAIT_FAST_EVENT = 4,
  QEL_WAIT_SAFE_EVENT = 5,
};

// Every waitable runtime record begins with its wait type.
struct _QELPosixWait {
  uint32_t type;
};

// One side of a descriptor (types 0, 1, 2).
struct QELPosixFdWait {
  _QELPosixWait wait;
  int fd;
};

struct QELTimer {
  _QELPosixWait wait;
  uint64_t expiry;
};

struct QELEvent {
  _QELPosixWait wait;
  uint8_t flag;  // fast event
  int readFd;    // safe event: the pipe
  int writeFd;
};

struct QELPosixWaitPool;

struct QELWaitSetEntry {
  QELWaitSetEntry* prev;
  QELWaitSetEntry* next;
  QELPosixWaitPool* pool;
  _QELPosixWait* wait;
  QELBool suspendOnReady;
  QELBool suspended;
  // Descriptor pools keep the descriptor here, so that removing an entry never
  // reads its wait object (an action may destroy that object before its
  // registration is removed).
  int fd;
};

struct QELPosixWaitPoolOps {
  QELRC (*Empty)(QELPosixWaitPool*);
  QELRC (*Add)(QELPosixWaitPool*, _QELPosixWait*, QELWaitSetEntry*);
  QELRC (*Remove)(QELPosixWaitPool*, QELWaitSetEntry*);
  QELRC (*FindEntries)(QELPosixWaitPool*, _QELPosixWait*, QELWaitSetEntry**, size_t*);
  void (*SetSuspendOnReady)(QELWaitSetEntry*, QELBool);
  QELBool (*GetSuspendOnReady)(QELWaitSetEntry*);
  void (*EntrySuspend)(QELWaitSetEntry*, QELBool);
};

struct QELPosixWaitPool {
  const QELPosixWaitPoolOps* ops;
  QELWaitSetEntry head;  // sentinel of the circular list
};

enum { QEL_FD_LIMIT = FD_SETSIZE };

struct QELPosixFdPool {
  QELPosixWaitPool base;
  fd_set set;
  int highFd;
  // Active (not suspended) entries per descriptor, so that two entries on one
  // descriptor do not clear each other's bit.
  uint16_t active[QEL_FD_LIMIT];
};

struct QELPosixTimerPool {
  QELPosixWaitPool base;
};

struct QELPosixEventPool {
  QELPosixWaitPool base;
};

struct QELWaitSet {
  uint64_t count;
  QELPosixFdPool read;
  QELPosixFdPool write;
  QELPosixFdPool except;
  QELPosixTimerPool timer;
  QELPosixEventPool event;
};

// Timers and events.
QELRC QELTimerInit(QELTimer* timer);
QELRC QELTimerSetExpiry(QELTimer* timer, uint64_t ns);
uint64_t QELTimerGetExpiry(const QELTimer* timer);
_QELPosixWait* QELTimerAsWaitObject(QELTimer* timer);
QELRC QELTimerTerminate(QELTimer* timer);

QELRC QELFastEventInit(QELEvent* event);
QELRC QELSafeEventInit(QELEvent* event);
QELRC QELEventSet(QELEvent* event);
QELRC QELEventUnset(QELEvent* event);
_QELPosixWait* QELEventAsWaitObject(QELEvent* event);
QELRC QELEventTerminate(QELEvent* event);

// Descriptor wait objects.
void QELFdWaitInit(QELPosixFdWait* w, uint32_t type, int fd);

// Wait set.
QELRC QELWaitSetInit(QELWaitSet* set);
QELRC QELWaitSetTerminate(QELWaitSet* set);
uint64_t QELWaitSetGetSize(const QELWaitSet* set);
QELRC QELWaitSetAdd(QELWaitSet* set, _QELPosixWait* waitObject, QELWaitSetEntry* entry);
QELRC QELWaitSetRemove(QELWaitSet* set, QELWaitSetEntry* entry);
QELRC QELWaitSetFindEntries(QELWaitSet* set, _QELPosixWait* waitObject, QELWaitSetEntry** out, size_t* count);
QELRC QELWaitSetGetEntries(QELWaitSet* set, QELWaitSetEntry** out, size_t* count);
QELRC QELWaitSetEmpty(QELWaitSet* set);
QELRC QELWaitSetWait(QELWaitSet* set, QELWaitSetEntry** out, size_t* count, QELBool block);
// The first half of a wait without the descriptor poll: due timers, then set
// events, reported as QELWaitSetWait reports them; never waits. For a caller
// with work in hand that looks at the descriptors on its next wait.
QELRC QELWaitSetCollectTimersAndEvents(QELWaitSet* set, QELWaitSetEntry** out, size_t* count);
void QELWaitSetEntrySetSuspendOnReady(QELWaitSetEntry* entry, QELBool value);
QELBool QELWaitSetEntryGetSuspendOnReady(QELWaitSetEntry* entry);
void QELWaitSetEntrySuspend(QELWaitSetEntry* entry);
void QELWaitSetEntryResume(QELWaitSetEntry* entry);
_QELPosixWait* QELWaitSetEntryGetWaitObject(QELWaitSetEntry* entry);

// Pool internals, exposed for the wait set's own tests.
QELRC QELPosixFdPoolInit(QELPosixFdPool* pool);
void QELPosixFdPoolGetFdSet(const QELPosixFdPool* pool, fd_set* out);
int QELPosixFdPoolGetHighFd(const QELPosixFdPool* pool);
QELBool QELPosixTimerPoolGetNextExpiry(const QELPosixTimerPool* pool, uint64_t* expiry);
QELBool QELPosixEventPoolAllEntriesSuspended(const QELPosixEventPool* pool);
