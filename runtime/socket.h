// Sockets over a caller-owned record that carries the descriptor and its
// three wait objects. Every socket, accepted ones included, is close-on-exec,
// so programs this process starts never inherit a listener or a connection.
#pragma once

#include <cstdint>

#include "runtime/pool.h"
#include "runtime/qel.h"
#include "runtime/socketaddress.h"
#include "runtime/socketerrno.h"

struct _QELSocketInternal {
  int fd;
  int version;  // _QELSocketAddressProtocolVersion
  int type;     // _QELSocketAddressType
  QELPosixFdWait readWait;
  QELPosixFdWait writeWait;
  QELPosixFdWait exceptWait;
};
typedef _QELSocketInternal QELSocket;

QELRC QELSocketInit(QELSocket* socket, int version, int type);
QELRC _QELPosixSocketInitWithFd(QELSocket* socket, int version, int type, int fd);
QELRC QELSocketTerminate(QELSocket* socket);

QELRC QELSocketBind(QELSocket* socket, const QELSocketAddress* address);
// A non-blocking connect that is under way returns QELRC_SOCKET_IN_PROGRESS.
QELRC QELSocketConnect(QELSocket* socket, const QELSocketAddress* address);
QELRC QELSocketListen(QELSocket* socket, int backlog);
// The new descriptor is blocking and close-on-exec.
QELRC QELSocketAccept(QELSocket* listening, QELSocket* accepted);

QELRC QELSocketSetBlocking(QELSocket* socket, QELBool blocking);
QELRC QELSocketSetReUseAddr(QELSocket* socket, QELBool on);
QELRC QELSocketSetNoDelay(QELSocket* socket, QELBool on);
QELRC QELSocketSetSendBufferSize(QELSocket* socket, int size);
QELRC QELSocketSetRecvBufferSize(QELSocket* socket, int size);
QELRC QELSocketGetSendBufferSize(QELSocket* socket, uint64_t* size);
QELRC QELSocketGetRecvBufferSize(QELSocket* socket, uint64_t* size);
// Reads and clears the pending error: *code is its mapped code, 0 when none.
QELRC QELSocketGetError(QELSocket* socket, QELRC* code);

// A count of 0 with a result of 0 means the peer closed.
QELRC QELSocketRead(QELSocket* socket, void* data, uint64_t size, uint64_t* count);
// Never raises SIGPIPE: a vanished peer gives QELRC_SOCKET_PIPE.
QELRC QELSocketWrite(QELSocket* socket, const void* data, uint64_t size, uint64_t* count);
QELRC QELSocketReadFrom(QELSocket* socket, QELSocketAddress* from, void* data, uint64_t size, uint64_t* count);
QELRC QELSocketWriteTo(QELSocket* socket, const QELSocketAddress* to, const void* data, uint64_t size, uint64_t* count);

QELRC QELSocketGetLocalAddress(QELSocket* socket, QELSocketAddress* address);
QELRC QELSocketGetRemoteAddress(QELSocket* socket, QELSocketAddress* address);
QELRC QELSocketGetProtocolVersion(const QELSocket* socket, int* version);
QELRC QELSocketGetType(const QELSocket* socket, int* type);
int QELSocketGetDescriptor(const QELSocket* socket);

_QELPosixWait* QELSocketAsReadWaitObject(QELSocket* socket);
_QELPosixWait* QELSocketAsWriteWaitObject(QELSocket* socket);
_QELPosixWait* QELSocketAsExceptWaitObject(QELSocket* socket);
