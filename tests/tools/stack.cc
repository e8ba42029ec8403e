/*
 * Builds a listening stack by wrapping: each optional layer takes the transport and address below
 * it and becomes the new top, on which the listener is opened. The bound port is then found by
 * walking the endpoints back down to TCP, which gives the real number when port 0 was asked for.
 * Destruction runs from the listener downwards, since upper layers refer to lower ones.
 */
#include "tests/tools/stack.h"

#include "transport/tcp/transport.h"
#include "transport/tls/openssl/transport.h"
#include "transport/token/listener.h"
#include "transport/token/tokenserver.h"
#include "transport/websocket/service.h"

namespace tools {

uint16_t FindTcpPort(transport::IEndpoint& endpoint) {
  transport::IEndpoint* e = &endpoint;
  // Each pass steps one layer down until TCP is found; a missing lower endpoint or an unknown kind
  // gives 0.
  while (e) {
    if (auto* t = dynamic_cast<transport::tcp::ServerEndpoint*>(e))
      return static_cast<const transport::tcp::Address*>(t->GetLocalAddress())->Get().GetPort();
    if (auto* t = dynamic_cast<transport::token::ServerEndpoint*>(e)) {
      e = t->Lower();
    } else if (auto* t = dynamic_cast<transport::tls::openssl::ServerEndpoint*>(e)) {
      e = t->Lower();
    } else if (auto* t = dynamic_cast<transport::websocket::ServerEndpoint*>(e)) {
      e = t->LowerEndpoint();
    } else {
      return 0;
    }
  }
  return 0;
}

Stack::Stack(const StackOptions& o) {
  auto* tcp = new transport::tcp::ServerTransport();
  m_transports.emplace_back(tcp);
  m_addresses.emplace_back(
      new transport::tcp::Address(network::tcp::Address(network::Address::Protocol::IPV4, o.port)));
  transport::cls::service::IServerTransport* top = tcp;
  if (o.tls) {
    auto* tls = new transport::tls::openssl::ServerTransport(*top);
    m_transports.emplace_back(tls);
    // The argument is evaluated before the vector grows, so back() is still the address of the
    // layer below.
    m_addresses.emplace_back(new transport::tls::Address(m_addresses.back().get(), o.certificate, o.key));
    top = tls;
  }
  if (o.websocket) {
    auto* ws = new transport::websocket::ServerTransport(*top);
    m_transports.emplace_back(ws);
    m_addresses.emplace_back(new transport::websocket::Address(m_addresses.back().get()));
    top = ws;
  }
  if (o.token) {
    // Created before the token address, which is given a raw pointer to it. The token is 128 bytes
    // long.
    m_pTokenServer.reset(new transport::token::SimpleTokenServer(128));
    auto* tk = new transport::token::ServerTransport(*top);
    m_transports.emplace_back(tk);
    m_addresses.emplace_back(
        new transport::token::ServerEndpointAddress(m_addresses.back().get(), m_pTokenServer.get()));
    top = tk;
  }
  m_pListener.reset(new transport::Listener(*top, *m_addresses.back(), o.backlog));
  m_port = FindTcpPort(m_pListener->GetServerEndpoint());
}

Stack::~Stack() {
  // The listener was built on the top transport and address, so it goes before both. The vectors
  // are then popped by hand because their own destructors promise no such order.
  m_pListener.reset();
  // Top-down.
  while (!m_transports.empty()) m_transports.pop_back();
  while (!m_addresses.empty()) m_addresses.pop_back();
}

std::vector<uint8_t> Stack::Token() const {
  if (!m_pTokenServer) return {};
  buffer::HeapBuffer t = m_pTokenServer->GetToken();
  return std::vector<uint8_t>(t.Data(), t.Data() + t.Size());
}

}  // namespace tools
