// One loop registration held by a component. The handle remembers the
// dispatcher it was made on, so it can be removed after that loop stopped
// running (components are often destroyed after Dispatch() returned). Add and
// Remove are idempotent, destroying the handle removes the registration, and
// removing it from inside its own action is safe. A one-shot handle is empty
// again by the time its action runs, so the action may add it anew. A
// dispatcher destroyed first empties the handles it still held.
#pragma once

#include <functional>

#include "framework/dispatch/dispatch.h"

namespace dispatch {

class Registration {
 public:
  Registration() = default;
  ~Registration() { Remove(); }

  bool Present() const { return m_pEntry != nullptr; }

  // Persistent: the action runs every time the waitable is ready, until
  // Remove. Does nothing when the handle already holds a registration. Throws
  // exception::RCException when the loop cannot wait for the waitable.
  void Add(waitable::IWaitable& w, const std::function<void()>& action) { Add(w.AsWaitObject(), action, false); }
  void Add(waitable::WaitObject w, const std::function<void()>& action) { Add(w, action, false); }
  // One-shot: the action runs once, then the handle is empty.
  void AddOnce(waitable::IWaitable& w, const std::function<void()>& action) { Add(w.AsWaitObject(), action, true); }
  void AddOnce(waitable::WaitObject w, const std::function<void()>& action) { Add(w, action, true); }
  // Replaces whatever the handle holds.
  void Reset(waitable::IWaitable& w, const std::function<void()>& action, bool once = false) {
    Remove();
    Add(w.AsWaitObject(), action, once);
  }

  void Remove();

 private:
  friend class DispatcherBase;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  void Add(waitable::WaitObject w, const std::function<void()>& action, bool once);

  DispatcherBase* m_pDispatcher = nullptr;
  DispatcherBase::EntryPtr m_pEntry = nullptr;
};

// Holds one persistent registration for its own lifetime.
class Dispatched {
 public:
  Dispatched(waitable::IWaitable& waitable, const std::function<void()>& action);

 private:
  Dispatched(const Dispatched&) = delete;
  Dispatched& operator=(const Dispatched&) = delete;
  Registration m_registration;
};

}  // namespace dispatch
