// Operations that complete later, on the loop. The producer (a request sent to
// a remote device) hands out an operation; it ends once, by completing with a
// result, by being cancelled or by being abandoned, and each end sets the
// operation's event so that a completion registered on the loop runs. Misuse
// of the status machine raises; reading the result rethrows why there is none.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

#include "framework/exception/exception.h"
#include "framework/waitable/waitable.h"

namespace async {

class OpException : public exception::Exception {};
class OpNotStartedException : public OpException {};
class OpStartedException : public OpException {};
class OpCompleteException : public OpException {};
class OpCancelledException : public OpException {};
class OpAbandonedException : public OpException {};
class OpNoResultException : public OpException {};

class IOp : public waitable::IWaitable {
 public:
  enum Status : int32_t { NEW = 0, STARTED = 1, COMPLETE = 2, CANCELLED = 3, ABANDONED = 4 };

  virtual int GetStatus() const = 0;
  // NEW becomes STARTED; any other status raises the exception named for it.
  virtual void Start() = 0;
  // NEW or STARTED becomes CANCELLED; COMPLETE stays; CANCELLED and ABANDONED raise.
  virtual void Cancel() = 0;
  // NEW, STARTED or COMPLETE becomes ABANDONED; CANCELLED and ABANDONED raise.
  virtual void Abandon() = 0;
  virtual ~IOp() = default;
};

class BaseOp : public IOp {
 public:
  int GetStatus() const override { return m_status; }
  void Start() override;
  void Cancel() override;
  void Abandon() override;
  // Why there is no result: empty when none is stored.
  std::exception_ptr GetException() const { return m_exception; }

 protected:
  BaseOp();
  // The producer's step once the result is stored: STARTED becomes COMPLETE,
  // CANCELLED and ABANDONED stay; NEW and COMPLETE raise. Signals unless it raised.
  void Finish();
  // Rethrows the stored exception, if any.
  void RethrowStored() const;
  // Called after every end that did not raise (an event's operation sets it).
  virtual void Signal() {}

 private:
  // Raises the exception of a status that cannot be left the asked way.
  [[noreturn]] static void RaiseFor(int32_t status);

  int32_t m_status = NEW;
  std::exception_ptr m_exception;
};

template <class T>
class Op : public BaseOp {
 public:
  // The producer: stores the result, then ends the operation as Finish says.
  void Complete(T result) {
    m_result = std::move(result);
    m_hasResult = true;
    Finish();
  }
  bool HasResult() const { return m_hasResult; }
  // The consumer: the stored exception first, then OpNoResultException.
  T& GetResult() {
    RethrowStored();
    if (!m_hasResult) throw OpNoResultException();
    return m_result;
  }

 private:
  T m_result{};
  bool m_hasResult = false;
};

// An operation whose event is a pipe, so it is a descriptor the loop waits
// on. Creating one raises exception::RCException when no pipe can be made.
template <class T>
class EventOp : public Op<T> {
 public:
  waitable::WaitObject AsWaitObject() override { return m_event.AsWaitObject(); }
  bool IsSignalled() { return m_event.IsSet(); }

 protected:
  void Signal() override { m_event.Set(); }

 private:
  waitable::SafeEvent m_event;
};

}  // namespace async
