/*
 * Builds one OpenSSL context on the first CreateSSLCtx() call, together with its key and
 * certificate, and frees all three with the object.
 */
#include "transport/ssl/sslctx.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "framework/memory/memory.h"
#include "transport/tls/openssl/sslctx.h"

namespace ssl {

namespace {
const char* const COMMON_NAME = "ZEL";
}  // namespace

SSLCtx::SSLCtx(int keyBits) : m_keyBits(keyBits) { transport::tls::openssl::Initialise(); }

SSLCtx::~SSLCtx() {
  X509_free(m_pCert);
  EVP_PKEY_free(m_pKey);
  SSL_CTX_free(m_pCtx);
}

const SSL_METHOD* SSLCtx::GetSSLMethod() { return TLS_method(); }

SSL_CTX* SSLCtx::CreateSSLCtx() {
  // m_pCtx is set before the key is made, so a key or certificate that failed is not tried again.
  if (m_pCtx) return m_pCtx;
  m_pCtx = SSL_CTX_new(GetSSLMethod());
  if (!m_pCtx) {
    ERR_clear_error();
    throw memory::OutOfMemoryException();
  }
  SSL_CTX_set_mode(m_pCtx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // A viewer cannot make the server renegotiate in the middle of a stream.
  SSL_CTX_set_options(m_pCtx, SSL_OP_NO_RENEGOTIATION);
  m_pKey = transport::tls::openssl::GenerateRsaKey(m_keyBits);
  if (m_pKey) m_pCert = transport::tls::openssl::SelfSignedCertificate(m_pKey, COMMON_NAME);
  if (m_pCert) {
    // The context takes its own references to both, so the destructor still has to free these.
    SSL_CTX_use_certificate(m_pCtx, m_pCert);
    SSL_CTX_use_PrivateKey(m_pCtx, m_pKey);
  }
  // OpenSSL's error queue belongs to the thread; entries left in it would mislead a later
  // SSL_get_error().
  ERR_clear_error();
  return m_pCtx;
}

const SSL_METHOD* SSLServerCtx::GetSSLMethod() { return TLS_server_method(); }

}  // namespace ssl
