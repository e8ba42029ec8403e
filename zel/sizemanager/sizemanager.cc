/*
 * Hands the attached notify back to the caller and leaves the holder empty.
 */
#include "zel/sizemanager/sizemanager.h"

#include "runtime/qel.h"

namespace zel {

ISizeManager::ISizeNotify& SizeManager::Detach() {
  QEL_ASSERT_MSG(m_pNotify, "m_pNotify");
  ISizeNotify* n = m_pNotify;
  m_pNotify = nullptr;
  return *n;
}

}  // namespace zel
