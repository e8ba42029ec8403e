/*
 * Reads and writes a descriptor with system calls, mapping errno values to QELRC codes and those
 * to stream exceptions. Interrupted read and send calls are repeated, so a signal is not reported
 * as a failure.
 */
#include "framework/stream/fdstream.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/file.h"
#include "runtime/socketerrno.h"

namespace stream {
namespace posix {
namespace fd {

InputStream::InputStream(int fd) { QELFdWaitInit(&m_wait, QEL_WAIT_READ, fd); }

void InputStream::Read(buffer::VarBuffer& b) {
  // Needed before the call, since asking read for 0 bytes would not tell a full buffer from a
  // closed peer.
  if (b.Filled() >= b.Capacity()) throw EOSException();
  ssize_t n;
  do {
    n = read(m_wait.fd, b.End(), static_cast<size_t>(b.Capacity() - b.Filled()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    QELRC rc = QELSocketMapErrno(errno);
    if (rc == QELRC_SOCKET_WOULD_BLOCK) throw WouldBlockException();
    if (rc == QELRC_SOCKET_RESET) throw EOSException();
    throw exception::RCException(rc);
  }
  if (n == 0) throw EOSException();
  b.AddFilled(static_cast<uint64_t>(n));
}

OutputStream::OutputStream(int fd) { QELFdWaitInit(&m_wait, QEL_WAIT_WRITE, fd); }

uint64_t OutputStream::Write(const buffer::Buffer& b) {
  int64_t n = -ENOTSOCK;
  if (m_kind != Kind::OTHER) {
    ssize_t s;
    do {
      s = send(m_wait.fd, b.Data(), static_cast<size_t>(b.Size()), MSG_NOSIGNAL);
    } while (s < 0 && errno == EINTR);
    n = s < 0 ? -int64_t(errno) : int64_t(s);
    // The first send doubles as a probe: on a pipe it fails with ENOTSOCK having sent nothing, so
    // the same bytes go through the plain write below. Any other result, even EAGAIN, settles on
    // SOCKET.
    if (n == -ENOTSOCK) {
      m_kind = Kind::OTHER;
    } else {
      m_kind = Kind::SOCKET;
    }
  }
  if (m_kind == Kind::OTHER) n = QELPosixWriteNoSigPipe(m_wait.fd, b.Data(), static_cast<size_t>(b.Size()));
  if (n < 0) {
    QELRC rc = QELSocketMapErrno(int(-n));
    if (rc == QELRC_SOCKET_WOULD_BLOCK) throw WouldBlockException();
    if (rc == QELRC_SOCKET_PIPE || rc == QELRC_SOCKET_RESET) throw EOSException();
    throw exception::RCException(rc);
  }
  return static_cast<uint64_t>(n);
}

}  // namespace fd
}  // namespace posix
}  // namespace stream
