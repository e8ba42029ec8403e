/*
 * Builds the OpenSSL context that server connections share, after a static object has initialised
 * the library. A server context first obtains a key and a certificate, from files or freshly
 * generated, and then creates the context and installs both in it. The key and certificate belong
 * to the server class and the context to its base, so a constructor that fails halfway releases
 * the first two itself and leaves the rest to the base destructor.
 */
#include "transport/tls/openssl/sslctx.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/qel.h"
#include "transport/tls/exception.h"

namespace transport {
namespace tls {
namespace openssl {

namespace {

// Constant-initialised, so it already holds false when g_startUp's constructor runs.
bool bSSLInitialised = false;

// Every program that links this layer has the library ready before main.
struct StartUp {
  StartUp() { Initialise(); }
} g_startUp;

// Refuses every pass phrase request instead of prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

void Initialise() {
  if (bSSLInitialised) return;
  OPENSSL_init_ssl(0, nullptr);
  bSSLInitialised = true;
}

bool IsInitialised() { return bSSLInitialised; }

EVP_PKEY* GenerateRsaKey(int bits) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (kctx && EVP_PKEY_keygen_init(kctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, bits) > 0)
    EVP_PKEY_keygen(kctx, &key);
  // Also reached with a null context, which the call accepts; key is still null if a step before
  // generation failed.
  EVP_PKEY_CTX_free(kctx);
  return key;
}

X509* SelfSignedCertificate(EVP_PKEY* key, const char* commonName) {
  X509* x509 = X509_new();
  if (!x509) return nullptr;
  // The encoded version counts from zero, so 2 means v3.
  X509_set_version(x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 0);
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  // 365 days of 86400 seconds are 31536000.
  X509_gmtime_adj(X509_getm_notAfter(x509), 31536000L);
  X509_set_pubkey(x509, key);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("GB"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(x509, name);
  // Signing comes last because the signature covers every field set above.
  X509_sign(x509, key, EVP_sha256());
  return x509;
}

SSLCtx::~SSLCtx() { SSL_CTX_free(m_pCtx); }

const SSL_METHOD* SSLCtx::GetSSLMethod() { return TLS_method(); }

void SSLCtx::CreateSSLCtx() {
  QEL_ASSERT_MSG(bSSLInitialised, "bSSLInitialised");
  // The virtual call picks the method: even inside SSLServerCtx's constructor it reaches that
  // class's override and yields the server method.
  m_pCtx = SSL_CTX_new(GetSSLMethod());
  if (!m_pCtx) throw CtxCreationFailedException();
  SSL_CTX_set_min_proto_version(m_pCtx, TLS1_2_VERSION);
  SSL_CTX_set_mode(m_pCtx, SSL_MODE_ENABLE_PARTIAL_WRITE);
}

SSLServerCtx::SSLServerCtx(const std::string& certificatePath, const std::string& keyPath) {
  FILE* f = fopen(keyPath.c_str(), "r");
  if (!f) throw KeyFileException();
  // For an encrypted key the callback supplies no pass phrase, so the result is null and ends as
  // KeyFileException.
  m_pKey = PEM_read_PrivateKey(f, nullptr, NoPassphrase, nullptr);
  fclose(f);
  ERR_clear_error();
  if (!m_pKey) throw KeyFileException();
  f = fopen(certificatePath.c_str(), "r");
  if (f) {
    m_pCert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ERR_clear_error();
  }
  if (!m_pCert) {
    // The destructor does not run for a constructor that throws, so the key is freed here.
    EVP_PKEY_free(m_pKey);
    m_pKey = nullptr;
    throw CertFileException();
  }
  CreateSSLCtxOrRelease();
}

SSLServerCtx::SSLServerCtx() {
  QEL_ASSERT_MSG(bSSLInitialised, "bSSLInitialised");
  m_pKey = GenerateRsaKey(2048);
  QEL_ASSERT_MSG(m_pKey != nullptr, "pKey != nullptr");
  m_pCert = SelfSignedCertificate(m_pKey, "Vantle");
  QEL_ASSERT_MSG(m_pCert != nullptr, "x509 != nullptr");
  CreateSSLCtxOrRelease();
}

SSLServerCtx::~SSLServerCtx() {
  // The context holds its own references to both, so they can go before the base destructor frees
  // it.
  X509_free(m_pCert);
  EVP_PKEY_free(m_pKey);
}

const SSL_METHOD* SSLServerCtx::GetSSLMethod() { return TLS_server_method(); }

void SSLServerCtx::CreateSSLCtxOrRelease() {
  try {
    CreateSSLCtx();
  } catch (...) {
    X509_free(m_pCert);
    EVP_PKEY_free(m_pKey);
    m_pCert = nullptr;
    m_pKey = nullptr;
    throw;
  }
}

void SSLServerCtx::CreateSSLCtx() {
  SSLCtx::CreateSSLCtx();
  // The base destructor still runs when the constructor throws; without the null it would free the
  // context a second time.
  auto fail = [this](auto exception) {
    SSL_CTX_free(m_pCtx);
    m_pCtx = nullptr;
    ERR_clear_error();
    throw exception;
  };
  if (SSL_CTX_use_certificate(m_pCtx, m_pCert) != 1) fail(CertError());
  if (SSL_CTX_use_PrivateKey(m_pCtx, m_pKey) != 1) fail(KeyError());
  if (SSL_CTX_check_private_key(m_pCtx) != 1) fail(KeyCertMismatchException());
}

}  // namespace openssl
}  // namespace tls
}  // namespace transport
