// Token authentication: every connection from below first sends a u16
// little-endian length and the token, within the time limit. A match goes up
// with the lower stream positioned just after the token; anything else is
// closed. Nothing is ever sent back.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/connectionacceptor.h"
#include "transport/negotiatinglistener.h"
#include "transport/token/tokenserver.h"
#include "transport/transport.h"

namespace transport {
namespace token {

class Address : public decorator::Address {
 public:
  Address(const IAddress* lower, const ITokenServer* tokenServer)
      : decorator::Address(lower), m_pTokenServer(tokenServer) {}
  const ITokenServer& GetTokenServer() const { return *m_pTokenServer; }

 private:
  const ITokenServer* m_pTokenServer;
};

class ServerEndpointAddress : public Address {
 public:
  using Address::Address;
};

// The lower connection's stream, unchanged.
class Connection : public decorator::Connection {
 public:
  explicit Connection(cls::connected::IConnection* lower) : decorator::Connection(lower) {}
};

class Acceptor : public LayerAcceptor<Connection> {
 public:
  explicit Acceptor(cls::service::IListener* lowerListener) : LayerAcceptor(lowerListener) {}
};

// Reads the header and then exactly the announced number of bytes, so that
// everything after the token stays in the lower stream.
class ConnectionNegotiator : public NegotiatingAcceptor<Connection> {
 public:
  ConnectionNegotiator(cls::service::IListener* lowerListener, const ServerEndpointAddress& address)
      : NegotiatingAcceptor(lowerListener), m_address(address) {}
  ~ConnectionNegotiator() override { StopNegotiation(); }
  void StartNegotiation() override;
  void StopNegotiation() override;

  // One step over what has arrived: MORE until header and token are whole.
  // Exposed for the fuzzer, which drives it over memory.
  enum class Step { MORE, VALID, INVALID };
  static Step Feed(stream::IInputStream& in, uint8_t header[2], buffer::VarBuffer& headerBuffer,
                   std::vector<uint8_t>& token, buffer::VarBuffer& tokenBuffer, const ITokenServer& server);

 private:
  void OnRead();

  const ServerEndpointAddress& m_address;
  dispatch::Registration m_read;
  uint8_t m_header[2] = {0, 0};
  buffer::VarBuffer m_headerBuffer{m_header, 0, 2};
  std::vector<uint8_t> m_token;
  buffer::VarBuffer m_tokenBuffer;
};

class Listener : public NegotiatingListener<Connection, ConnectionNegotiator, Acceptor> {
 public:
  Listener(cls::service::IListener* lower, const ServerEndpointAddress& address)
      : NegotiatingListener(lower, NEGOTIATION_CAP, "transport.token.Listener"),
        m_pLowerListener(lower),
        m_address(address) {}
  cls::service::IListener* Lower() const { return m_pLowerListener; }

 protected:
  ConnectionNegotiator* CreateNegotiator() override { return new ConnectionNegotiator(m_pLowerListener, m_address); }

 private:
  cls::service::IListener* m_pLowerListener;
  const ServerEndpointAddress& m_address;
};

class ServerEndpoint : public cls::service::IServerEndpoint {
 public:
  ServerEndpoint(cls::service::IServerEndpoint* lower, const ServerEndpointAddress& address)
      : m_pLower(lower), m_address(address.Lower(), &address.GetTokenServer()) {}
  const IAddress* GetLocalAddress() const override { return &m_address; }
  cls::service::IListener* Listen(size_t backlog) override;
  void Cancel(cls::service::IListener* listener) override;
  cls::service::IServerEndpoint* Lower() const { return m_pLower; }

 private:
  cls::service::IServerEndpoint* m_pLower;
  ServerEndpointAddress m_address;
};

class ServerTransport : public decorator::ServerTransport {
 public:
  explicit ServerTransport(cls::service::IServerTransport& lower) : decorator::ServerTransport(lower) {}
  // The address must be a ServerEndpointAddress: the layer needs its token server.
  IEndpoint* AcquireEndpoint(const IAddress* address) override;
  void ReleaseEndpoint(IEndpoint* endpoint) override;
};

}  // namespace token
}  // namespace transport
