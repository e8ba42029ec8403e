// One loop registration held by a component: it remembers the dispatcher it
// was made on, so it can be removed even after that loop has stopped running
// (components are often destroyed after Dispatch() returned).
#pragma once

#include <functional>

#include "framework/dispatch/dispatch.h"

namespace stream {
namespace packetized {

class Registration {
 public:
  Registration() = default;
  ~Registration() { Remove(); }

  bool Present() const { return m_pEntry != nullptr; }

  // Persistent registration on w; does nothing when one exists.
  void Add(waitable::IWaitable& w, const std::function<void()>& action) {
    if (m_pEntry) return;
    m_pEntry = dispatch::Dispatch(w, action, false);
    m_pDispatcher = dispatch::DispatcherBase::Get();
  }

  void Remove() {
    if (!m_pEntry) return;
    dispatch::DispatcherBase::EntryPtr e = m_pEntry;
    m_pEntry = nullptr;
    m_pDispatcher->Remove(e);
  }

 private:
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  dispatch::DispatcherBase* m_pDispatcher = nullptr;
  dispatch::DispatcherBase::EntryPtr m_pEntry = nullptr;
};

}  // namespace packetized
}  // namespace stream
