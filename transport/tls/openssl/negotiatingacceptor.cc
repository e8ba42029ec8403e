/*
 * Runs the server side of a TLS handshake as a chain of one-shot waits on the lower connection.
 * StartNegotiation puts an SSL object over that connection's stream and waits for input; each
 * wake-up calls SSL_accept once and ends in another wait, a finished connection or a failure.
 * StopNegotiation frees the SSL object unless a connection took it, which a null m_pSSL records.
 */
#include "transport/tls/openssl/negotiatingacceptor.h"

#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "transport/tls/openssl/sslctx.h"

namespace transport {
namespace tls {
namespace openssl {

NegotiatingAcceptor::~NegotiatingAcceptor() { StopNegotiation(); }

void NegotiatingAcceptor::StartNegotiation() {
  transport::NegotiatingAcceptor<Connection>::StartNegotiation();
  QEL_ASSERT_MSG(IsInitialised(), "bSSLInitialised");
  m_pSSL = SSL_new(m_pCtx);
  if (!m_pSSL) throw stream::EOSException();
  BIO* bio = StreamBIONew(m_pLowerConnection->AsStream());
  if (!bio) throw stream::EOSException();
  // One BIO serves both directions and belongs to the SSL object from here on, so SSL_free
  // releases it too.
  SSL_set_bio(m_pSSL, bio, bio);
  SSL_set_accept_state(m_pSSL);
  Wait(false);
}

// Removes the waits and frees the handshake's SSL object (unless the
// connection took it) before the lower connection goes back.
void NegotiatingAcceptor::StopNegotiation() {
  m_io.Remove();
  if (m_pSSL) SSL_free(std::exchange(m_pSSL, nullptr));
  transport::NegotiatingAcceptor<Connection>::StopNegotiation();
}

void NegotiatingAcceptor::Wait(bool forWrite) {
  QEL_ASSERT_MSG(!m_io.Present(), "m_pDispatcherEntry == nullptr");
  transport::Stream& lower = m_pLowerConnection->AsStream();
  if (forWrite)
    m_io.Add(lower.WaitableOutput(), [this] { OnIO(); });
  else
    m_io.Add(lower.WaitableInput(), [this] { OnIO(); });
}

void NegotiatingAcceptor::OnIO() {
  QEL_ASSERT_MSG(m_io.Present(), "m_pDispatcherEntry");
  // Removed first because Wait asserts that no registration is present.
  m_io.Remove();
  QEL_ASSERT_MSG(m_pSSL, "pSSL");
  ERR_clear_error();
  int r = SSL_accept(m_pSSL);
  if (r == 1) {
    Connection* c = nullptr;
    try {
      c = new Connection(m_pLowerConnection, m_pSSL);
    } catch (...) {
      NegotiationFailed(std::current_exception());
      return;
    }
    // Cleared only once the constructor has returned: if it throws, StopNegotiation still has to
    // free the SSL object.
    m_pSSL = nullptr;
    Succeeded(c);
    return;
  }
  if (r < 0) {
    int err = SSL_get_error(m_pSSL, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      try {
        Wait(err == SSL_ERROR_WANT_WRITE);
      } catch (...) {
        NegotiationFailed(std::current_exception());
      }
      return;
    }
  }
  NegotiationFailed(SSLFailure(m_pSSL, r));
}

}  // namespace openssl
}  // namespace tls
}  // namespace transport
