/*
 * Carries TLS over a non-blocking stream by joining two adapters. Below, a custom BIO turns
 * OpenSSL's reads and writes into calls on the lower stream and its exceptions into return codes
 * and retry flags. Above, an input and an output half share one SSL object and turn OpenSSL's
 * results back into exceptions and readiness events. Each half is either ready or waiting on the
 * lower stream, in whichever direction OpenSSL asked for, since a read may need to write and the
 * reverse. A failure is stored, makes its half ready and is thrown by the next call.
 */
#include "transport/tls/openssl/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "framework/memory/memory.h"
#include "transport/tls/exception.h"
#include "transport/tls/openssl/sslctx.h"

namespace transport {
namespace tls {
namespace openssl {

namespace {

// OpenSSL takes lengths as int, so larger sizes are cut to this before the cast.
const uint64_t MAX_CALL = 0x7fffffff;

// Null from BioCreate until StreamBIONew sets the stream; reads and writes then return -1.
stream::WaitableIOStream* StreamOf(BIO* b) { return static_cast<stream::WaitableIOStream*>(BIO_get_data(b)); }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  BIO_set_shutdown(b, 1);
  BIO_set_data(b, nullptr);
  BIO_clear_flags(b, ~0);
  return 1;
}

// Only forgets the stream, which the BIO does not own.
int BioDestroy(BIO* b) {
  if (!b) return 0;
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  BIO_clear_flags(b, ~0);
  return 1;
}

// No exception may cross OpenSSL's C frames, so each becomes a result: would-block gives -1 with
// the retry flags that SSL_get_error reports as WANT_WRITE, end of stream gives 0, and anything
// else gives -1 without a retry.
int BioWrite(BIO* b, const char* data, int n) {
  if (!b || n < 0 || !StreamOf(b)) return -1;
  if (n == 0) return 0;
  BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  try {
    return int(StreamOf(b)->Write(buffer::Buffer(data, uint64_t(n))));
  } catch (const stream::WouldBlockException&) {
    BIO_set_flags(b, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  } catch (const stream::EOSException&) {
    return 0;
  } catch (...) {
    return -1;
  }
}

int BioRead(BIO* b, char* data, int n) {
  if (!b || !StreamOf(b) || !data || n < 0) return -1;
  BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  buffer::VarBuffer buf(data, 0, uint64_t(n));
  try {
    StreamOf(b)->Read(buf);
    return int(buf.Filled());
  } catch (const stream::WouldBlockException&) {
    BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  } catch (const stream::EOSException&) {
    return 0;
  } catch (...) {
    return -1;
  }
}

// The handshake flushes its BIO and takes a result of 0 for failure; nothing is buffered here, so
// a flush succeeds at once.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioPuts(BIO*, const char*) {
  QEL_ASSERT_MSG(0, "0");
  return -1;
}

int BioGets(BIO*, char*, int) {
  QEL_ASSERT_MSG(0, "0");
  return -1;
}

}  // namespace

BIO_METHOD* NewStreamBIOMethod(const char* name) {
  BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK, name);
  QEL_ASSERT_MSG(m != nullptr, "pMethod");
  BIO_meth_set_create(m, BioCreate);
  BIO_meth_set_destroy(m, BioDestroy);
  BIO_meth_set_write(m, BioWrite);
  BIO_meth_set_read(m, BioRead);
  BIO_meth_set_ctrl(m, BioCtrl);
  BIO_meth_set_puts(m, BioPuts);
  BIO_meth_set_gets(m, BioGets);
  return m;
}

BIO* StreamBIONew(BIO_METHOD* method, stream::WaitableIOStream& s) {
  BIO* b = BIO_new(method);
  if (b) BIO_set_data(b, &s);
  return b;
}

BIO* StreamBIONew(stream::WaitableIOStream& s) {
  // Created on first use and kept for the life of the process.
  static BIO_METHOD* method = NewStreamBIOMethod("Transport stream");
  return StreamBIONew(method, s);
}

std::exception_ptr SSLFailure(SSL* ssl, int ret) {
  // Must come before the queue is cleared, because SSL_get_error reads the error queue to tell the
  // cases apart.
  int err = SSL_get_error(ssl, ret);
  ERR_clear_error();
  // A result of 0 counts as a shutdown whatever the error code says.
  if (ret == 0 || err == SSL_ERROR_ZERO_RETURN) return std::make_exception_ptr(ConnectionShutdownException());
  switch (err) {
    case SSL_ERROR_SSL:
      return std::make_exception_ptr(SSLProtocolException());
    case SSL_ERROR_SYSCALL:
      return std::make_exception_ptr(SSLSysCallException());
    default:
      return std::make_exception_ptr(stream::EOSException());
  }
}

// ---- input half

Stream::WaitableInputStream::~WaitableInputStream() = default;

void Stream::WaitableInputStream::Fail(std::exception_ptr failure) {
  m_failure = std::move(failure);
  m_ready.Set();
}

void Stream::WaitableInputStream::Start() {
  if (m_failure) return;
  // Plaintext already inside the SSL object does not make the lower stream readable, so waiting
  // there could stall; the half is made ready instead.
  if (SSL_pending(m_pSSL) > 0) {
    m_ready.Set();
    return;
  }
  QEL_ASSERT_MSG(!m_lowerWait.Present(), "m_pSubStreamDEntry == nullptr");
  try {
    if (m_wantsWrite)
      m_lowerWait.Add(m_lower.WaitableOutput(), [this] { OnRead(); });
    else
      m_lowerWait.Add(m_lower.WaitableInput(), [this] { OnRead(); });
  } catch (...) {
    // A descriptor the loop cannot wait for ends this stream only.
    Fail(std::current_exception());
  }
}

void Stream::WaitableInputStream::Stop() {
  QEL_ASSERT_MSG(m_lowerWait.Present(), "m_pSubStreamDEntry != nullptr");
  m_lowerWait.Remove();
}

void Stream::WaitableInputStream::OnRead() {
  QEL_ASSERT_MSG(m_lowerWait.Present(), "m_pSubStreamDEntry != nullptr");
  QEL_ASSERT_MSG(m_pSSL, "pSSL");
  QEL_ASSERT_MSG(SSL_pending(m_pSSL) == 0, "SSL_pending(pSSL) == 0");
  // The wait goes before anything else, since Start, called again below, asserts that there is
  // none.
  Stop();
  m_wantsWrite = false;
  unsigned char b;
  // An old entry in the queue would make SSL_get_error report a protocol failure instead of a
  // retry.
  ERR_clear_error();
  // Peeking makes OpenSSL decrypt a record but leaves its bytes in place, so Read then finds
  // SSL_pending above zero. With only part of a record there, the result is a retry and the wait
  // starts again.
  int r = SSL_peek(m_pSSL, &b, 1);
  if (r > 0) {
    m_ready.Set();
    return;
  }
  if (r < 0) {
    int err = SSL_get_error(m_pSSL, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      m_wantsWrite = err == SSL_ERROR_WANT_WRITE;
      Start();
      return;
    }
  }
  Fail(SSLFailure(m_pSSL, r));
}

void Stream::WaitableInputStream::Read(buffer::VarBuffer& buffer) {
  if (m_failure) std::rethrow_exception(m_failure);
  // Covers a call made while the half is not ready: its wait stays registered and the caller is
  // told to come back.
  if (SSL_pending(m_pSSL) <= 0) throw stream::WouldBlockException();
  QEL_ASSERT_MSG(!m_lowerWait.Present(), "m_pSubStreamDEntry == nullptr");
  // Decrypts record after record while the caller has room and records are
  // already there, so a busy connection does not go back to the loop for
  // each record.
  uint64_t got = 0;
  // With room for 20000 bytes and records of 16384 and 5000, the first pass adds 16384 and the
  // second 3616. The 1384 left over keep SSL_pending positive, so the event stays set and no wait
  // is started.
  while (buffer.Filled() < buffer.Capacity()) {
    int n = int(std::min<uint64_t>(buffer.Room(), MAX_CALL));
    ERR_clear_error();
    int r = SSL_read(m_pSSL, buffer.End(), n);
    if (r > 0) {
      uint64_t added = std::min<uint64_t>(uint64_t(r), buffer.Room());
      buffer.AddFilled(added);
      got += added;
      continue;
    }
    int err = SSL_get_error(m_pSSL, r);
    if (r < 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
      ERR_clear_error();
      m_wantsWrite = err == SSL_ERROR_WANT_WRITE;
      break;
    }
    // The end comes with the next Read; what was decrypted goes out now.
    Fail(SSLFailure(m_pSSL, r));
    if (got > 0) return;
    std::rethrow_exception(m_failure);
  }
  if (SSL_pending(m_pSSL) <= 0) {
    // Unset before Start, because Start may store a failure and set the event, which a later Unset
    // would hide.
    m_ready.Unset();
    Start();
    if (got == 0) throw stream::WouldBlockException();
  }
}

// ---- output half

Stream::WaitableOutputStream::WaitableOutputStream(SSL* ssl, stream::WaitableIOStream& lower)
    : m_pSSL(ssl), m_lower(lower), m_pPending(static_cast<uint8_t*>(memory::Alloc(PENDING_SIZE))) {}

Stream::WaitableOutputStream::~WaitableOutputStream() {
  m_lowerWait.Remove();
  memory::Free(m_pPending);
}

// Drops the pending bytes, as no retry follows a failure, and sets the event so that a waiting
// writer calls Write and gets the exception.
void Stream::WaitableOutputStream::Store(std::exception_ptr failure) {
  m_failure = std::move(failure);
  m_pendingOffset = m_pendingLength = 0;
  m_ready.Set();
}

// For Write, which has a caller to throw to; the event loop callbacks use Store alone.
void Stream::WaitableOutputStream::Fail(std::exception_ptr failure) {
  Store(std::move(failure));
  std::rethrow_exception(m_failure);
}

uint64_t Stream::WaitableOutputStream::Write(const buffer::Buffer& data) {
  if (m_failure) std::rethrow_exception(m_failure);
  // Pending bytes were accepted earlier and must go out first, so new data is refused until they
  // have.
  if (m_lowerWait.Present() || PendingLength() > 0) throw stream::WouldBlockException();
  uint64_t done = 0;
  while (done < data.Size()) {
    int n = int(std::min<uint64_t>(data.Size() - done, MAX_CALL));
    ERR_clear_error();
    int r = SSL_write(m_pSSL, data.Data() + done, n);
    if (r > 0) {
      done += uint64_t(r);
      continue;
    }
    int err = SSL_get_error(m_pSSL, r);
    if (r < 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
      ERR_clear_error();
      // OpenSSL holds an encrypted record of these bytes; the retry comes
      // from the pending copy, which starts where the failed call started.
      uint64_t copy = std::min<uint64_t>(PENDING_SIZE, data.Size() - done);
      memcpy(m_pPending, data.Data() + done, copy);
      m_pendingOffset = 0;
      m_pendingLength = copy;
      // Counted as written although still pending: the caller must not offer these bytes again.
      done += copy;
      m_wantsRead = err == SSL_ERROR_WANT_READ;
      m_ready.Unset();
      Start();
      return done;
    }
    Fail(SSLFailure(m_pSSL, r));
  }
  return done;
}

void Stream::WaitableOutputStream::Start() {
  if (m_failure) return;
  // This also makes a new stream writable, when the constructor calls Start with nothing pending.
  if (PendingLength() == 0) {
    m_ready.Set();
    return;
  }
  QEL_ASSERT_MSG(!m_lowerWait.Present(), "m_pSubStreamDEntry == nullptr");
  try {
    if (m_wantsRead)
      m_lowerWait.Add(m_lower.WaitableInput(), [this] { OnWrite(); });
    else
      m_lowerWait.Add(m_lower.WaitableOutput(), [this] { OnWrite(); });
  } catch (...) {
    Store(std::current_exception());
  }
}

void Stream::WaitableOutputStream::Stop() {
  QEL_ASSERT_MSG(m_lowerWait.Present(), "m_pSubStreamDEntry != nullptr");
  m_lowerWait.Remove();
}

void Stream::WaitableOutputStream::OnWrite() {
  QEL_ASSERT_MSG(m_lowerWait.Present(), "m_pSubStreamDEntry != nullptr");
  QEL_ASSERT_MSG(m_pSSL, "pSSL");
  Stop();
  m_wantsRead = false;
  // A peer that negotiated small records takes the pending bytes a record at
  // a time: each record written is progress.
  while (PendingLength() > 0) {
    ERR_clear_error();
    int r = SSL_write(m_pSSL, m_pPending + m_pendingOffset, int(PendingLength()));
    if (r > 0) {
      // With 16384 bytes pending and records of 4096, four passes move the offset to 16384 and the
      // loop ends. If one blocks, the offset stays at its start, where the retry has to begin.
      m_pendingOffset += std::min<uint64_t>(uint64_t(r), PendingLength());
      continue;
    }
    int err = SSL_get_error(m_pSSL, r);
    if (r < 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
      ERR_clear_error();
      m_wantsRead = err == SSL_ERROR_WANT_READ;
      Start();
      return;
    }
    Store(SSLFailure(m_pSSL, r));
    return;
  }
  m_pendingOffset = m_pendingLength = 0;
  m_ready.Set();
}

// ---- stream

Stream::Stream(SSL* ssl, transport::Stream& lower)
    : m_pSSL(ssl), m_lower(lower), m_input(ssl, lower), m_output(ssl, lower) {
  QEL_ASSERT_MSG(IsInitialised(), "bSSLInitialised");
  // The retry comes from the pending copy, not the caller's memory, and OpenSSL refuses a changed
  // address without the moving-buffer mode. Partial writes let SSL_write return after each record,
  // so the count in Write shows where a blocked record begins.
  SSL_set_mode(m_pSSL, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  Attach(static_cast<stream::IWaitableInputStream&>(m_input));
  Attach(static_cast<stream::IWaitableOutputStream&>(m_output));
  m_input.Start();
  m_output.Start();
}

Stream::~Stream() {
  // The halves drop their registrations first; then the SSL object and its
  // BIO go. No close notification is sent.
  m_input.m_lowerWait.Remove();
  SSL_free(m_pSSL);
}

void Stream::SetProperty(const std::string& name, const std::string& value) {
  // This layer answers for this one property itself; all others go to the lower stream.
  if (name == "+common.security.encrypted") throw ReadOnlyPropertyException();
  m_lower.SetProperty(name, value);
}

std::string Stream::GetProperty(const std::string& name) {
  if (name == "+common.security.encrypted") return "1";
  return m_lower.GetProperty(name);
}

}  // namespace openssl
}  // namespace tls
}  // namespace transport
