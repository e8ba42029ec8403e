// The WebSocket layer of a transport stack, served by websocketpp over the
// lower layer's connections. The handshake must offer the subprotocol "binary".
#pragma once

#include <deque>

#include "transport/connectionacceptor.h"
#include "transport/transport.h"
#include "transport/websocket/stream.h"

namespace transport {
namespace websocket {

class Address : public decorator::Address {
 public:
  explicit Address(const IAddress* lower) : decorator::Address(lower) {}
};

class Acceptor : public ConnectionAcceptor<Connection> {
 public:
  ~Acceptor() override { DropHeld(); }
  void DeleteConnection(cls::connected::IConnection* connection) override;
};

class Listener : public cls::service::IListener {
 public:
  explicit Listener(Server& server) : m_server(server) {}
  ~Listener() override;
  cls::service::IAcceptor* Accept() override;
  void Cancel(cls::service::IAcceptor* acceptor) override;
  void OnWebsocketOpen(websocketpp::connection_hdl handle);
  size_t Queued() const { return m_opened.size(); }

 private:
  // Hands an opened connection to an acceptor.
  void Claim(Acceptor* acceptor, Connection* connection);
  Server& m_server;
  std::deque<Acceptor*> m_acceptors;
  std::deque<Connection*> m_opened;
};

class ServerEndpoint : public cls::service::IServerEndpoint {
 public:
  ServerEndpoint(cls::service::IServerTransport& lower, const Address* address);
  ~ServerEndpoint() override;
  const IAddress* GetLocalAddress() const override { return nullptr; }
  cls::service::IListener* Listen(size_t backlog) override;
  void Cancel(cls::service::IListener* listener) override;
  // The lower endpoint, once listening.
  IEndpoint* LowerEndpoint() const;
  Server& GetServer() { return m_server; }

 private:
  cls::service::IServerTransport& m_lower;
  const Address* m_pAddress;
  Server m_server;
};

class ServerTransport : public cls::service::IServerTransport {
 public:
  explicit ServerTransport(cls::service::IServerTransport& lower) : m_lower(lower) {}
  // The address must be a websocket::Address.
  IEndpoint* AcquireEndpoint(const IAddress* address) override;
  void ReleaseEndpoint(IEndpoint* endpoint) override;

 private:
  cls::service::IServerTransport& m_lower;
};

}  // namespace websocket
}  // namespace transport
