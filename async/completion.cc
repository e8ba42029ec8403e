#include "async/completion.h"

namespace async {

OpCompletion::OpCompletion(std::unique_ptr<IOp> op) : m_op(std::move(op)) {
  m_registration.Add(*m_op, [this] { Complete(); });
}

void OpCompletion::Complete() { delete this; }

OpCallbackCompletion::OpCallbackCompletion(std::unique_ptr<IOp> op, std::function<void()> callback)
    : OpCompletion(std::move(op)), m_callback(std::move(callback)) {}

void OpCallbackCompletion::Complete() {
  // Owned from here, so a callback that raises still frees the completion.
  std::unique_ptr<OpCallbackCompletion> self(this);
  if (GetOp().GetStatus() != IOp::ABANDONED) m_callback();
}

}  // namespace async
