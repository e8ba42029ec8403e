// OpenSSL server contexts: from PEM files or with a freshly generated
// self-signed certificate. Minimum TLS 1.2, partial writes enabled.
#pragma once

#include <string>

#include "transport/tls/openssl/types.h"

namespace transport {
namespace tls {
namespace openssl {

// Initialises the library once per process; contexts and streams assert it.
void Initialise();
bool IsInitialised();

// An RSA key of that size; null when generation fails.
EVP_PKEY* GenerateRsaKey(int bits);
// A self-signed X.509 v3 certificate for the key: serial 0, valid for 365 days
// from now, subject and issuer C=GB and CN=commonName, signed with SHA-256;
// null when it cannot be made.
X509* SelfSignedCertificate(EVP_PKEY* key, const char* commonName);

class SSLCtx {
 public:
  SSLCtx() = default;
  virtual ~SSLCtx();
  virtual const SSL_METHOD* GetSSLMethod();
  SSL_CTX* Get() const { return m_pCtx; }

 protected:
  virtual void CreateSSLCtx();
  SSL_CTX* m_pCtx = nullptr;

 private:
  SSLCtx(const SSLCtx&) = delete;
  SSLCtx& operator=(const SSLCtx&) = delete;
};

class SSLServerCtx : public SSLCtx {
 public:
  // From PEM files. A key protected by a pass phrase is refused, never prompted for.
  SSLServerCtx(const std::string& certificatePath, const std::string& keyPath);
  // RSA-2048 key and a self-signed certificate: C=GB, CN=Vantle, serial 0, 365 days, SHA-256.
  SSLServerCtx();
  ~SSLServerCtx() override;
  const SSL_METHOD* GetSSLMethod() override;
  X509* GetCertificate() const { return m_pCert; }

 protected:
  void CreateSSLCtx() override;

 private:
  // Both constructors end here: on failure the key and certificate go too.
  void CreateSSLCtxOrRelease();
  EVP_PKEY* m_pKey = nullptr;
  X509* m_pCert = nullptr;
};

}  // namespace openssl
}  // namespace tls
}  // namespace transport
