/*
 * Wraps the QEL runtime's wait objects. A negative code from creating or arming one becomes an
 * RCException, while WaitFor turns its failures into false.
 */
#include "framework/waitable/waitable.h"

#include "framework/exception/exception.h"
#include "framework/waitable/waitsetbase.h"

namespace waitable {

Event::~Event() { QELEventTerminate(&m_event); }

bool Event::IsSet() { return WaitFor(AsWaitObject(), false); }

SafeEvent::SafeEvent() {
  QELRC rc = QELSafeEventInit(&m_event);
  if (rc < 0) throw exception::RCException(rc);
}

Timer::Timer() {
  QELRC rc = QELTimerInit(&m_timer);
  if (rc < 0) throw exception::RCException(rc);
}

void Timer::SetExpiry(uint64_t ns) {
  QELRC rc = QELTimerSetExpiry(&m_timer, ns);
  if (rc < 0) throw exception::RCException(rc);
}

WaitSetBase::~WaitSetBase() {
  // Each entry has to be removed from the set before its owner goes away.
  QEL_ASSERT(QELWaitSetGetSize(&m_waitSet) == 0);
  QELWaitSetTerminate(&m_waitSet);
}

// Builds a one-entry set on the stack for a single wait. With block false, a failed wait and an
// object that is not ready both return false.
bool WaitFor(WaitObject const& waitObject, bool block) {
  QELWaitSet set;
  QELWaitSetInit(&set);
  QELWaitSetEntry entry;
  if (QELWaitSetAdd(&set, waitObject, &entry) < 0) {
    QELWaitSetTerminate(&set);
    return false;
  }
  QELWaitSetEntry* reported = nullptr;
  size_t count = 1;
  QELRC rc = QELWaitSetWait(&set, &reported, &count, block);
  // The entry is a local the set links to, so it comes out before the set is terminated.
  QELWaitSetRemove(&set, &entry);
  QELWaitSetTerminate(&set);
  return rc >= 0 && count == 1 && reported == &entry;
}

}  // namespace waitable
