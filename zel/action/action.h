// The holders of one acknowledgement notify. A stage that answers upstream
// itself keeps an Action and calls Notify; an answer with nobody attached is
// dropped.
#pragma once

#include "zel/zel/display.h"

namespace zel {

class ActionBase : public IAction {
 public:
  // Fatal when nothing is attached: callers detach only what they attached.
  INotify& Detach() override;
  bool IsAttached() const { return m_pNotify != nullptr; }
  void Notify(Id id, uint32_t value) {
    if (m_pNotify) m_pNotify->OnAction(id, value);
  }

 protected:
  ~ActionBase() = default;
  INotify* m_pNotify = nullptr;
};

class Action : public ActionBase {
 public:
  Action() = default;
  ~Action() = default;
  void Attach(INotify& notify) override { m_pNotify = &notify; }

 private:
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
};

}  // namespace zel
