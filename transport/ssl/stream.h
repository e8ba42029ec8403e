// The stand-alone TLS stream over one accepted socket's byte streams: an SSL
// BIO over a BIO of those streams. The handshake runs on the loop, bounded in
// time, so one silent viewer never holds up the others; afterwards reads and
// writes go through OpenSSL. The input is ready while OpenSSL holds decrypted
// bytes as well as while the socket is readable, so records that arrived
// together never wait for more traffic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "framework/dispatch/registration.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"

struct bio_st;
struct ssl_st;

namespace ssl {

class SSLCtx;
class SSLServerCtx;

namespace stream {

constexpr uint64_t HANDSHAKE_LIMIT_NS = 5000000000ull;
// The largest plaintext of one record.
constexpr uint64_t WRITE_BUFFER_SIZE = 16384;

// The lower streams must be non-blocking while the handshake runs.
class WaitableIOStream : public ::stream::WaitableIOStream {
 public:
  class WaitableInputStream final : public ::stream::IWaitableInputStream {
   public:
    WaitableInputStream(const ::stream::WaitableIOStream& lower, bio_st* sslBio);
    // Nothing arrived: WouldBlockException. The peer's close, a reset or a
    // TLS failure: EOSException, now and on every later read.
    void Read(buffer::VarBuffer& b) override;
    waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }
    // Follows the socket from now on (after the handshake).
    void Start();

   private:
    // Not ready until the socket is readable, or writable when OpenSSL must
    // send before it can read.
    void Wait(bool forWrite);
    [[noreturn]] void End();

    const ::stream::WaitableIOStream& m_lower;
    bio_st* m_pBio;
    ssl_st* m_pSSL;
    waitable::FastEvent m_ready;
    dispatch::Registration m_lowerWait;
    bool m_started = false;
    bool m_ended = false;
  };

  // Ready when the socket is. A write that cannot go out at once leaves its
  // record with OpenSSL; the caller offers the same bytes again (as every
  // buffered writer does), which the retry needs.
  class WaitableOutputStream final : public ::stream::IWaitableOutputStream {
   public:
    WaitableOutputStream(::stream::IWaitableOutputStream& lower, bio_st* sslBio);
    ~WaitableOutputStream() override;
    // Returns the bytes taken (fewer than offered when the socket filled);
    // none: WouldBlockException; a TLS failure or the peer gone: EOSException.
    uint64_t Write(const buffer::Buffer& b) override;
    waitable::WaitObject AsWaitObject() override { return m_lower.AsWaitObject(); }

   private:
    WaitableOutputStream(const WaitableOutputStream&) = delete;
    WaitableOutputStream& operator=(const WaitableOutputStream&) = delete;
    ::stream::IWaitableOutputStream& m_lower;
    bio_st* m_pBio;
    ssl_st* m_pSSL;
    uint8_t* m_pBuffer;
  };

  // Frees the BIO chain without a close notification; the lower streams and
  // their socket stay with the owner.
  ~WaitableIOStream() override;
  ssl_st* GetSSL() const { return m_pSSL; }
  WaitableInputStream& GetInput() { return *m_pInput; }
  WaitableOutputStream& GetOutput() { return *m_pOutput; }

 protected:
  // memory::OutOfMemoryException when the chain or the buffer cannot be made.
  WaitableIOStream(const ::stream::WaitableIOStream& lower, SSLCtx& ctx, bool server);
  const ::stream::WaitableIOStream& Lower() const { return m_lower; }

 private:
  WaitableIOStream(const WaitableIOStream&) = delete;
  WaitableIOStream& operator=(const WaitableIOStream&) = delete;

  // The BIO's data: stays at this address for the stream's life.
  ::stream::WaitableIOStream m_lower;
  bio_st* m_pBio = nullptr;
  ssl_st* m_pSSL = nullptr;
  std::unique_ptr<WaitableInputStream> m_pInput;
  std::unique_ptr<WaitableOutputStream> m_pOutput;
};

class WaitableServerStream final : public WaitableIOStream {
 public:
  typedef std::function<void(bool complete)> Handler;

  WaitableServerStream(const ::stream::WaitableIOStream& lower, SSLServerCtx& ctx);
  ~WaitableServerStream() override;

  // Starts the handshake: done(true) once it is complete, done(false) when it
  // failed or did not finish within limitNs. done runs from the loop, never
  // inside Accept, as the stream's last step: it may destroy the stream.
  // exception::RCException when the loop cannot wait for the socket.
  void Accept(Handler done, uint64_t limitNs = HANDSHAKE_LIMIT_NS);
  bool IsAccepted() const { return m_accepted; }

 private:
  void Step();
  void Finish(bool complete);

  Handler m_done;
  waitable::Timer m_deadline;
  dispatch::Registration m_timeout;
  dispatch::Registration m_io;
  bool m_accepted = false;
};

}  // namespace stream
}  // namespace ssl
