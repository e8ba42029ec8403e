/*
 * Moves an operation between statuses and keeps its stored exception in step. The exception is
 * there from construction, is cleared by Start and is set again by Cancel or Abandon, so it is
 * empty just in STARTED and COMPLETE. A move that is not allowed raises before anything changes.
 */
#include "async/op.h"

namespace async {

BaseOp::BaseOp() : m_exception(std::make_exception_ptr(OpNotStartedException())) {}

void BaseOp::RaiseFor(int32_t status) {
  switch (status) {
    case NEW:
      throw OpNotStartedException();
    case STARTED:
      throw OpStartedException();
    case COMPLETE:
      throw OpCompleteException();
    case CANCELLED:
      throw OpCancelledException();
    default:
      throw OpAbandonedException();
  }
}

void BaseOp::Start() {
  if (m_status != NEW) RaiseFor(m_status);
  m_status = STARTED;
  m_exception = nullptr;
}

void BaseOp::Cancel() {
  if (m_status == CANCELLED || m_status == ABANDONED) RaiseFor(m_status);
  if (m_status != COMPLETE) {
    m_status = CANCELLED;
    m_exception = std::make_exception_ptr(OpCancelledException());
  }
  Signal();
}

void BaseOp::Abandon() {
  if (m_status == CANCELLED || m_status == ABANDONED) RaiseFor(m_status);
  m_status = ABANDONED;
  m_exception = std::make_exception_ptr(OpAbandonedException());
  Signal();
}

void BaseOp::Finish() {
  if (m_status == NEW || m_status == COMPLETE) RaiseFor(m_status);
  // A late result leaves CANCELLED or ABANDONED and its exception alone, yet signals again.
  if (m_status == STARTED) m_status = COMPLETE;
  Signal();
}

void BaseOp::RethrowStored() const {
  if (m_exception) std::rethrow_exception(m_exception);
}

}  // namespace async
