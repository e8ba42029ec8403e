// What runs when an operation ends. A completion owns its operation, waits on
// the loop for the operation's event and, once it is set, runs once and
// deletes itself with the operation. The callback form skips its callback for
// an abandoned operation: whoever abandoned it (a device that went away) no
// longer wants the answer, and the loop can still end.
#pragma once

#include <functional>
#include <memory>

#include "async/op.h"
#include "framework/dispatch/registration.h"

namespace async {

class OpCompletion {
 public:
  // Registers Complete on the operation's event for as long as this lives.
  // Raises exception::RCException when the loop cannot wait for it.
  explicit OpCompletion(std::unique_ptr<IOp> op);
  virtual ~OpCompletion() = default;

  // Deletes this completion, its registration and its operation.
  virtual void Complete();

 protected:
  IOp& GetOp() const { return *m_op; }

 private:
  OpCompletion(const OpCompletion&) = delete;
  OpCompletion& operator=(const OpCompletion&) = delete;

  std::unique_ptr<IOp> m_op;
  // Declared after the operation, so it is removed before the operation goes.
  dispatch::Registration m_registration;
};

class OpCallbackCompletion : public OpCompletion {
 public:
  OpCallbackCompletion(std::unique_ptr<IOp> op, std::function<void()> callback);

  // Runs the callback unless the operation was abandoned (an empty callback
  // raises std::bad_function_call), then deletes this even when it raised.
  void Complete() override;

 private:
  std::function<void()> m_callback;
};

// Hands the operation to a completion that calls callback(op) when it ends
// (not when it is abandoned); the completion owns itself from here on.
template <class O>
void OnCompletion(std::unique_ptr<O> op, std::function<void(O&)> callback) {
  O& ref = *op;
  new OpCallbackCompletion(std::move(op), [&ref, callback = std::move(callback)] { callback(ref); });
}

}  // namespace async
