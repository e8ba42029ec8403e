// The listener of a layer that negotiates each connection (TLS handshake,
// token): it takes every lower connection as it comes, negotiates them side
// by side, and pairs finished negotiations with pending acceptors first in
// first out. Past a cap on the connections still negotiating or unclaimed it
// refuses the newest (closes it at once), so silent peers cannot queue up
// ahead of others: each holds its place for at most the time limit.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "framework/dispatch/registration.h"
#include "transport/connectionacceptor.h"
#include "transport/transport.h"

namespace transport {

// NEGOTIATOR derives from NegotiatingAcceptor<CONNECTION_TYPE>, ACCEPTOR
// from LayerAcceptor<CONNECTION_TYPE> and is built from the lower listener.
template <class CONNECTION_TYPE, class NEGOTIATOR, class ACCEPTOR>
class NegotiatingListener : public decorator::Listener {
 public:
  // category names the layer in the log.
  NegotiatingListener(cls::service::IListener* lower, size_t cap, const char* category)
      : m_pLower(lower), m_cap(cap), m_refusals(category) {}

  ~NegotiatingListener() override {
    QEL_ASSERT_MSG(m_acceptors.size() == 0, "m_acceptors.size()==0");
    m_lowerRegistration.Remove();
    if (m_pLowerAcceptor) m_pLower->Cancel(std::exchange(m_pLowerAcceptor, nullptr));
    m_inFlight.clear();
    m_finished.clear();
  }

  // Takes and registers the first lower acceptor.
  void Start() {
    m_pLowerAcceptor = m_pLower->Accept();
    Register();
  }

  cls::service::IAcceptor* Accept() override {
    auto* a = new ACCEPTOR(m_pLower);
    if (!m_finished.empty()) {
      std::unique_ptr<NEGOTIATOR> n = std::move(m_finished.front());
      m_finished.pop_front();
      Pair(std::move(n), a);
    } else {
      m_acceptors.push_back(a);
    }
    return a;
  }

  void Cancel(cls::service::IAcceptor* acceptor) override {
    for (auto it = m_acceptors.begin(); it != m_acceptors.end(); ++it) {
      if (*it == acceptor) {
        m_acceptors.erase(it);
        break;
      }
    }
    delete acceptor;
  }

  size_t InFlight() const { return m_inFlight.size(); }
  size_t Finished() const { return m_finished.size(); }
  bool Accepting() const { return m_lowerRegistration.Present(); }
  // Connections refused at the cap so far.
  uint64_t Refused() const { return m_refusals.Count(); }

 protected:
  virtual NEGOTIATOR* CreateNegotiator() = 0;

 private:
  NegotiatingListener(const NegotiatingListener&) = delete;
  NegotiatingListener& operator=(const NegotiatingListener&) = delete;

  // One negotiation under way, with the registration of its ready event.
  struct Negotiation {
    std::unique_ptr<NEGOTIATOR> negotiator;
    dispatch::Registration ready;
  };

  void Register() {
    m_lowerRegistration.Add(*m_pLowerAcceptor, [this] { OnLowerReady(); });
  }

  void OnLowerReady() {
    m_lowerRegistration.Remove();
    cls::service::IAcceptor* lowerAcceptor = std::exchange(m_pLowerAcceptor, nullptr);
    if (m_cap != 0 && m_inFlight.size() + m_finished.size() >= m_cap) {
      Refuse(lowerAcceptor);
    } else {
      m_refusals.Admitted();
      Negotiate(lowerAcceptor);
    }
    // The next lower connection is taken only now, after this one.
    m_pLowerAcceptor = m_pLower->Accept();
    Register();
  }

  void Negotiate(cls::service::IAcceptor* lowerAcceptor) {
    NEGOTIATOR* n = CreateNegotiator();
    Negotiation& f = m_inFlight[n];
    f.negotiator.reset(n);
    cls::connected::IConnection* lowerConnection = nullptr;
    try {
      lowerConnection = lowerAcceptor->NewConnection();
    } catch (...) {
      n->BeginFailed(lowerAcceptor, std::current_exception());
    }
    if (lowerConnection) n->Begin(lowerConnection, lowerAcceptor);
    f.ready.Add(*n, [this, n] { OnNegotiatorReady(n); });
  }

  // Takes the newest lower connection and closes it at once; a failure of
  // the layer below for it goes the same way.
  void Refuse(cls::service::IAcceptor* lowerAcceptor) {
    try {
      lowerAcceptor->DeleteConnection(lowerAcceptor->NewConnection());
    } catch (...) {
    }
    m_pLower->Cancel(lowerAcceptor);
    m_refusals.Refused(m_cap);
  }

  void OnNegotiatorReady(NEGOTIATOR* n) {
    auto it = m_inFlight.find(n);
    if (it == m_inFlight.end()) return;
    std::unique_ptr<NEGOTIATOR> owned = std::move(it->second.negotiator);
    m_inFlight.erase(it);
    if (!m_acceptors.empty()) {
      ACCEPTOR* a = m_acceptors.front();
      m_acceptors.pop_front();
      Pair(std::move(owned), a);
    } else {
      m_finished.push_back(std::move(owned));
    }
  }

  // Every finished negotiation, success or failure, reaches exactly one
  // upper acceptor; the negotiator is destroyed.
  void Pair(std::unique_ptr<NEGOTIATOR> n, ACCEPTOR* a) {
    cls::service::IAcceptor* lowerAcceptor = n->TakeLowerAcceptor();
    try {
      auto* c = static_cast<CONNECTION_TYPE*>(n->NewConnection());
      a->SetLowerAcceptor(lowerAcceptor);
      a->SetConnection(c);
    } catch (...) {
      a->SetException(lowerAcceptor, std::current_exception());
    }
  }

  cls::service::IListener* m_pLower;
  size_t m_cap;
  CapRefusals m_refusals;
  cls::service::IAcceptor* m_pLowerAcceptor = nullptr;
  dispatch::Registration m_lowerRegistration;
  std::deque<ACCEPTOR*> m_acceptors;
  std::map<NEGOTIATOR*, Negotiation> m_inFlight;
  std::deque<std::unique_ptr<NEGOTIATOR>> m_finished;
};

// Listen and Cancel of a negotiating layer's endpoint: its listener sits on
// one from the layer below, which goes back to the lower endpoint when the
// listener cannot start or is cancelled. LISTENER has Start() and Lower().
template <class LISTENER, class MAKE>
cls::service::IListener* ListenOver(cls::service::IServerEndpoint& lower, size_t backlog, MAKE make) {
  cls::service::IListener* lowerListener = lower.Listen(backlog);
  LISTENER* listener = make(lowerListener);
  try {
    listener->Start();
  } catch (...) {
    delete listener;
    lower.Cancel(lowerListener);
    throw;
  }
  return listener;
}

template <class LISTENER>
void CancelOver(cls::service::IServerEndpoint& lower, cls::service::IListener* listener) {
  if (!listener) return;
  auto* l = dynamic_cast<LISTENER*>(listener);
  QEL_ASSERT_MSG(l, "dynamic_cast<Listener*>(pListener)");
  cls::service::IListener* lowerListener = l->Lower();
  delete l;
  lower.Cancel(lowerListener);
}

// ReleaseEndpoint of such a layer: the endpoint goes, then the lower one it sat on.
template <class ENDPOINT>
void ReleaseOver(cls::service::IServerTransport& lower, IEndpoint* endpoint) {
  auto* e = dynamic_cast<ENDPOINT*>(endpoint);
  QEL_ASSERT_MSG(e, "dynamic_cast<ServerEndpoint*>(pEndpoint)");
  cls::service::IServerEndpoint* lowerEndpoint = e->Lower();
  delete e;
  lower.ReleaseEndpoint(lowerEndpoint);
}

}  // namespace transport
