/*
 * Maps errno values to the runtime's result codes, so that callers need not compare platform
 * numbers; a value without its own case becomes QELRC_FAILURE.
 */
#include "runtime/socketerrno.h"

#include <errno.h>

QELRC QELSocketMapErrno(int err) {
  // On Linux EINTR is 4 and EINPROGRESS is 115, the lowest and highest cases below, so a new case
  // outside that range needs these bounds widened. Zero gives QELRC_FAILURE too, so callers handle
  // "no error" themselves.
  if (err < 4 || err > 115) return QELRC_FAILURE;
  switch (err) {
    case EINTR:
      return QELRC_SOCKET_INTERRUPTED;
    // EWOULDBLOCK has the same value on Linux; a case of its own would not compile.
    case EAGAIN:
      return QELRC_SOCKET_WOULD_BLOCK;
    case ENOMEM:
      return QELRC_OUT_OF_MEMORY;
    case EACCES:
      return QELRC_SOCKET_ACCESS;
    case EINVAL:
      return QELRC_INVALID_ARGUMENT;
    case ENFILE:
    case EMFILE:
      return QELRC_SOCKET_TOO_MANY_FILES;
    case EIO:
      return QELRC_SOCKET_IO;
    case EPIPE:
      return QELRC_SOCKET_PIPE;
    case EDESTADDRREQ:
      return QELRC_SOCKET_DESTADDRREQ;
    case EPROTOTYPE:
    case EPROTONOSUPPORT:
    case EOPNOTSUPP:
    case EAFNOSUPPORT:
      return QELRC_SOCKET_UNSUPPORTED;
    case EADDRINUSE:
      return QELRC_ADDRESS_IN_USE;
    case EADDRNOTAVAIL:
      return QELRC_ADDRESS_NOT_AVAILABLE;
    case ENETDOWN:
      return QELRC_SOCKET_NET_DOWN;
    case ECONNABORTED:
      return QELRC_SOCKET_ABORTED;
    case ECONNRESET:
      return QELRC_SOCKET_RESET;
    case ENOBUFS:
      return QELRC_SOCKET_NO_BUFFERS;
    case EISCONN:
      return QELRC_SOCKET_IS_CONNECTED;
    case ENOTCONN:
      return QELRC_SOCKET_NOT_CONNECTED;
    case ETIMEDOUT:
      return QELRC_SOCKET_TIMED_OUT;
    case ECONNREFUSED:
      return QELRC_SOCKET_REFUSED;
    case EHOSTUNREACH:
      return QELRC_SOCKET_HOST_UNREACHABLE;
    case EINPROGRESS:
      return QELRC_SOCKET_IN_PROGRESS;
    default:
      return QELRC_FAILURE;
  }
}
