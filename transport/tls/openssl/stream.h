// The TLS stream of one connection: decrypts and encrypts through an SSL
// object whose BIO reads and writes the lower connection's stream.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "transport/tls/openssl/types.h"
#include "transport/transport.h"

namespace transport {
namespace tls {
namespace openssl {

// A source/sink BIO over a stream it does not own; null when BIO_new fails.
BIO* StreamBIONew(stream::WaitableIOStream& stream);
// The same behaviour under another name: a new method (kept by the caller for
// the life of the process), and a BIO of it over a stream.
BIO_METHOD* NewStreamBIOMethod(const char* name);
BIO* StreamBIONew(BIO_METHOD* method, stream::WaitableIOStream& stream);

// The exception for a failed OpenSSL call (ret its result).
std::exception_ptr SSLFailure(SSL* ssl, int ret);

class Stream : public transport::Stream {
 public:
  static constexpr uint64_t PENDING_SIZE = 16384;  // largest plaintext of one record

  // Takes the SSL object over (its BIO already on the lower stream).
  Stream(SSL* ssl, transport::Stream& lower);
  ~Stream() override;

  void SetProperty(const std::string& name, const std::string& value) override;
  std::string GetProperty(const std::string& name) override;

  SSL* GetSSL() const { return m_pSSL; }

  class WaitableOutputStream;

  // Ready while decrypted bytes wait to be read or a failure is stored.
  class WaitableInputStream : public stream::IWaitableInputStream {
   public:
    WaitableInputStream(SSL* ssl, stream::WaitableIOStream& lower) : m_pSSL(ssl), m_lower(lower) {}
    ~WaitableInputStream() override;
    void Read(buffer::VarBuffer& buffer) override;
    waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }
    void Start();

   private:
    friend class Stream;
    void Stop();
    void OnRead();
    void Fail(std::exception_ptr failure);

    SSL* m_pSSL;
    stream::WaitableIOStream& m_lower;
    waitable::FastEvent m_ready;
    dispatch::Registration m_lowerWait;
    bool m_wantsWrite = false;
    std::exception_ptr m_failure;
  };

  // Ready while nothing is pending or a failure is stored. A write that
  // cannot go out at once keeps at most one record's worth of the caller's
  // bytes, and the rest stays with the caller.
  class WaitableOutputStream : public stream::IWaitableOutputStream {
   public:
    WaitableOutputStream(SSL* ssl, stream::WaitableIOStream& lower);
    ~WaitableOutputStream() override;
    uint64_t Write(const buffer::Buffer& data) override;
    waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }
    void Start();
    uint64_t PendingLength() const { return m_pendingLength - m_pendingOffset; }

   private:
    void Stop();
    void OnWrite();
    [[noreturn]] void Fail(std::exception_ptr failure);
    void Store(std::exception_ptr failure);

    SSL* m_pSSL;
    stream::WaitableIOStream& m_lower;
    uint8_t* m_pPending;
    uint64_t m_pendingOffset = 0;
    uint64_t m_pendingLength = 0;
    waitable::FastEvent m_ready;
    dispatch::Registration m_lowerWait;
    bool m_wantsRead = false;
    std::exception_ptr m_failure;
  };

 private:
  SSL* m_pSSL;
  transport::Stream& m_lower;
  WaitableInputStream m_input;
  WaitableOutputStream m_output;
};

}  // namespace openssl
}  // namespace tls
}  // namespace transport
