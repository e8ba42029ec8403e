/*
 * Builds the TLS layer's endpoints and listeners over those of the transport below.
 * AcquireEndpoint takes the lower endpoint first, then creates the certificate context and hands
 * both to a ServerEndpoint, whose Listen wraps a lower listener. The context stays with the
 * endpoint and listeners only borrow it, so a listener must be cancelled before its endpoint is
 * released.
 */
#include "transport/tls/openssl/transport.h"

namespace transport {
namespace tls {
namespace openssl {

cls::service::IListener* ServerEndpoint::Listen(size_t backlog) {
  SSL_CTX* ctx = m_pCtx->Get();
  return ListenOver<Listener>(*m_pLower, backlog,
                              [ctx](cls::service::IListener* lower) { return new Listener(lower, ctx); });
}

void ServerEndpoint::Cancel(cls::service::IListener* listener) { CancelOver<Listener>(*m_pLower, listener); }

IEndpoint* ServerTransport::AcquireEndpoint(const IAddress* address) {
  const auto* tlsAddress = dynamic_cast<const Address*>(address);
  // A null address is allowed and reaches the lower transport as null too; an address of another
  // type is not.
  QEL_ASSERT_MSG(!address || tlsAddress, "!pAddress || dynamic_cast<const tls::Address*>(pAddress)");
  const IAddress* lowerAddress = tlsAddress ? tlsAddress->Lower() : nullptr;
  IEndpoint* lower = Lower().AcquireEndpoint(lowerAddress);
  auto* lowerServer = dynamic_cast<cls::service::IServerEndpoint*>(lower);
  QEL_ASSERT_MSG(lowerServer, "pEndpoint");
  try {
    std::unique_ptr<Address> local;
    std::unique_ptr<SSLServerCtx> ctx;
    if (tlsAddress) {
      local.reset(new Address(lowerAddress, tlsAddress->GetCertificatePath(), tlsAddress->GetKeyPath()));
      if (!tlsAddress->GetCertificatePath().empty() && !tlsAddress->GetKeyPath().empty())
        ctx.reset(new SSLServerCtx(tlsAddress->GetCertificatePath(), tlsAddress->GetKeyPath()));
      else
        ctx.reset(new SSLServerCtx());
    } else {
      local.reset(new Address());
      ctx.reset(new SSLServerCtx());
    }
    return new ServerEndpoint(lowerServer, std::move(local), std::move(ctx));
  } catch (...) {
    // The lower endpoint is held by raw pointer, so a context that fails to load would otherwise
    // leave it acquired.
    Lower().ReleaseEndpoint(lower);
    throw;
  }
}

void ServerTransport::ReleaseEndpoint(IEndpoint* endpoint) { ReleaseOver<ServerEndpoint>(Lower(), endpoint); }

}  // namespace openssl
}  // namespace tls
}  // namespace transport
