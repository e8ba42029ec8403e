// The server context of the stand-alone TLS stream: an RSA key and a
// self-signed certificate (C=GB, CN=ZEL) made once by its owner and shared by
// every stream built over it, so a new viewer never waits for a key. No
// minimum protocol version is set: OpenSSL's own defaults decide.
#pragma once

struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct x509_st;

namespace ssl {

class SSLCtx {
 public:
  explicit SSLCtx(int keyBits);
  virtual ~SSLCtx();
  virtual const ssl_method_st* GetSSLMethod();
  // Makes the key, the certificate and the context (once; later calls return
  // the same context). A key or certificate that cannot be made leaves a
  // context every handshake fails with; memory::OutOfMemoryException when no
  // context can be made at all.
  virtual ssl_ctx_st* CreateSSLCtx();

  ssl_ctx_st* Get() const { return m_pCtx; }
  x509_st* GetCertificate() const { return m_pCert; }
  int GetKeyBits() const { return m_keyBits; }

 private:
  SSLCtx(const SSLCtx&) = delete;
  SSLCtx& operator=(const SSLCtx&) = delete;

  ssl_ctx_st* m_pCtx = nullptr;
  int m_keyBits;
  evp_pkey_st* m_pKey = nullptr;
  x509_st* m_pCert = nullptr;
};

class SSLServerCtx : public SSLCtx {
 public:
  explicit SSLServerCtx(int keyBits = 2048) : SSLCtx(keyBits) {}
  const ssl_method_st* GetSSLMethod() override;
};

}  // namespace ssl
