#pragma once

#include <vector>

#include "runtime/pool.h"

namespace waitable {

// One runtime wait set and the vector a wait reports into.
class WaitSetBase {
 public:
  typedef QELWaitSetEntry Entry;

  WaitSetBase() { QELWaitSetInit(&m_waitSet); }
  ~WaitSetBase();

  QELWaitSet m_waitSet;
  std::vector<Entry*> m_ready;

 private:
  WaitSetBase(const WaitSetBase&) = delete;
  WaitSetBase& operator=(const WaitSetBase&) = delete;
};

}  // namespace waitable
