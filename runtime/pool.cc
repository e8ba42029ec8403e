/*
 * Waits for descriptors, timers and events together, on top of pselect. A wait set sorts its wait
 * objects by type into five pools, each a circular list of entries whose storage the caller
 * provides, with a table of operations for what differs between pools. A wait first collects due
 * timers and set events, then lets pselect poll or block on the descriptor pools, with the
 * earliest active timer as its timeout. The timer and event pools keep active entries ahead of
 * suspended ones, and their scans rely on that order. Nothing here takes a lock, so threads that
 * share a set must serialize their calls.
 */
#include "runtime/pool.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "runtime/file.h"

namespace {

// The head is a sentinel that points to itself when the list is empty, so inserting and unlinking
// need no null checks.
void ListInit(QELWaitSetEntry* head) {
  head->prev = head;
  head->next = head;
}

// Passing the head as pos appends to the list; passing head->next puts the node first, in an empty
// list too.
void ListInsertBefore(QELWaitSetEntry* node, QELWaitSetEntry* pos) {
  node->next = pos;
  node->prev = pos->prev;
  pos->prev->next = node;
  pos->prev = node;
}

// The node must be linked. Its own links are null afterwards, so a loop that unlinks has to fetch
// the next node beforehand.
void ListUnlink(QELWaitSetEntry* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = nullptr;
  node->next = nullptr;
}

bool ListEmpty(const QELWaitSetEntry* head) { return head->next == head; }

// The casts from the wait header back to its object rely on the header sitting at the start of
// QELEvent and QELPosixFdWait.
int FdOf(const _QELPosixWait* w) {
  if (w->type == QEL_WAIT_SAFE_EVENT) return reinterpret_cast<const QELEvent*>(w)->readFd;
  return reinterpret_cast<const QELPosixFdWait*>(w)->fd;
}

// Zeroing clears both suspended and suspendOnReady, so an added entry starts out active.
void FillEntry(QELPosixWaitPool* pool, _QELPosixWait* w, QELWaitSetEntry* e) {
  memset(e, 0, sizeof(*e));
  e->pool = pool;
  e->wait = w;
}

// Shared pool operations.

QELRC SharedRemove(QELPosixWaitPool*, QELWaitSetEntry* e) {
  ListUnlink(e);
  return QELRC_OK;
}

// Goes through the pool's own Remove so that a descriptor pool also gives up its counts and fd_set
// bits.
QELRC SharedEmpty(QELPosixWaitPool* pool) {
  while (!ListEmpty(&pool->head)) pool->ops->Remove(pool, pool->head.next);
  return QELRC_OK;
}

QELRC SharedFindEntries(QELPosixWaitPool* pool, _QELPosixWait* w, QELWaitSetEntry** out, size_t* count) {
  size_t room = *count, n = 0;
  for (QELWaitSetEntry* e = pool->head.next; e != &pool->head; e = e->next) {
    if (e->wait != w) continue;
    if (out) {
      // One object may have several entries. With three matches and room for two, the count is 2
      // and the result QELRC_MORE; with a null out the room is ignored and the count is 3.
      if (n == room) {
        *count = n;
        return QELRC_MORE;
      }
      out[n] = e;
    }
    ++n;
  }
  *count = n;
  return QELRC_OK;
}

void SharedSetSuspendOnReady(QELWaitSetEntry* e, QELBool v) { e->suspendOnReady = v; }
QELBool SharedGetSuspendOnReady(QELWaitSetEntry* e) { return e->suspendOnReady; }

// Descriptor pool.

QELPosixFdPool* AsFdPool(QELPosixWaitPool* p) { return reinterpret_cast<QELPosixFdPool*>(p); }

// active[fd] counts the unsuspended entries on a descriptor. With two entries on descriptor 7 the
// count is 2, and suspending one leaves the bit set for the other.
void FdArm(QELPosixFdPool* p, int fd) {
  if (p->active[fd]++ == 0) FD_SET(fd, &p->set);
}

void FdDisarm(QELPosixFdPool* p, int fd) {
  if (p->active[fd] > 0 && --p->active[fd] == 0) FD_CLR(fd, &p->set);
}

QELRC FdAdd(QELPosixWaitPool* pool, _QELPosixWait* w, QELWaitSetEntry* e) {
  QELPosixFdPool* p = AsFdPool(pool);
  int fd = FdOf(w);
  // Cleared before the range check, so a refused entry has a null pool and QELWaitSetRemove turns
  // it down.
  memset(e, 0, sizeof(*e));
  // An fd_set holds descriptors 0..FD_SETSIZE-1 only.
  if (fd < 0 || fd >= QEL_FD_LIMIT) return QELRC_OUT_OF_RANGE;
  FillEntry(pool, w, e);
  // Kept in the entry so that suspending and removing never read the wait object again.
  e->fd = fd;
  ListInsertBefore(e, &pool->head);
  FdArm(p, fd);
  if (fd > p->highFd) p->highFd = fd;
  return QELRC_OK;
}

QELRC FdRemove(QELPosixWaitPool* pool, QELWaitSetEntry* e) {
  QELPosixFdPool* p = AsFdPool(pool);
  int fd = e->fd;
  ListUnlink(e);
  // A suspended entry gave up its count when it was suspended; disarming again would take away
  // another entry's.
  if (!e->suspended) FdDisarm(p, fd);
  if (fd == p->highFd) {
    int high = -1;
    // The highest descriptor may have gone, so it is sought again among the remaining entries,
    // suspended ones included. Removing 9 from 4 and 9 gives 4; an emptied pool gives -1.
    for (QELWaitSetEntry* i = pool->head.next; i != &pool->head; i = i->next) {
      if (i->fd > high) high = i->fd;
    }
    p->highFd = high;
  }
  return QELRC_OK;
}

// Acts only on a change of state, so repeated calls cannot count an entry twice. The entry keeps
// its place in the list, as this pool has no order to maintain.
void FdEntrySuspend(QELWaitSetEntry* e, QELBool suspend) {
  QELPosixFdPool* p = AsFdPool(e->pool);
  int fd = e->fd;
  if (suspend && !e->suspended) {
    FdDisarm(p, fd);
    e->suspended = true;
  } else if (!suspend && e->suspended) {
    FdArm(p, fd);
    e->suspended = false;
  }
}

const QELPosixWaitPoolOps kFdOps = {
    SharedEmpty, FdAdd, FdRemove, SharedFindEntries, SharedSetSuspendOnReady, SharedGetSuspendOnReady, FdEntrySuspend};

// Timer pool: active entries by expiry, then suspended ones.

uint64_t ExpiryOf(const QELWaitSetEntry* e) { return reinterpret_cast<const QELTimer*>(e->wait)->expiry; }

// Walks past active entries that expire no later, so equal expiries stay in order of insertion.
// With active 10 and 20 followed by a suspended 5, a new 20 goes between the old 20 and the 5.
void TimerInsert(QELPosixWaitPool* pool, QELWaitSetEntry* e) {
  uint64_t exp = ExpiryOf(e);
  QELWaitSetEntry* pos = pool->head.next;
  while (pos != &pool->head && !pos->suspended && ExpiryOf(pos) <= exp) pos = pos->next;
  ListInsertBefore(e, pos);
}

QELRC TimerAdd(QELPosixWaitPool* pool, _QELPosixWait* w, QELWaitSetEntry* e) {
  FillEntry(pool, w, e);
  TimerInsert(pool, e);
  return QELRC_OK;
}

void TimerEntrySuspend(QELWaitSetEntry* e, QELBool suspend) {
  QELPosixWaitPool* pool = e->pool;
  if (suspend) {
    e->suspended = true;
    ListUnlink(e);
    ListInsertBefore(e, &pool->head);
  } else if (e->suspended) {
    e->suspended = false;
    ListUnlink(e);
    // Sorted in by the timer's present expiry, which may have changed during the suspension.
    TimerInsert(pool, e);
  }
}

const QELPosixWaitPoolOps kTimerOps = {
    SharedEmpty,      TimerAdd, SharedRemove, SharedFindEntries, SharedSetSuspendOnReady, SharedGetSuspendOnReady,
    TimerEntrySuspend};

// Event pool: newest active first, then suspended ones.

QELRC EventAdd(QELPosixWaitPool* pool, _QELPosixWait* w, QELWaitSetEntry* e) {
  FillEntry(pool, w, e);
  ListInsertBefore(e, pool->head.next);
  return QELRC_OK;
}

// Suspending moves the entry to the tail, behind the active ones; resuming puts it at the front,
// as if newly added.
void EventEntrySuspend(QELWaitSetEntry* e, QELBool suspend) {
  QELPosixWaitPool* pool = e->pool;
  if (suspend) {
    e->suspended = true;
    ListUnlink(e);
    ListInsertBefore(e, &pool->head);
  } else if (e->suspended) {
    e->suspended = false;
    ListUnlink(e);
    ListInsertBefore(e, pool->head.next);
  }
}

const QELPosixWaitPoolOps kEventOps = {
    SharedEmpty,      EventAdd, SharedRemove, SharedFindEntries, SharedSetSuspendOnReady, SharedGetSuspendOnReady,
    EventEntrySuspend};

void PoolInit(QELPosixWaitPool* pool, const QELPosixWaitPoolOps* ops) {
  pool->ops = ops;
  memset(&pool->head, 0, sizeof(pool->head));
  ListInit(&pool->head);
}

// A safe event goes to the read pool because it is waited for through the read end of its pipe. An
// unknown type gives null, which callers report as QELRC_INVALID_ARGUMENT.
QELPosixWaitPool* PoolFor(QELWaitSet* set, const _QELPosixWait* w) {
  switch (w->type) {
    case QEL_WAIT_READ:
    case QEL_WAIT_SAFE_EVENT:
      return &set->read.base;
    case QEL_WAIT_WRITE:
      return &set->write.base;
    case QEL_WAIT_EXCEPT:
      return &set->except.base;
    case QEL_WAIT_TIMER:
      return &set->timer.base;
    case QEL_WAIT_FAST_EVENT:
      return &set->event.base;
    default:
      return nullptr;
  }
}

// Stores e at out[*n]; returns false when the array is full.
bool Report(QELWaitSetEntry** out, size_t room, size_t* n, QELWaitSetEntry* e) {
  if (*n == room) return false;
  out[(*n)++] = e;
  return true;
}

QELRC TimerPoolReady(QELPosixTimerPool* tp, QELWaitSetEntry** out, size_t room, size_t* n) {
  QELPosixWaitPool* pool = &tp->base;
  uint64_t now = QELTimeNow();
  QELWaitSetEntry* e = pool->head.next;
  // The list is sorted, so the first timer not yet due ends the scan. With expiries 10, 20 and 30
  // and a time of 20, the first two are reported.
  while (e != &pool->head && !e->suspended && ExpiryOf(e) <= now) {
    // Fetched first, because suspending moves e to the tail.
    QELWaitSetEntry* next = e->next;
    // Tested before suspending, so a timer that does not fit stays active for the next call.
    // Filling the array exactly is no QELRC_MORE; that takes a further due timer.
    if (*n == room) return QELRC_MORE;
    if (e->suspendOnReady) TimerEntrySuspend(e, true);
    Report(out, room, n, e);
    e = next;
  }
  return QELRC_OK;
}

QELRC EventPoolReady(QELPosixEventPool* ep, QELWaitSetEntry** out, size_t room, size_t* n) {
  QELPosixWaitPool* pool = &ep->base;
  QELWaitSetEntry* e = pool->head.next;
  while (e != &pool->head && !e->suspended) {
    QELWaitSetEntry* next = e->next;
    // The flag is not cleared here: the event is reported on each collection until it is unset or
    // its entry suspended.
    if (reinterpret_cast<QELEvent*>(e->wait)->flag != 0) {
      if (*n == room) return QELRC_MORE;
      if (e->suspendOnReady) EventEntrySuspend(e, true);
      Report(out, room, n, e);
    }
    e = next;
  }
  return QELRC_OK;
}

QELRC FdPoolReady(QELPosixFdPool* p, const fd_set* ready, QELWaitSetEntry** out, size_t room, size_t* n) {
  QELPosixWaitPool* pool = &p->base;
  // Following e->next after a suspension works here because FdEntrySuspend does not relink. It
  // does change the pool's fd_set, but ready is the wait's separate copy, so a second entry on the
  // same descriptor is still reported.
  for (QELWaitSetEntry* e = pool->head.next; e != &pool->head; e = e->next) {
    if (e->suspended || !FD_ISSET(e->fd, ready)) continue;
    if (*n == room) return QELRC_MORE;
    if (e->suspendOnReady) FdEntrySuspend(e, true);
    Report(out, room, n, e);
  }
  return QELRC_OK;
}

}  // namespace

// Timers and events.

QELRC QELTimerInit(QELTimer* timer) {
  // The expiry starts at 0, which counts as due at once.
  memset(timer, 0, sizeof(*timer));
  timer->wait.type = QEL_WAIT_TIMER;
  return QELRC_OK;
}

// Changes the value only. A timer already in a set keeps its list position, so it has to be
// suspended and resumed, or removed and added again, to be sorted by the new expiry.
QELRC QELTimerSetExpiry(QELTimer* timer, uint64_t ns) {
  timer->expiry = ns;
  return QELRC_OK;
}

uint64_t QELTimerGetExpiry(const QELTimer* timer) { return timer->expiry; }
_QELPosixWait* QELTimerAsWaitObject(QELTimer* timer) { return &timer->wait; }
QELRC QELTimerTerminate(QELTimer*) { return QELRC_OK; }

QELRC QELFastEventInit(QELEvent* event) {
  memset(event, 0, sizeof(*event));
  event->wait.type = QEL_WAIT_FAST_EVENT;
  event->readFd = -1;
  event->writeFd = -1;
  return QELRC_OK;
}

QELRC QELSafeEventInit(QELEvent* event) {
  memset(event, 0, sizeof(*event));
  event->wait.type = QEL_WAIT_SAFE_EVENT;
  // Set before the pipe is made, so that terminating after a failure closes nothing.
  event->readFd = -1;
  event->writeFd = -1;
  int fds[2];
  // The write end is non-blocking too: setting must never stall the thread,
  // and a full pipe already means "set". One call: an operation makes one pipe each.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return QELRC_FAILURE;
  event->readFd = fds[0];
  event->writeFd = fds[1];
  return QELRC_OK;
}

QELRC QELEventSet(QELEvent* event) {
  if (event->wait.type == QEL_WAIT_FAST_EVENT) {
    // Setting the flag wakes nobody by itself; it is seen the next time a wait collects.
    event->flag = 1;
    return QELRC_OK;
  }
  // A setter may be a signal handler: the errno it interrupted stays.
  int savedErrno = errno;
  const char byte = 0;
  // A pipe whose read end is gone gives EPIPE, never the signal.
  int64_t r = QELPosixWriteNoSigPipe(event->writeFd, &byte, 1);
  errno = savedErrno;
  if (r == 1 || r == -EAGAIN || r == -EWOULDBLOCK) return QELRC_OK;
  return QELRC_FAILURE;
}

QELRC QELEventUnset(QELEvent* event) {
  if (event->wait.type == QEL_WAIT_FAST_EVENT) {
    event->flag = 0;
    return QELRC_OK;
  }
  char buf[32];
  for (;;) {
    ssize_t r = read(event->readFd, buf, sizeof(buf));
    // A full buffer may mean more bytes are left. After 40 sets the reads give 32 and 8, and the
    // short one ends the drain; exactly 32 takes another read, which finds the pipe empty with
    // EAGAIN.
    if (r == (ssize_t)sizeof(buf)) continue;
    if (r >= 0) return QELRC_OK;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return QELRC_OK;
    return QELRC_FAILURE;
  }
}

_QELPosixWait* QELEventAsWaitObject(QELEvent* event) { return &event->wait; }

QELRC QELEventTerminate(QELEvent* event) {
  if (event->wait.type == QEL_WAIT_SAFE_EVENT) {
    if (event->readFd >= 0) close(event->readFd);
    if (event->writeFd >= 0) close(event->writeFd);
    event->readFd = event->writeFd = -1;
  }
  return QELRC_OK;
}

// Nothing is checked here: the type and the descriptor's range are tested when the object is added
// to a set.
void QELFdWaitInit(QELPosixFdWait* w, uint32_t type, int fd) {
  w->wait.type = type;
  w->fd = fd;
}

// Wait set.

QELRC QELPosixFdPoolInit(QELPosixFdPool* pool) {
  PoolInit(&pool->base, &kFdOps);
  FD_ZERO(&pool->set);
  // With no descriptors in any pool, pselect then gets a count of 0 and can still serve as a timed
  // sleep.
  pool->highFd = -1;
  memset(pool->active, 0, sizeof(pool->active));
  return QELRC_OK;
}

void QELPosixFdPoolGetFdSet(const QELPosixFdPool* pool, fd_set* out) { memcpy(out, &pool->set, sizeof(fd_set)); }
int QELPosixFdPoolGetHighFd(const QELPosixFdPool* pool) { return pool->highFd; }

// Active timers come first and in order, so the first entry alone decides: it is the earliest, or
// it is suspended and no timer is active.
QELBool QELPosixTimerPoolGetNextExpiry(const QELPosixTimerPool* pool, uint64_t* expiry) {
  const QELWaitSetEntry* first = pool->base.head.next;
  if (first == &pool->base.head || first->suspended) return false;
  *expiry = ExpiryOf(first);
  return true;
}

QELBool QELPosixEventPoolAllEntriesSuspended(const QELPosixEventPool* pool) {
  const QELWaitSetEntry* first = pool->base.head.next;
  return first == &pool->base.head || first->suspended;
}

// The list heads point to themselves and entries point to their pool, so an initialized set must
// not be copied or moved.
QELRC QELWaitSetInit(QELWaitSet* set) {
  memset(set, 0, sizeof(*set));
  QELPosixFdPoolInit(&set->read);
  QELPosixFdPoolInit(&set->write);
  QELPosixFdPoolInit(&set->except);
  PoolInit(&set->timer.base, &kTimerOps);
  PoolInit(&set->event.base, &kEventOps);
  return QELRC_WAITSET_INIT;
}

// Only unlinks the entries. The size, fd_sets and descriptor counts stay as they are, so the set
// needs QELWaitSetInit before further use.
QELRC QELWaitSetTerminate(QELWaitSet* set) {
  QELPosixWaitPool* pools[] = {&set->event.base, &set->timer.base, &set->except.base, &set->write.base,
                               &set->read.base};
  for (QELPosixWaitPool* p : pools) {
    while (!ListEmpty(&p->head)) ListUnlink(p->head.next);
  }
  return QELRC_OK;
}

uint64_t QELWaitSetGetSize(const QELWaitSet* set) { return set->count; }

// The entry is linked into the pool, not copied, so it must stay in place until it is removed.
// Only a successful add counts towards the size.
QELRC QELWaitSetAdd(QELWaitSet* set, _QELPosixWait* w, QELWaitSetEntry* entry) {
  QELPosixWaitPool* pool = PoolFor(set, w);
  if (!pool) return QELRC_INVALID_ARGUMENT;
  QELRC rc = pool->ops->Add(pool, w, entry);
  if (rc >= 0) ++set->count;
  return rc;
}

QELRC QELWaitSetRemove(QELWaitSet* set, QELWaitSetEntry* entry) {
  // The entry's own pool, not its wait object's type: the object may be gone.
  if (!entry->pool) return QELRC_INVALID_ARGUMENT;
  // The entry must still be linked, and in this set: the unlinking goes by the entry's pool, the
  // size by the set passed in.
  QELRC rc = entry->pool->ops->Remove(entry->pool, entry);
  if (rc >= 0) --set->count;
  return rc;
}

QELRC QELWaitSetFindEntries(QELWaitSet* set, _QELPosixWait* w, QELWaitSetEntry** out, size_t* count) {
  QELPosixWaitPool* pool = PoolFor(set, w);
  if (!pool) return QELRC_INVALID_ARGUMENT;
  return pool->ops->FindEntries(pool, w, out, count);
}

// Lists suspended entries too, pool by pool. A null out only counts them; otherwise a full array
// gives QELRC_MORE with the number stored.
QELRC QELWaitSetGetEntries(QELWaitSet* set, QELWaitSetEntry** out, size_t* count) {
  QELPosixWaitPool* pools[] = {&set->read.base, &set->write.base, &set->except.base, &set->timer.base,
                               &set->event.base};
  size_t room = *count, n = 0;
  for (QELPosixWaitPool* p : pools) {
    for (QELWaitSetEntry* e = p->head.next; e != &p->head; e = e->next) {
      if (out) {
        if (n == room) {
          *count = n;
          return QELRC_MORE;
        }
        out[n] = e;
      }
      ++n;
    }
  }
  *count = n;
  return QELRC_OK;
}

QELRC QELWaitSetEmpty(QELWaitSet* set) {
  QELPosixWaitPool* pools[] = {&set->read.base, &set->write.base, &set->except.base, &set->timer.base,
                               &set->event.base};
  for (QELPosixWaitPool* p : pools) p->ops->Empty(p);
  // The pools' own Remove does not touch the set's size.
  set->count = 0;
  return QELRC_OK;
}

namespace {

// A timer 2^63 ns (292 years) or more ahead, UINT64_MAX ("never") among them,
// bounds no wait: with nothing else to wait for, the wait returns at once.
bool NeverDue(uint64_t expiry) {
  uint64_t now = QELTimeNow();
  // The first test keeps the subtraction from wrapping. With a time of 100, an expiry of 50 is
  // already due and gives false, while UINT64_MAX lies more than 2^63 ahead and gives true.
  return expiry > now && expiry - now >= (uint64_t(1) << 63);
}

}  // namespace

// Looks at no descriptor. Events are collected only if all due timers fitted.
QELRC QELWaitSetCollectTimersAndEvents(QELWaitSet* set, QELWaitSetEntry** out, size_t* count) {
  const size_t room = *count;
  size_t n = 0;
  QELRC rc = TimerPoolReady(&set->timer, out, room, &n);
  if (rc == QELRC_OK) rc = EventPoolReady(&set->event, out, room, &n);
  *count = n;
  return rc;
}

// On entry count is the room in out, on return the number stored. Without block the call only
// polls. A blocking call can also return QELRC_OK with none, when nothing in the set could end the
// wait.
QELRC QELWaitSetWait(QELWaitSet* set, QELWaitSetEntry** out, size_t* count, QELBool block) {
  const size_t room = *count;
  *count = 0;
  if (set->count == 0) return QELRC_OK;

  for (;;) {
    // Each round starts with the whole array. That loses nothing, since the loop repeats only when
    // nothing was collected.
    size_t n = room;
    QELRC rc = QELWaitSetCollectTimersAndEvents(set, out, &n);
    if (rc == QELRC_MORE) {
      *count = n;
      return rc;
    }

    // pselect overwrites the sets it is given, so each round works on fresh copies.
    fd_set rs, ws, es;
    QELPosixFdPoolGetFdSet(&set->read, &rs);
    QELPosixFdPoolGetFdSet(&set->write, &ws);
    QELPosixFdPoolGetFdSet(&set->except, &es);
    int high = set->read.highFd;
    if (set->write.highFd > high) high = set->write.highFd;
    if (set->except.highFd > high) high = set->except.highFd;

    struct timespec ts = {0, 0};
    struct timespec* timeout = &ts;
    bool timerBounded = false;
    uint64_t expiry;
    // With something in hand the wait must not block, but ready descriptors are still picked up
    // with the zero timeout.
    if (n > 0 || !block) {
      // A poll; without descriptors there is nothing to poll.
      if (high < 0) {
        *count = n;
        return QELRC_OK;
      }
    } else if (QELPosixTimerPoolGetNextExpiry(&set->timer, &expiry) && !NeverDue(expiry)) {
      uint64_t now = QELTimeNow();
      // The timer may have come due since the collection above; the difference would then wrap, so
      // it is held at 0. A delta of 2500000000 becomes 2 s and 500000000 ns.
      uint64_t delta = expiry > now ? expiry - now : 0;
      ts.tv_sec = time_t(delta / 1000000000u);
      ts.tv_nsec = long(delta % 1000000000u);
      timerBounded = true;
    } else if (high < 0 && QELPosixEventPoolAllEntriesSuspended(&set->event)) {
      *count = 0;
      return QELRC_OK;  // nothing to wait for
    } else {
      // No timer bounds the wait, so a descriptor or a signal has to end it. A fast event set by a
      // signal handler is found this way: pselect fails with EINTR and the next round collects it.
      timeout = nullptr;
    }

    int r = pselect(high + 1, &rs, &ws, &es, timeout, nullptr);
    if (r < 0) {
      // A signal is no reason to end the wait: wait again unless something
      // was already collected.
      if (errno == EINTR && n == 0) continue;
      *count = n;
      // Entries already collected may have been suspended on the way, so they are handed over and
      // the error is dropped.
      return n == 0 ? QELRC_FAILURE : QELRC_OK;
    }
    if (r == 0) {
      if (timerBounded) {
        rc = TimerPoolReady(&set->timer, out, room, &n);
        // Woken before any timer is due by the wall clock: wait again.
        if (rc == QELRC_OK && n == 0) continue;
      }
      *count = n;
      return QELRC_OK;
    }
    // Here pselect found descriptors ready. Timers that came due while it blocked are left for the
    // next call.
    rc = FdPoolReady(&set->read, &rs, out, room, &n);
    if (rc == QELRC_OK) rc = FdPoolReady(&set->write, &ws, out, room, &n);
    if (rc == QELRC_OK) rc = FdPoolReady(&set->except, &es, out, room, &n);
    *count = n;
    return rc;
  }
}

// These calls go through the entry's pool, so the entry must have been added to a set first.
void QELWaitSetEntrySetSuspendOnReady(QELWaitSetEntry* e, QELBool v) { e->pool->ops->SetSuspendOnReady(e, v); }
QELBool QELWaitSetEntryGetSuspendOnReady(QELWaitSetEntry* e) { return e->pool->ops->GetSuspendOnReady(e); }
void QELWaitSetEntrySuspend(QELWaitSetEntry* e) { e->pool->ops->EntrySuspend(e, true); }
void QELWaitSetEntryResume(QELWaitSetEntry* e) { e->pool->ops->EntrySuspend(e, false); }
_QELPosixWait* QELWaitSetEntryGetWaitObject(QELWaitSetEntry* e) { return e->wait; }
