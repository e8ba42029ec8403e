// Objects the event loop can wait on.
#pragma once

#include <cstdint>

#include "runtime/pool.h"

namespace waitable {

typedef _QELPosixWait* WaitObject;

class IWaitable {
 public:
  virtual WaitObject AsWaitObject() = 0;
};

// A flag that is ready while set.
class Event : public IWaitable {
 public:
  virtual ~Event();
  WaitObject AsWaitObject() override { return QELEventAsWaitObject(&m_event); }
  void Set() { QELEventSet(&m_event); }
  void Unset() { QELEventUnset(&m_event); }
  // Readiness test without waiting.
  bool IsSet();

 protected:
  Event() = default;
  QELEvent m_event;

 private:
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

class FastEvent : public Event {
 public:
  FastEvent() { QELFastEventInit(&m_event); }
};

// An event backed by a pipe: may be set from another thread or process.
class SafeEvent : public Event {
 public:
  SafeEvent();
};

// Ready once the wall clock reaches the expiry (nanoseconds since the epoch).
class Timer : public IWaitable {
 public:
  Timer();
  virtual ~Timer() { QELTimerTerminate(&m_timer); }
  WaitObject AsWaitObject() override { return QELTimerAsWaitObject(&m_timer); }
  void SetExpiry(uint64_t ns);
  uint64_t GetExpiry() const { return QELTimerGetExpiry(&m_timer); }
  // Expiry at now + delay; a delay past the end of the clock (UINT64_MAX as
  // "never") stays at the end instead of wrapping round to "due now".
  void SetDelay(uint64_t ns) {
    uint64_t now = QELTimeNow();
    SetExpiry(ns > UINT64_MAX - now ? UINT64_MAX : now + ns);
  }

 private:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  QELTimer m_timer;
};

// Always ready.
class Ready : public IWaitable {
 public:
  Ready() : m_waitObject(m_event.AsWaitObject()) { m_event.Set(); }
  WaitObject AsWaitObject() override { return m_waitObject; }

 private:
  FastEvent m_event;
  WaitObject m_waitObject;
};

// The shared always-ready waitable: Dispatch(READY, action, true) posts an action.
inline Ready READY;

// A one-off wait (or, with block false, a readiness test) outside the loop.
bool WaitFor(WaitObject const& waitObject, bool block);
inline bool WaitFor(IWaitable& w, bool block) { return WaitFor(w.AsWaitObject(), block); }

}  // namespace waitable
