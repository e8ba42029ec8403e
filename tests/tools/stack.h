// A session transport stack built bottom-up from options, as the session
// server does: TCP on all IPv4 interfaces, then TLS, WebSocket and token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/listener.h"
#include "transport/transport.h"

namespace transport {
namespace token {
class SimpleTokenServer;
}
}  // namespace transport

namespace tools {

struct StackOptions {
  uint16_t port = 0;  // 0: any free port
  bool tls = true;
  std::string certificate;
  std::string key;
  bool websocket = false;
  bool token = false;
  size_t backlog = 10;
};

class Stack {
 public:
  // Builds and listens: call on the loop. Context failures raise here.
  explicit Stack(const StackOptions& options);
  ~Stack();

  transport::Listener& GetListener() { return *m_pListener; }
  // The TCP port actually bound.
  uint16_t Port() const { return m_port; }
  // The token, when the token layer is on.
  std::vector<uint8_t> Token() const;

 private:
  std::vector<std::unique_ptr<transport::ITransport>> m_transports;
  std::vector<std::unique_ptr<transport::IAddress>> m_addresses;
  std::unique_ptr<transport::token::SimpleTokenServer> m_pTokenServer;
  std::unique_ptr<transport::Listener> m_pListener;
  uint16_t m_port = 0;
};

// The TCP port under a stack's top endpoint.
uint16_t FindTcpPort(transport::IEndpoint& endpoint);

}  // namespace tools
