/*
 * Hands the attached notify back to the caller and forgets it.
 */
#include "zel/action/action.h"

#include "runtime/qel.h"

namespace zel {

IAction::INotify& ActionBase::Detach() {
  QEL_ASSERT_MSG(m_pNotify, "m_pNotify");
  INotify* n = m_pNotify;
  m_pNotify = nullptr;
  return *n;
}

}  // namespace zel
