/*
 * Runs TLS over a borrowed pair of byte streams by stacking an SSL BIO on a BIO of those streams.
 * The input and output halves share that one chain and its SSL object. WaitableServerStream drives
 * the handshake in steps from loop events and starts the input half only when it succeeds; until
 * then reads report would-block. From then on the input half keeps its own ready event, because
 * the socket alone cannot tell whether OpenSSL still holds decrypted bytes.
 */
#include "transport/ssl/stream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "framework/logging/processlogfile.h"
#include "framework/memory/memory.h"
#include "runtime/qel.h"
#include "transport/ssl/sslctx.h"
#include "transport/ssl/streambio.h"
#include "transport/tls/openssl/stream.h"

namespace ssl {

namespace openssl {

BIO_METHOD* StreamBioMethod() {
  static BIO_METHOD* method = transport::tls::openssl::NewStreamBIOMethod("QEL stream");
  return method;
}

BIO* StreamBIONew(::stream::WaitableIOStream& stream) {
  return transport::tls::openssl::StreamBIONew(StreamBioMethod(), stream);
}

}  // namespace openssl

namespace stream {

namespace {

typedef logging::ProcessLogFile Log;
const char* const ACCEPT = "ssl.stream.WaitableIOStream.Accept";
const char* const READ = "ssl.stream.WaitableIOStream.Read";
const char* const WRITE = "ssl.stream.WaitableIOStream.Write";

// The SSL object stays owned by the BIO: callers borrow the pointer and must not free it.
SSL* SSLOf(BIO* sslBio) {
  SSL* ssl = nullptr;
  BIO_get_ssl(sslBio, &ssl);
  QEL_ASSERT_MSG(ssl != nullptr, "pSSL");
  return ssl;
}

}  // namespace

// ---- the chain

WaitableIOStream::WaitableIOStream(const ::stream::WaitableIOStream& lower, SSLCtx& ctx, bool server) : m_lower(lower) {
  // The second argument is OpenSSL's client flag, hence 0 for a server.
  m_pBio = BIO_new_ssl(ctx.CreateSSLCtx(), server ? 0 : 1);
  if (!m_pBio) {
    ERR_clear_error();
    throw memory::OutOfMemoryException();
  }
  BIO* streamBio = openssl::StreamBIONew(m_lower);
  if (!streamBio) {
    // The two BIOs are not linked yet, so this frees the SSL BIO alone; after BIO_push() the same
    // call frees both.
    BIO_free_all(m_pBio);
    ERR_clear_error();
    throw memory::OutOfMemoryException();
  }
  BIO_push(m_pBio, streamBio);
  m_pSSL = SSLOf(m_pBio);
  // Destroying the chain sends nothing: the owner may be dropping a peer
  // that stopped reading, over a blocking socket.
  SSL_set_quiet_shutdown(m_pSSL, 1);
  try {
    m_pInput.reset(new WaitableInputStream(m_lower, m_pBio));
    m_pOutput.reset(new WaitableOutputStream(m_lower.WaitableOutput(), m_pBio));
  } catch (...) {
    // The destructor does not run when the constructor throws, so the chain is freed here, after
    // the half that points into it.
    m_pInput.reset();
    BIO_free_all(m_pBio);
    throw;
  }
  Attach(static_cast<::stream::IWaitableInputStream&>(*m_pInput));
  Attach(static_cast<::stream::IWaitableOutputStream&>(*m_pOutput));
}

WaitableIOStream::~WaitableIOStream() {
  m_pInput.reset();
  m_pOutput.reset();
  BIO_free_all(m_pBio);
  ERR_clear_error();
}

// ---- input half

WaitableIOStream::WaitableInputStream::WaitableInputStream(const ::stream::WaitableIOStream& lower, BIO* sslBio)
    : m_lower(lower), m_pBio(sslBio), m_pSSL(SSLOf(sslBio)) {}

void WaitableIOStream::WaitableInputStream::Start() {
  m_started = true;
  // Bytes already decrypted will not make the socket readable again, so they have to set the event
  // themselves.
  if (SSL_pending(m_pSSL) > 0)
    m_ready.Set();
  else
    Wait(false);
}

// Swaps the current wait for a one-shot wait on one lower direction. The event is unset first, so
// it is set again only by that wait or by the failure below.
void WaitableIOStream::WaitableInputStream::Wait(bool forWrite) {
  m_ready.Unset();
  m_lowerWait.Remove();
  try {
    if (forWrite)
      m_lowerWait.AddOnce(m_lower.WaitableOutput(), [this] { m_ready.Set(); });
    else
      m_lowerWait.AddOnce(m_lower.WaitableInput(), [this] { m_ready.Set(); });
  } catch (const exception::RCException&) {
    // A socket the loop cannot wait for ends this stream only.
    m_ended = true;
    // Wakes the reader, whose next Read() finds m_ended and throws EOSException.
    m_ready.Set();
  }
}

// Leaves the event set for good, so whoever waits on the input later wakes and gets the same
// EOSException from Read().
void WaitableIOStream::WaitableInputStream::End() {
  m_ended = true;
  m_lowerWait.Remove();
  m_ready.Set();
  throw ::stream::EOSException();
}

void WaitableIOStream::WaitableInputStream::Read(buffer::VarBuffer& b) {
  if (m_ended) throw ::stream::EOSException();
  if (!m_started) throw ::stream::WouldBlockException();
  // OpenSSL reads nothing into no room and would report it as the end.
  if (b.Room() == 0) return;
  const uint64_t before = b.Filled();
  // BIO_read() takes an int, so a room of 3 GiB is offered as INT_MAX bytes.
  const int room = int(std::min<uint64_t>(b.Room(), INT_MAX));
  ERR_clear_error();
  const int r = BIO_read(m_pBio, b.End(), room);
  Log::Debug(READ, "Length %lu => %d", (unsigned long)before, r);
  if (r > 0) {
    b.AddFilled(std::min<uint64_t>(uint64_t(r), uint64_t(room)));
    // Decrypted bytes left over keep the stream ready; otherwise the socket
    // says when there is more.
    if (SSL_pending(m_pSSL) <= 0) Wait(false);
    return;
  }
  if (r == 0) End();
  // SSL_get_error() looks at the thread's error queue, so it must come before the queue is
  // cleared.
  const int error = SSL_get_error(m_pSSL, r);
  ERR_clear_error();
  Log::Debug(READ, "openssl error %d", error);
  if (error == SSL_ERROR_WANT_READ) {
    Wait(false);
    throw ::stream::WouldBlockException();
  }
  if (error == SSL_ERROR_WANT_WRITE) {
    Wait(true);
    return;
  }
  End();
}

// ---- output half

WaitableIOStream::WaitableOutputStream::WaitableOutputStream(::stream::IWaitableOutputStream& lower, BIO* sslBio)
    : m_lower(lower),
      m_pBio(sslBio),
      m_pSSL(SSLOf(sslBio)),
      m_pBuffer(static_cast<uint8_t*>(memory::Alloc(WRITE_BUFFER_SIZE))) {}

WaitableIOStream::WaitableOutputStream::~WaitableOutputStream() { QELMemFree(m_pBuffer); }

// Sends the data in pieces of at most WRITE_BUFFER_SIZE: 40000 bytes go as 16384, 16384 and 7232.
// If the third would block, the result is 32768 and the caller offers the last 7232 again. Empty
// data returns 0 without touching OpenSSL. A failure throws even when earlier pieces were taken.
uint64_t WaitableIOStream::WaitableOutputStream::Write(const buffer::Buffer& data) {
  uint64_t written = 0;
  while (written < data.Size()) {
    // A retry after a would-block copies the same bytes into the same buffer,
    // so OpenSSL sees exactly what it holds a record of.
    const uint64_t n = std::min<uint64_t>(data.Size() - written, WRITE_BUFFER_SIZE);
    memcpy(m_pBuffer, data.Data() + written, size_t(n));
    ERR_clear_error();
    const int r = BIO_write(m_pBio, m_pBuffer, int(n));
    if (r == 0) {
      Log::Debug(WRITE, "openssl EOS");
      throw ::stream::EOSException();
    }
    if (r < 0) {
      if (BIO_should_retry(m_pBio)) {
        ERR_clear_error();
        Log::Debug(WRITE, "openssl retry");
        // With nothing taken the caller must learn that it has to wait; after some progress the
        // count is returned instead.
        if (written == 0) throw ::stream::WouldBlockException();
        break;
      }
      const int error = SSL_get_error(m_pSSL, r);
      ERR_clear_error();
      Log::Debug(WRITE, "openssl error %d", error);
      throw ::stream::EOSException();
    }
    written += uint64_t(r);
    Log::Debug(WRITE, "openssl written +%d = %zu", r, size_t(written));
  }
  Log::Debug(WRITE, "Length %zu => %zu", size_t(data.Size()), size_t(written));
  return written;
}

// ---- server side

WaitableServerStream::WaitableServerStream(const ::stream::WaitableIOStream& lower, SSLServerCtx& ctx)
    : WaitableIOStream(lower, ctx, true) {}

WaitableServerStream::~WaitableServerStream() = default;

// Arms two registrations, the socket for the next handshake step and the timer for the whole
// handshake; whichever ends it goes through Finish(). The handler is stored last, so an Accept()
// that throws leaves m_done empty.
void WaitableServerStream::Accept(Handler done, uint64_t limitNs) {
  QEL_ASSERT_MSG(!m_done && !m_accepted, "!m_done");
  m_deadline.SetDelay(limitNs);
  // The viewer speaks first: nothing to do before its hello arrives.
  m_io.AddOnce(Lower().WaitableInput(), [this] { Step(); });
  try {
    m_timeout.AddOnce(m_deadline, [this] {
      Log::Debug(ACCEPT, "handshake not complete in time");
      Finish(false);
    });
  } catch (...) {
    // Without this a Step() could still run for a handshake the caller was told had not started.
    m_io.Remove();
    throw;
  }
  m_done = std::move(done);
}

// Each call takes the handshake as far as the socket allows, then waits once for the direction
// OpenSSL asks for. The deadline is not restarted between steps, so a peer sending byte by byte
// gains no time.
void WaitableServerStream::Step() {
  ERR_clear_error();
  const int r = SSL_accept(GetSSL());
  Log::Debug(ACCEPT, "SSL_accept() => %d", r);
  if (r == 1) {
    // State and input are settled before Finish(), because the handler may read from the stream or
    // destroy it.
    m_accepted = true;
    GetInput().Start();
    Finish(true);
    return;
  }
  const int error = SSL_get_error(GetSSL(), r);
  ERR_clear_error();
  try {
    if (error == SSL_ERROR_WANT_READ) {
      m_io.AddOnce(Lower().WaitableInput(), [this] { Step(); });
      return;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      m_io.AddOnce(Lower().WaitableOutput(), [this] { Step(); });
      return;
    }
  } catch (const exception::RCException&) {
  }
  // Reached on a TLS failure and also when the loop could not wait for the socket.
  Finish(false);
}

void WaitableServerStream::Finish(bool complete) {
  m_io.Remove();
  m_timeout.Remove();
  // The handler is moved to a local because it may destroy this stream, and with it m_done; no
  // member is touched after the call. Clearing m_done makes a second Finish() call nobody.
  Handler done = std::move(m_done);
  m_done = nullptr;
  if (done) done(complete);
}

}  // namespace stream
}  // namespace ssl
