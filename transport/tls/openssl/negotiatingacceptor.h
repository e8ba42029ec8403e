// The TLS handshake of one accepted connection, run on the event loop within
// the negotiation time limit, and the connection it produces.
#pragma once

#include "framework/dispatch/registration.h"
#include "transport/connectionacceptor.h"
#include "transport/tls/openssl/stream.h"
#include "transport/tls/openssl/types.h"
#include "transport/transport.h"

namespace transport {
namespace tls {
namespace openssl {

class Connection : public decorator::Connection {
 public:
  // Takes the SSL object over; the lower connection goes back to its acceptor.
  Connection(cls::connected::IConnection* lower, SSL* ssl)
      : decorator::Connection(lower), m_stream(ssl, lower->AsStream()) {}
  transport::Stream& AsStream() override { return m_stream; }
  const transport::Stream& AsStream() const override { return m_stream; }

 private:
  Stream m_stream;
};

class Acceptor : public LayerAcceptor<Connection> {
 public:
  explicit Acceptor(cls::service::IListener* lowerListener) : LayerAcceptor(lowerListener) {}
};

class NegotiatingAcceptor : public transport::NegotiatingAcceptor<Connection> {
 public:
  NegotiatingAcceptor(cls::service::IListener* lowerListener, SSL_CTX* ctx)
      : transport::NegotiatingAcceptor<Connection>(lowerListener), m_pCtx(ctx) {}
  ~NegotiatingAcceptor() override;

  void StartNegotiation() override;
  void StopNegotiation() override;

 private:
  void OnIO();
  void Wait(bool forWrite);

  SSL_CTX* m_pCtx;
  SSL* m_pSSL = nullptr;
  dispatch::Registration m_io;
};

}  // namespace openssl
}  // namespace tls
}  // namespace transport
