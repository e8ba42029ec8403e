// Acceptor templates: an acceptor that is ready once it holds one connection
// or one failure, the acceptors of the upper layers that remember the lower
// acceptor their connection came from, and the negotiator with its time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "framework/dispatch/registration.h"
#include "framework/logging/processlogfile.h"
#include "framework/waitable/waitable.h"
#include "transport/transport.h"

namespace transport {

// Every negotiation above the bottom layer ends within this of the accept.
constexpr int64_t NEGOTIATION_LIMIT_NS = 5000000000LL;
// Connections a negotiating layer holds at most before it refuses the newest.
constexpr size_t NEGOTIATION_CAP = 64;

// The connections a negotiating layer refused at its cap: counted, with one
// warning while the cap holds, not one per refused peer.
class CapRefusals {
 public:
  // category names the layer in the log.
  explicit CapRefusals(const char* category) : m_category(category) {}
  // The newest was refused, negotiating connections being held.
  void Refused(size_t negotiating) {
    ++m_count;
    if (!m_refusing)
      logging::ProcessLogFile::Warning(m_category, "%zu connections negotiating, newest refused", negotiating);
    m_refusing = true;
  }
  // A connection was taken in: the next refusal warns again.
  void Admitted() { m_refusing = false; }
  uint64_t Count() const { return m_count; }

 private:
  const char* m_category;
  uint64_t m_count = 0;
  bool m_refusing = false;
};

template <class CONNECTION_TYPE>
class ConnectionAcceptor : public cls::service::IAcceptor {
 public:
  ConnectionAcceptor() = default;
  ~ConnectionAcceptor() override = default;

  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

  void SetConnection(CONNECTION_TYPE* connection) {
    QEL_ASSERT_MSG(!m_pException, "!m_pException");
    QEL_ASSERT_MSG(!m_pConnection, "!m_pConnection");
    m_pConnection = connection;
    m_ready.Set();
  }

  void SetException(std::exception_ptr exception) {
    QEL_ASSERT_MSG(!m_pException, "!m_pException");
    QEL_ASSERT_MSG(!m_pConnection, "!m_pConnection");
    m_pException = std::move(exception);
    m_ready.Set();
  }

  bool HoldsSomething() const { return m_pConnection || m_pException; }

  cls::connected::IConnection* NewConnection() override {
    if (m_pConnection) {
      CONNECTION_TYPE* c = m_pConnection;
      m_pConnection = nullptr;
      m_ready.Unset();
      return c;
    }
    if (m_pException) {
      std::exception_ptr e = std::move(m_pException);
      m_pException = nullptr;
      m_ready.Unset();
      std::rethrow_exception(e);
    }
    throw NotReadyException();
  }

 protected:
  // Destroys a connection nobody took, the way DeleteConnection does.
  void DropHeld() {
    if (m_pConnection) {
      CONNECTION_TYPE* c = m_pConnection;
      m_pConnection = nullptr;
      this->DeleteConnection(c);
    }
    m_pException = nullptr;
  }

  CONNECTION_TYPE* m_pConnection = nullptr;
  std::exception_ptr m_pException;
  waitable::FastEvent m_ready;

 private:
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;
};

// The acceptor of a layer whose connection wraps one lower connection: it
// keeps the lower acceptor the lower connection came from, gives the lower
// connection back to it and cancels it at the lower listener when destroyed.
// CONNECTION_TYPE derives from decorator::Connection.
template <class CONNECTION_TYPE>
class LayerAcceptor : public ConnectionAcceptor<CONNECTION_TYPE> {
 public:
  explicit LayerAcceptor(cls::service::IListener* lowerListener) : m_pLowerListener(lowerListener) {}
  ~LayerAcceptor() override {
    this->DropHeld();
    if (m_pLowerAcceptor) m_pLowerListener->Cancel(m_pLowerAcceptor);
  }

  void DeleteConnection(cls::connected::IConnection* connection) override {
    auto* c = dynamic_cast<CONNECTION_TYPE*>(connection);
    QEL_ASSERT_MSG(c, "dynamic_cast<Connection*>(pConnection)");
    cls::connected::IConnection* lower = c->Lower();
    delete c;
    if (lower) m_pLowerAcceptor->DeleteConnection(lower);
  }

  void SetLowerAcceptor(cls::service::IAcceptor* lowerAcceptor) { m_pLowerAcceptor = lowerAcceptor; }
  void SetException(cls::service::IAcceptor* lowerAcceptor, std::exception_ptr exception) {
    m_pLowerAcceptor = lowerAcceptor;
    ConnectionAcceptor<CONNECTION_TYPE>::SetException(std::move(exception));
  }
  using ConnectionAcceptor<CONNECTION_TYPE>::SetException;
  cls::service::IAcceptor* TakeLowerAcceptor() { return std::exchange(m_pLowerAcceptor, nullptr); }

 protected:
  cls::service::IListener* m_pLowerListener;
  cls::service::IAcceptor* m_pLowerAcceptor = nullptr;
};

// One connection's negotiation in an upper layer, bounded in time. The
// layer overrides StartNegotiation/StopNegotiation to add its own I/O waits
// (calling these for the timer) and calls Succeeded or NegotiationFailed.
template <class CONNECTION_TYPE>
class NegotiatingAcceptor : public LayerAcceptor<CONNECTION_TYPE> {
 public:
  static constexpr int64_t DEFAULT_LIMIT_NS = NEGOTIATION_LIMIT_NS;

  NegotiatingAcceptor(cls::service::IListener* lowerListener, int64_t limitNs = DEFAULT_LIMIT_NS)
      : LayerAcceptor<CONNECTION_TYPE>(lowerListener), m_limitNs(limitNs) {
    m_timer.SetDelay(uint64_t(limitNs > 0 ? limitNs : 0));
  }

  // Layers' destructors stop their own waits first; this stops the timer and
  // gives back a lower connection still held.
  ~NegotiatingAcceptor() override {
    StopTimer();
    GiveBackLower();
  }

  // The lower connection was taken: negotiate over it. A failure to start
  // (a descriptor the loop cannot wait for) fails this connection only.
  void Begin(cls::connected::IConnection* lowerConnection, cls::service::IAcceptor* lowerAcceptor) {
    m_pLowerConnection = lowerConnection;
    this->m_pLowerAcceptor = lowerAcceptor;
    try {
      // The limit runs from the bottom layer's accept, so the time spent in
      // the layers below counts: a silent peer holds its place for at most
      // the limit in all.
      const uint64_t acceptedAt = lowerConnection->AcceptedAt();
      if (acceptedAt != 0 && m_limitNs > 0) m_timer.SetExpiry(acceptedAt + uint64_t(m_limitNs));
      StartNegotiation();
    } catch (...) {
      NegotiationFailed(std::current_exception());
    }
  }

  // Taking the lower connection failed.
  void BeginFailed(cls::service::IAcceptor* lowerAcceptor, std::exception_ptr exception) {
    this->SetException(lowerAcceptor, std::move(exception));
  }

  virtual void StartNegotiation() {
    if (m_limitNs > 0) m_timerRegistration.Add(m_timer, [this] { OnTimeout(); });
  }
  virtual void StopNegotiation() { StopTimer(); }

  void NegotiationFailed(std::exception_ptr exception) {
    ConnectionAcceptor<CONNECTION_TYPE>::SetException(std::move(exception));
    StopNegotiation();
    GiveBackLower();
  }

 protected:
  virtual void OnTimeout() { NegotiationFailed(std::make_exception_ptr(TimeoutException())); }

  // The upper connection now holds the lower connection.
  void Succeeded(CONNECTION_TYPE* connection) {
    StopNegotiation();
    m_pLowerConnection = nullptr;
    this->SetConnection(connection);
  }

  void StopTimer() { m_timerRegistration.Remove(); }
  void GiveBackLower() {
    if (m_pLowerConnection) this->m_pLowerAcceptor->DeleteConnection(std::exchange(m_pLowerConnection, nullptr));
  }

  int64_t m_limitNs;
  waitable::Timer m_timer;
  dispatch::Registration m_timerRegistration;
  cls::connected::IConnection* m_pLowerConnection = nullptr;
};

}  // namespace transport
