// The TLS layer of a transport stack: one server context per endpoint, one
// handshake per accepted connection.
#pragma once

#include <memory>

#include "transport/negotiatinglistener.h"
#include "transport/tls/address.h"
#include "transport/tls/openssl/negotiatingacceptor.h"
#include "transport/tls/openssl/sslctx.h"
#include "transport/transport.h"

namespace transport {
namespace tls {
namespace openssl {

// Supplies NegotiatingListener with TLS negotiators. The lower listener and the context are both
// borrowed and must outlive it.
class Listener : public NegotiatingListener<Connection, NegotiatingAcceptor, Acceptor> {
 public:
  Listener(cls::service::IListener* lower, SSL_CTX* ctx)
      : NegotiatingListener(lower, NEGOTIATION_CAP, "transport.tls.openssl.Listener"),
        m_pLowerListener(lower),
        m_pCtx(ctx) {}
  cls::service::IListener* Lower() const { return m_pLowerListener; }

 protected:
  // All negotiators of a listener work from the one context, so it is set up once and not per
  // connection.
  NegotiatingAcceptor* CreateNegotiator() override { return new NegotiatingAcceptor(m_pLowerListener, m_pCtx); }

 private:
  cls::service::IListener* m_pLowerListener;
  SSL_CTX* m_pCtx;
};

// Owns its address and context but not the lower endpoint, which goes back through the lower
// transport.
class ServerEndpoint : public cls::service::IServerEndpoint {
 public:
  ServerEndpoint(cls::service::IServerEndpoint* lower, std::unique_ptr<Address> address,
                 std::unique_ptr<SSLServerCtx> ctx)
      : m_pLower(lower), m_pAddress(std::move(address)), m_pCtx(std::move(ctx)) {}
  const IAddress* GetLocalAddress() const override { return m_pAddress.get(); }
  cls::service::IListener* Listen(size_t backlog) override;
  void Cancel(cls::service::IListener* listener) override;
  cls::service::IServerEndpoint* Lower() const { return m_pLower; }
  // Dereferences without a check: the constructor must be given a context, as AcquireEndpoint does
  // on both of its branches.
  SSLServerCtx& GetContext() const { return *m_pCtx; }

 private:
  cls::service::IServerEndpoint* m_pLower;
  std::unique_ptr<Address> m_pAddress;
  // Listeners keep the raw SSL_CTX taken from here, so it must stay in place while one of them can
  // still create a negotiator.
  std::unique_ptr<SSLServerCtx> m_pCtx;
};

// An endpoint acquired here must be released here: ReleaseEndpoint treats it as this layer's
// ServerEndpoint.
class ServerTransport : public decorator::ServerTransport {
 public:
  explicit ServerTransport(cls::service::IServerTransport& lower) : decorator::ServerTransport(lower) {}
  // Context failures (missing or unusable PEM files) raise from here.
  IEndpoint* AcquireEndpoint(const IAddress* address) override;
  void ReleaseEndpoint(IEndpoint* endpoint) override;
};

}  // namespace openssl
}  // namespace tls
}  // namespace transport
