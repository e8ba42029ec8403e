/*
 * Ties bindings, listeners, acceptors and connections to the lifetime of C++ objects. A Listener
 * binds first, then listens through the binding's endpoint; an Acceptor is drawn from that
 * listener, and a Connection takes the Acceptor over. Teardown runs the other way, so a listener
 * must outlive its acceptors.
 */
#include "transport/listener.h"

#include <utility>

namespace transport {

ListenerBase::~ListenerBase() { delete m_pBinding; }

cls::service::IListener& ListenerBase::AsListener() const {
  QEL_ASSERT_MSG(m_pListener, "m_pListener");
  return *m_pListener;
}

cls::service::IServerEndpoint& ListenerBase::GetServerEndpoint() const {
  QEL_ASSERT_MSG(m_pBinding, "m_pBinding");
  auto* pEndpoint = dynamic_cast<cls::service::IServerEndpoint*>(&m_pBinding->AsEndpoint());
  QEL_ASSERT_MSG(pEndpoint, "pEndpoint");
  return *pEndpoint;
}

Listener::Listener(ITransport& transport, const IAddress& address, size_t backlog) {
  Init(transport, &address, backlog);
}

Listener::Listener(ITransport& transport, std::nullptr_t, size_t backlog) { Init(transport, nullptr, backlog); }

void Listener::Init(ITransport& transport, const IAddress* address, size_t backlog) {
  auto* pServer = dynamic_cast<cls::service::IServerTransport*>(&transport);
  QEL_ASSERT_MSG(pServer, "pServerTransport");
  m_pBinding = new Binding(*pServer, address);
  try {
    m_pListener = GetServerEndpoint().Listen(backlog);
  } catch (...) {
    delete m_pBinding;
    // The base is already constructed when Listener's constructor throws, so ~ListenerBase still
    // runs; the null keeps it from deleting the binding twice.
    m_pBinding = nullptr;
    throw;
  }
  QEL_ASSERT_MSG(m_pListener, "m_pListener");
}

Listener::~Listener() {
  // The endpoint belongs to the binding, which ~ListenerBase deletes after this body, so the
  // listener has to be cancelled here.
  if (m_pListener) GetServerEndpoint().Cancel(m_pListener);
  m_pListener = nullptr;
}

Acceptor::Acceptor(const ListenerBase& listener) : m_pListener(&listener.AsListener()) {
  m_pHeld = m_pListener->Accept();
}

Acceptor::Acceptor(Acceptor&& other) noexcept : decorator::Acceptor(other.m_pHeld), m_pListener(other.m_pListener) {
  other.m_pHeld = nullptr;
  other.m_pListener = nullptr;
}

Acceptor::~Acceptor() {
  // A moved-from acceptor holds null and cancels nothing.
  if (m_pHeld) m_pListener->Cancel(m_pHeld);
}

Connection::Connection(Acceptor&& acceptor)
    : decorator::Connection(nullptr), m_pAcceptor(new Acceptor(std::move(acceptor))) {
  try {
    m_pLower = m_pAcceptor->NewConnection();
  } catch (...) {
    // ~Connection does not run after its constructor throws, so the acceptor is deleted, and
    // thereby cancelled, here.
    delete m_pAcceptor;
    throw;
  }
}

Connection::~Connection() {
  if (m_pLower) m_pAcceptor->DeleteConnection(m_pLower);
  delete m_pAcceptor;
}

}  // namespace transport
