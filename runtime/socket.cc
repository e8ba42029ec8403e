/*
 * Wraps the POSIX socket calls for a caller-owned record. A descriptor enters the record through
 * creation or accept, and both end in the same fill-in step, which copies it into the three wait
 * objects as well. Later calls work on that descriptor and turn a failure into either the mapped
 * errno or the plain failure code. Termination closes the descriptor and marks the record with -1.
 */
#include "runtime/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Must run straight after the failing call, since a later library call may overwrite errno.
QELRC Mapped() { return QELSocketMapErrno(errno); }

bool ValidVersionAndType(int version, int type) {
  return (version == QEL_SOCKET_ADDRESS_IPV4 || version == QEL_SOCKET_ADDRESS_IPV6) &&
         (type == QEL_SOCKET_ADDRESS_STREAM || type == QEL_SOCKET_ADDRESS_DATAGRAM);
}

QELRC SetIntOption(QELSocket* socket, int level, int name, int value) {
  return setsockopt(socket->fd, level, name, &value, sizeof(value)) == 0 ? QELRC_OK : QELRC_FAILURE;
}

// The int is widened through uint32_t so that it is not sign-extended: -1 would come out as
// 4294967295. On failure *out keeps its old value.
QELRC GetIntOption(QELSocket* socket, int level, int name, uint64_t* out) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(socket->fd, level, name, &value, &len) != 0) return QELRC_FAILURE;
  *out = uint64_t(uint32_t(value));
  return QELRC_OK;
}

}  // namespace

// The record is written only once a descriptor exists. After a failure it still holds its earlier
// contents, fd included.
QELRC QELSocketInit(QELSocket* socket, int version, int type) {
  if (!ValidVersionAndType(version, type)) return QELRC_SOCKET_UNSUPPORTED;
  // Asking for close-on-exec in the call itself leaves no gap in which another thread's fork and
  // exec could inherit the descriptor.
  int fd = ::socket(version == QEL_SOCKET_ADDRESS_IPV4 ? AF_INET : AF_INET6,
                    (type == QEL_SOCKET_ADDRESS_STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return Mapped();
  return _QELPosixSocketInitWithFd(socket, version, type, fd);
}

// Takes the descriptor, version and type as given, without checking them. Each wait object holds
// its own copy of fd, so changing socket->fd alone would leave them on the old descriptor.
QELRC _QELPosixSocketInitWithFd(QELSocket* socket, int version, int type, int fd) {
  socket->fd = fd;
  socket->version = version;
  socket->type = type;
  QELFdWaitInit(&socket->readWait, QEL_WAIT_READ, fd);
  QELFdWaitInit(&socket->writeWait, QEL_WAIT_WRITE, fd);
  QELFdWaitInit(&socket->exceptWait, QEL_WAIT_EXCEPT, fd);
  return QELRC_OK;
}

QELRC QELSocketTerminate(QELSocket* socket) {
  // The -1 makes a second call do nothing. The wait objects keep the old number, which the system
  // may reuse for another descriptor.
  if (socket->fd < 0) return QELRC_OK;
  int rc = close(socket->fd);
  socket->fd = -1;
  // close() releases the descriptor even when it reports an error.
  return rc == 0 ? QELRC_OK : Mapped();
}

// Computing the length asserts that the address is IPv4 or IPv6, so a zeroed address record aborts
// the process here instead of returning an error.
QELRC QELSocketBind(QELSocket* socket, const QELSocketAddress* address) {
  if (bind(socket->fd, reinterpret_cast<const sockaddr*>(&address->addr),
           socklen_t(QELSocketAddressGetLength(address))) != 0)
    return Mapped();
  return QELRC_OK;
}

QELRC QELSocketConnect(QELSocket* socket, const QELSocketAddress* address) {
  if (connect(socket->fd, reinterpret_cast<const sockaddr*>(&address->addr),
              socklen_t(QELSocketAddressGetLength(address))) != 0)
    return Mapped();
  return QELRC_OK;
}

QELRC QELSocketListen(QELSocket* socket, int backlog) { return listen(socket->fd, backlog) == 0 ? QELRC_OK : Mapped(); }

// The new socket takes its version and type from the listening one. The peer's address is not
// fetched here; QELSocketGetRemoteAddress gives it.
QELRC QELSocketAccept(QELSocket* listening, QELSocket* accepted) {
  int fd = accept4(listening->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Mapped();
  return _QELPosixSocketInitWithFd(accepted, listening->version, listening->type, fd);
}

QELRC QELSocketSetBlocking(QELSocket* socket, QELBool blocking) {
  // F_SETFL replaces the status flags as a group, so the current ones are read first and only
  // O_NONBLOCK is changed.
  int flags = fcntl(socket->fd, F_GETFL);
  if (flags < 0) return QELRC_FAILURE;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(socket->fd, F_SETFL, flags) == 0 ? QELRC_OK : QELRC_FAILURE;
}

QELRC QELSocketSetReUseAddr(QELSocket* socket, QELBool on) {
  return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

// The option belongs to TCP, so a datagram socket gives QELRC_FAILURE.
QELRC QELSocketSetNoDelay(QELSocket* socket, QELBool on) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

QELRC QELSocketSetSendBufferSize(QELSocket* socket, int size) {
  return SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, size);
}

QELRC QELSocketSetRecvBufferSize(QELSocket* socket, int size) {
  return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, size);
}

// Linux doubles the size it is given for its own bookkeeping, so the value read back can differ
// from the one set.
QELRC QELSocketGetSendBufferSize(QELSocket* socket, uint64_t* size) {
  return GetIntOption(socket, SOL_SOCKET, SO_SNDBUF, size);
}

QELRC QELSocketGetRecvBufferSize(QELSocket* socket, uint64_t* size) {
  return GetIntOption(socket, SOL_SOCKET, SO_RCVBUF, size);
}

// The return value says whether the query worked; *code holds the socket's own error. After a
// connect in progress, this is how the outcome is learned once the socket turns writable.
QELRC QELSocketGetError(QELSocket* socket, QELRC* code) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return QELRC_FAILURE;
  *code = err ? QELSocketMapErrno(err) : QELRC_OK;
  return QELRC_OK;
}

// Makes a single recv, which may deliver fewer bytes than size. A non-blocking socket with no data
// also sets *count to 0, but returns QELRC_SOCKET_WOULD_BLOCK, so check the result before the
// count.
QELRC QELSocketRead(QELSocket* socket, void* data, uint64_t size, uint64_t* count) {
  ssize_t n = recv(socket->fd, data, size_t(size), 0);
  if (n < 0) {
    *count = 0;
    return Mapped();
  }
  *count = uint64_t(n);
  return QELRC_OK;
}

// May accept only part of the data; the caller sends the rest starting at data + *count.
QELRC QELSocketWrite(QELSocket* socket, const void* data, uint64_t size, uint64_t* count) {
  ssize_t n = send(socket->fd, data, size_t(size), MSG_NOSIGNAL);
  if (n < 0) {
    *count = 0;
    return Mapped();
  }
  *count = uint64_t(n);
  return QELRC_OK;
}

// The address length is not handed back, because the family stored in the record determines it. On
// a datagram socket, a datagram longer than size loses its tail, and a count of 0 is an empty
// datagram.
QELRC QELSocketReadFrom(QELSocket* socket, QELSocketAddress* from, void* data, uint64_t size, uint64_t* count) {
  socklen_t len = sizeof(from->addr);
  ssize_t n = recvfrom(socket->fd, data, size_t(size), 0, reinterpret_cast<sockaddr*>(&from->addr), &len);
  if (n < 0) {
    *count = 0;
    return Mapped();
  }
  *count = uint64_t(n);
  return QELRC_OK;
}

QELRC QELSocketWriteTo(QELSocket* socket, const QELSocketAddress* to, const void* data, uint64_t size,
                       uint64_t* count) {
  ssize_t n = sendto(socket->fd, data, size_t(size), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to->addr),
                     socklen_t(QELSocketAddressGetLength(to)));
  if (n < 0) {
    *count = 0;
    return Mapped();
  }
  *count = uint64_t(n);
  return QELRC_OK;
}

QELRC QELSocketGetLocalAddress(QELSocket* socket, QELSocketAddress* address) {
  socklen_t len = sizeof(address->addr);
  return getsockname(socket->fd, reinterpret_cast<sockaddr*>(&address->addr), &len) == 0 ? QELRC_OK : QELRC_FAILURE;
}

// Maps errno, unlike the local look-up, so an unconnected socket gives QELRC_SOCKET_NOT_CONNECTED.
QELRC QELSocketGetRemoteAddress(QELSocket* socket, QELSocketAddress* address) {
  socklen_t len = sizeof(address->addr);
  return getpeername(socket->fd, reinterpret_cast<sockaddr*>(&address->addr), &len) == 0 ? QELRC_OK : Mapped();
}

QELRC QELSocketGetProtocolVersion(const QELSocket* socket, int* version) {
  *version = socket->version;
  return QELRC_OK;
}

QELRC QELSocketGetType(const QELSocket* socket, int* type) {
  *type = socket->type;
  return QELRC_OK;
}

int QELSocketGetDescriptor(const QELSocket* socket) { return socket->fd; }

// These pointers lead into the socket record itself, so they hold only while the record stays at
// the same address.
_QELPosixWait* QELSocketAsReadWaitObject(QELSocket* socket) { return &socket->readWait.wait; }
_QELPosixWait* QELSocketAsWriteWaitObject(QELSocket* socket) { return &socket->writeWait.wait; }
_QELPosixWait* QELSocketAsExceptWaitObject(QELSocket* socket) { return &socket->exceptWait.wait; }
