/*
 * Matches WebSocket connections that finish their handshake with the acceptors waiting for them.
 * The endpoint's Listen sets up the lower listener and routes each open event to a Listener, which
 * keeps one queue of waiting acceptors and one of opened connections. Whichever side comes first
 * waits for the other, so the two queues are never both filled. What is still queued belongs to
 * the Listener and is deleted with it.
 */
#include "transport/websocket/service.h"

#include <algorithm>

namespace transport {
namespace websocket {

void Acceptor::DeleteConnection(cls::connected::IConnection* connection) {
  auto* c = dynamic_cast<Connection*>(connection);
  QEL_ASSERT_MSG(c, "dynamic_cast<Connection*>(pConnection)");
  delete c;
}

Listener::~Listener() {
  // The handler holds a raw pointer to this listener, so it is cleared before anything is deleted.
  m_server.set_open_handler(nullptr);
  for (Connection* c : m_opened) delete c;
  m_opened.clear();
  for (Acceptor* a : m_acceptors) delete a;
  m_acceptors.clear();
}

cls::service::IAcceptor* Listener::Accept() {
  auto* a = new Acceptor();
  if (!m_opened.empty()) {
    Claim(a, m_opened.front());
    m_opened.pop_front();
    return a;
  }
  bool wasEmpty = m_acceptors.empty();
  m_acceptors.push_back(a);
  // Accepting starts only when the queue goes from empty to one entry; a second waiting acceptor
  // just joins it. If the start fails, the new acceptor is the sole entry, so removing it leaves
  // the queue empty and the next Accept tries again.
  if (wasEmpty) {
    websocketpp::lib::error_code ec;
    m_server.start_accept(ec);
    if (ec) {
      m_acceptors.pop_back();
      delete a;
      throw websocketpp::exception(ec);
    }
  }
  return a;
}

void Listener::Cancel(cls::service::IAcceptor* acceptor) {
  // An acceptor that already holds a connection has left the queue; it is deleted all the same.
  auto it = std::find(m_acceptors.begin(), m_acceptors.end(), acceptor);
  if (it != m_acceptors.end()) m_acceptors.erase(it);
  delete acceptor;
}

void Listener::Claim(Acceptor* acceptor, Connection* connection) {
  connection->Claim();
  acceptor->SetConnection(connection);
}

void Listener::OnWebsocketOpen(websocketpp::connection_hdl handle) {
  websocketpp::lib::error_code ec;
  WSConnectionPtr con = m_server.get_con_from_hdl(handle, ec);
  // The handle is weak: if its connection has gone, there is nothing to queue.
  if (ec || !con) return;
  auto* c = new Connection(con);
  if (!m_acceptors.empty()) {
    Acceptor* a = m_acceptors.front();
    m_acceptors.pop_front();
    Claim(a, c);
  } else {
    m_opened.push_back(c);
  }
}

ServerEndpoint::ServerEndpoint(cls::service::IServerTransport& lower, const Address* address)
    : m_lower(lower), m_pAddress(address) {
  m_server.clear_access_channels(websocketpp::log::alevel::all);
  Server& server = m_server;
  // Only a client that offers "binary" is served; it is selected.
  m_server.set_validate_handler([&server](websocketpp::connection_hdl h) {
    WSConnectionPtr con = server.get_con_from_hdl(h);
    const std::vector<std::string>& offered = con->get_requested_subprotocols();
    // Returning false makes websocketpp refuse the handshake, so such a client never reaches the
    // open handler.
    if (std::find(offered.begin(), offered.end(), "binary") == offered.end()) return false;
    con->select_subprotocol("binary");
    return true;
  });
}

ServerEndpoint::~ServerEndpoint() { m_server.StopListening(); }

cls::service::IListener* ServerEndpoint::Listen(size_t backlog) {
  const IAddress* pSubAddress = m_pAddress ? m_pAddress->Lower() : nullptr;
  QEL_ASSERT_MSG(pSubAddress, "pSubAddress");
  // A lower listener that is already there is kept, and the backlog given now has no effect.
  if (!m_server.GetLowerListener()) {
    try {
      m_server.SetLowerListener(std::make_unique<transport::Listener>(m_lower, *pSubAddress, backlog));
    } catch (const websocketpp::exception&) {
      throw transport::Exception();
    }
  }
  auto* listener = new Listener(m_server);
  m_server.set_open_handler([listener](websocketpp::connection_hdl h) { listener->OnWebsocketOpen(h); });
  return listener;
}

void ServerEndpoint::Cancel(cls::service::IListener* listener) {
  if (!listener) return;
  // Opened connections still queued close first, then the connections in
  // their handshake and the lower listener go.
  delete listener;
  m_server.StopListening();
}

IEndpoint* ServerEndpoint::LowerEndpoint() const {
  transport::Listener* l = const_cast<Server&>(m_server).GetLowerListener();
  return l ? &l->GetServerEndpoint() : nullptr;
}

// The endpoint keeps the address pointer, not a copy, and reads it in Listen, so the address must
// live until then.
IEndpoint* ServerTransport::AcquireEndpoint(const IAddress* address) {
  const auto* a = dynamic_cast<const Address*>(address);
  QEL_ASSERT_MSG(a, "dynamic_cast<const websocket::Address*>(pAddress)");
  return new ServerEndpoint(m_lower, a);
}

void ServerTransport::ReleaseEndpoint(IEndpoint* endpoint) {
  auto* e = dynamic_cast<ServerEndpoint*>(endpoint);
  QEL_ASSERT_MSG(e, "dynamic_cast<ServerEndpoint*>(pEndpoint)");
  delete e;
}

}  // namespace websocket
}  // namespace transport
