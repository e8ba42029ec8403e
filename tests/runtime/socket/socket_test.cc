// Runtime sockets over real loopback sockets: the errno table, connect and
// close outcomes, close-on-exec and name look-ups.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/socket.h"
#include "runtime/socketaddress.h"
#include "runtime/socketerrno.h"
#include "tests/support/fds.h"

namespace {

using kit::CountFds;

// The record is zeroed first so that bytes the call leaves alone have known values. Port 0 is for
// binding, where the kernel then picks a free port. EXPECT is used because ASSERT cannot leave a
// function that returns a value.
QELSocketAddress Loopback(uint16_t port) {
  QELSocketAddress a;
  memset(&a, 0, sizeof(a));
  EXPECT_EQ(0, QELSocketAddressGetAddressLoopback(&a, QEL_SOCKET_ADDRESS_IPV4, port));
  return a;
}

uint16_t PortOf(const QELSocketAddress& a) {
  uint16_t port = 0;
  EXPECT_EQ(0, QELSocketAddressGetPort(&a, &port));
  return port;
}

// A listening socket on 127.0.0.1 at a free port.
struct Listening {
  QELSocket s;
  uint16_t port = 0;
  // Binding to port 0 leaves the choice to the kernel, so the real port is known only after the
  // bind and has to be read back from the local address. Tests running at the same time therefore
  // don't compete for a fixed number.
  Listening() {
    EXPECT_EQ(0, QELSocketInit(&s, QEL_SOCKET_ADDRESS_IPV4, QEL_SOCKET_ADDRESS_STREAM));
    QELSocketAddress a = Loopback(0);
    EXPECT_EQ(0, QELSocketBind(&s, &a));
    EXPECT_EQ(0, QELSocketListen(&s, 4));
    QELSocketAddress local;
    EXPECT_EQ(0, QELSocketGetLocalAddress(&s, &local));
    port = PortOf(local);
  }
  ~Listening() { QELSocketTerminate(&s); }
};

// A connected pair over loopback: client and accepted end.
struct Pair {
  // Declared first because members are built in order and the constructor body needs l.port. On
  // destruction the body of ~Pair runs before the members go, so both ends are terminated before
  // the listener.
  Listening l;
  QELSocket client, server;
  Pair() {
    EXPECT_EQ(0, QELSocketInit(&client, QEL_SOCKET_ADDRESS_IPV4, QEL_SOCKET_ADDRESS_STREAM));
    QELSocketAddress a = Loopback(l.port);
    // One thread is enough: the kernel completes the handshake through the listen backlog, so this
    // blocking connect returns before accept is called.
    EXPECT_EQ(0, QELSocketConnect(&client, &a));
    EXPECT_EQ(0, QELSocketAccept(&l.s, &server));
  }
  // This also runs when a test has already closed one end. A test that closes a descriptor by hand
  // has to set fd to -1 afterwards, or this could close an unrelated descriptor that was given the
  // same number.
  ~Pair() {
    QELSocketTerminate(&client);
    QELSocketTerminate(&server);
  }
};

TEST(SocketErrno, OneTableForEveryErrno) {
  struct Case {
    int err;
    uint32_t code;
  };
  // The first 27 rows have a code of their own, yet they cover only 26 numbers, because EAGAIN and
  // EWOULDBLOCK are the same value on Linux.
  const Case cases[] = {
      {EINTR, 0x80010008},
      {EAGAIN, 0x80010005},
      {EWOULDBLOCK, 0x80010005},
      {ENOMEM, uint32_t(-3)},
      {EACCES, 0x80010007},
      {EINVAL, uint32_t(-7)},
      {ENFILE, 0x80010006},
      {EMFILE, 0x80010006},
      {EIO, 0x8001000f},
      {EPIPE, 0x80010018},
      {EDESTADDRREQ, 0x80010002},
      {EPROTOTYPE, 0x80010004},
      {EPROTONOSUPPORT, 0x80010004},
      {EOPNOTSUPP, 0x80010004},
      {EAFNOSUPPORT, 0x80010004},
      {EADDRINUSE, uint32_t(-5)},
      {EADDRNOTAVAIL, uint32_t(-6)},
      {ENETDOWN, 0x80010012},
      {ECONNABORTED, 0x80010014},
      {ECONNRESET, 0x8001000a},
      {ENOBUFS, 0x8001000c},
      {EISCONN, 0x80010015},
      {ENOTCONN, 0x80010009},
      {ETIMEDOUT, 0x80010013},
      {ECONNREFUSED, 0x80010003},
      {EHOSTUNREACH, 0x80010010},
      {EINPROGRESS, 0x80010011},
      // Unlisted values inside the table's range, and outside it.
      {ENXIO, uint32_t(-1)},
      {EBADF, uint32_t(-1)},
      {41, uint32_t(-1)},
      {ENOTSOCK, uint32_t(-1)},
      {ENETUNREACH, uint32_t(-1)},
      {EALREADY, uint32_t(-1)},
      {0, uint32_t(-1)},
      {3, uint32_t(-1)},
      {116, uint32_t(-1)},
      {-5, uint32_t(-1)},
      {100000, uint32_t(-1)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, uint32_t(QELSocketMapErrno(c.err))) << "errno " << c.err;
  // Exactly 26 errno values from 4 to 115 have an entry of their own; the other 86 give -1.
  int mapped = 0;
  // Each comparison adds 1 or 0. The sweep runs from EINTR (4) to EINPROGRESS (115) and catches a
  // table entry that was added without a row above: the sum would then be 27.
  for (int e = 4; e <= 115; ++e) mapped += QELSocketMapErrno(e) != -1;
  EXPECT_EQ(26, mapped);
}

TEST(SocketInit, UnsupportedVersionOrTypeOpensNothing) {
  const int bad[][2] = {{2, 0}, {-1, 0}, {0, 2}, {1, -1}};
  // Counting descriptors before and after shows a leak that the return code would hide, such as a
  // socket opened before the version or type is checked. The failed records are not terminated.
  int before = CountFds();
  for (const auto& b : bad) {
    QELSocket s;
    EXPECT_EQ(QELRC(0x80010004u), QELSocketInit(&s, b[0], b[1]));
  }
  EXPECT_EQ(before, CountFds());
}

TEST(SocketInit, SocketsAndAcceptedConnectionsAreCloseOnExec) {
  Pair p;
  for (QELSocket* s : {&p.l.s, &p.client, &p.server}) {
    // The flag is read from the kernel for all three origins: listener, connecting socket and
    // accepted socket. Accepted sockets don't inherit close-on-exec from the listener on Linux, so
    // accept has to set it itself.
    int flags = fcntl(QELSocketGetDescriptor(s), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC) << QELSocketGetDescriptor(s);
  }
  // The accepted descriptor is blocking and carries the listener's kind.
  EXPECT_FALSE(fcntl(p.server.fd, F_GETFL) & O_NONBLOCK);
  // Both start at -1, so a getter that writes nothing fails the checks for 0 below.
  int version = -1, type = -1;
  QELSocketGetProtocolVersion(&p.server, &version);
  QELSocketGetType(&p.server, &type);
  EXPECT_EQ(0, version);
  EXPECT_EQ(0, type);
  // The three wait objects sit on the record's descriptor.
  EXPECT_EQ(0u, QELSocketAsReadWaitObject(&p.server)->type);
  EXPECT_EQ(1u, QELSocketAsWriteWaitObject(&p.server)->type);
  EXPECT_EQ(2u, QELSocketAsExceptWaitObject(&p.server)->type);
  // The cast relies on the wait object pointer being the start of a QELPosixFdWait, which is where
  // the descriptor is kept.
  EXPECT_EQ(p.server.fd, reinterpret_cast<QELPosixFdWait*>(QELSocketAsExceptWaitObject(&p.server))->fd);
}

TEST(SocketConnect, RefusedNonBlockingConnect) {
  // A port that nobody listens on: bind one, note it, close it.
  uint16_t port;
  {
    // The listener is destroyed at the end of this block, so the port was free a moment ago and
    // now refuses connections.
    Listening l;
    port = l.port;
  }
  QELSocket s;
  ASSERT_EQ(0, QELSocketInit(&s, 0, 0));
  ASSERT_EQ(0, QELSocketSetBlocking(&s, false));
  QELSocketAddress a = Loopback(port);
  QELRC rc = QELSocketConnect(&s, &a);
  // A non-blocking connect may fail at once or only report that it has started. In the second case
  // poll waits up to 5 seconds for the outcome, which is then fetched as the pending error, so
  // both paths end with the code in rc.
  if (rc == QELRC_SOCKET_IN_PROGRESS) {
    pollfd pfd = {s.fd, POLLOUT, 0};
    ASSERT_EQ(1, poll(&pfd, 1, 5000));
    QELRC pending = 0;
    ASSERT_EQ(0, QELSocketGetError(&s, &pending));
    rc = pending;
  }
  EXPECT_EQ(QELRC(0x80010003u), rc);
  // The pending error is cleared by reading it.
  QELRC again = 1;
  // The variable starts at 1 so that the 0 checked next must have been written by this call.
  EXPECT_EQ(0, QELSocketGetError(&s, &again));
  EXPECT_EQ(0, again);
  QELSocketTerminate(&s);
}

TEST(SocketConnect, NonBlockingConnectToListenerSucceeds) {
  Listening l;
  QELSocket s;
  ASSERT_EQ(0, QELSocketInit(&s, 0, 0));
  ASSERT_EQ(0, QELSocketSetBlocking(&s, false));
  QELSocketAddress a = Loopback(l.port);
  QELRC rc = QELSocketConnect(&s, &a);
  EXPECT_TRUE(rc == 0 || rc == QELRC_SOCKET_IN_PROGRESS) << std::hex << rc;
  // Writability marks the end of the connect. If it had already finished, poll returns at once, so
  // no branch on rc is needed. Nobody calls accept here; the backlog is enough.
  pollfd pfd = {s.fd, POLLOUT, 0};
  ASSERT_EQ(1, poll(&pfd, 1, 5000));
  QELRC pending = 1;
  EXPECT_EQ(0, QELSocketGetError(&s, &pending));
  EXPECT_EQ(0, pending);
  QELSocketAddress remote;
  ASSERT_EQ(0, QELSocketGetRemoteAddress(&s, &remote));
  EXPECT_TRUE(QELSocketAddressIsEqual(&remote, &a));
  QELSocketTerminate(&s);
}

TEST(SocketIO, PeerCloseResetAndBrokenPipe) {
  {
    // Orderly close: a read returns 0 with a count of 0.
    Pair p;
    ASSERT_EQ(0, close(p.client.fd));
    // Keeps ~Pair from closing the same number a second time.
    p.client.fd = -1;
    char buf[16];
    uint64_t count = 99;
    EXPECT_EQ(0, QELSocketRead(&p.server, buf, sizeof(buf), &count));
    EXPECT_EQ(0u, count);
  }
  {
    // Reset (linger 0): the read reports the reset code.
    Pair p;
    // Linger switched on with a time of 0 makes close drop the connection with a reset instead of
    // the orderly end tested above, so it must be set before the client is terminated.
    linger lg = {1, 0};
    ASSERT_EQ(0, setsockopt(p.client.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)));
    QELSocketTerminate(&p.client);
    char buf[16];
    uint64_t count = 99;
    EXPECT_EQ(QELRC(0x8001000au), QELSocketRead(&p.server, buf, sizeof(buf), &count));
    EXPECT_EQ(0u, count);
  }
  {
    // Writing after our own write side is shut gives EPIPE, and no signal:
    // with SIGPIPE at its default action the process would end here.
    Pair p;
    ASSERT_EQ(0, shutdown(p.client.fd, SHUT_WR));
    // The 99 shows that a failed write also sets the count, to 0, rather than leaving the caller's
    // old value.
    uint64_t count = 99;
    EXPECT_EQ(QELRC(0x80010018u), QELSocketWrite(&p.client, "x", 1, &count));
    EXPECT_EQ(0u, count);
  }
  {
    // Writing on to a peer that has gone ends in EPIPE or the reset, never a signal.
    Pair p;
    QELSocketTerminate(&p.server);
    std::vector<char> block(65536, 'a');
    QELRC rc = 0;
    // The first writes can succeed because the data is only queued locally; the error shows up
    // once the peer's reset has arrived. The 1 ms pause gives it time, and the limit of 100 rounds
    // keeps a missing error from looping forever.
    for (int i = 0; i < 100 && rc == 0; ++i) {
      uint64_t count = 0;
      rc = QELSocketWrite(&p.client, block.data(), block.size(), &count);
      if (rc == 0) usleep(1000);
    }
    EXPECT_TRUE(rc == QELRC(0x80010018u) || rc == QELRC(0x8001000au)) << std::hex << rc;
  }
}

TEST(SocketIO, WouldBlockOnEmptyNonBlockingSocket) {
  Pair p;
  ASSERT_EQ(0, QELSocketSetBlocking(&p.server, false));
  char buf[4];
  uint64_t count = 99;
  EXPECT_EQ(QELRC(0x80010005u), QELSocketRead(&p.server, buf, sizeof(buf), &count));
  uint64_t sent = 0;
  EXPECT_EQ(0, QELSocketWrite(&p.client, "abc", 3, &sent));
  EXPECT_EQ(3u, sent);
  // Back in blocking mode the read waits for the three bytes if they have not arrived yet. It
  // returns with 3 although the buffer holds 4, so a short read is a normal result.
  ASSERT_EQ(0, QELSocketSetBlocking(&p.server, true));
  EXPECT_EQ(0, QELSocketRead(&p.server, buf, sizeof(buf), &count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ(0, memcmp(buf, "abc", 3));
}

TEST(SocketIO, DatagramsCarryTheirAddress) {
  QELSocket a, b;
  ASSERT_EQ(0, QELSocketInit(&a, 0, 1));
  ASSERT_EQ(0, QELSocketInit(&b, 0, 1));
  QELSocketAddress any = Loopback(0), local;
  ASSERT_EQ(0, QELSocketBind(&b, &any));
  ASSERT_EQ(0, QELSocketGetLocalAddress(&b, &local));
  uint64_t count = 0;
  // Socket a was not bound, so this first send makes the kernel give it a port. That is why its
  // local address is read only afterwards.
  ASSERT_EQ(0, QELSocketWriteTo(&a, &local, "ping", 4, &count));
  EXPECT_EQ(4u, count);
  QELSocketAddress from;
  char buf[8];
  ASSERT_EQ(0, QELSocketReadFrom(&b, &from, buf, sizeof(buf), &count));
  EXPECT_EQ(4u, count);
  QELSocketAddress aLocal;
  ASSERT_EQ(0, QELSocketGetLocalAddress(&a, &aLocal));
  EXPECT_EQ(PortOf(aLocal), PortOf(from));
  QELSocketTerminate(&a);
  QELSocketTerminate(&b);
}

TEST(SocketOptions, BufferSizesAndSwitches) {
  Pair p;
  // The kernel cuts a request to its configured maximum before doubling it, so the exact sizes
  // below hold only where that maximum is at least the size asked for.
  EXPECT_EQ(0, QELSocketSetSendBufferSize(&p.client, 65536));
  uint64_t size = 0;
  EXPECT_EQ(0, QELSocketGetSendBufferSize(&p.client, &size));
  EXPECT_EQ(131072u, size);  // Linux doubles the request
  EXPECT_EQ(0, QELSocketSetRecvBufferSize(&p.client, 32768));
  EXPECT_EQ(0, QELSocketGetRecvBufferSize(&p.client, &size));
  EXPECT_EQ(65536u, size);
  EXPECT_EQ(0, QELSocketSetNoDelay(&p.client, true));
  int v = 0;
  socklen_t len = sizeof(v);
  getsockopt(p.client.fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &v, &len);
  EXPECT_EQ(1, v);
  EXPECT_EQ(0, QELSocketSetReUseAddr(&p.client, true));
  // A closed descriptor makes every option call fail with -1.
  QELSocket dead = p.client;
  // Only the copy is spoiled; p.client keeps its descriptor for ~Pair to close. The calls fail
  // with EBADF, which has no entry in the errno table and so becomes -1.
  dead.fd = -1;
  EXPECT_EQ(-1, QELSocketSetNoDelay(&dead, true));
  EXPECT_EQ(-1, QELSocketSetBlocking(&dead, true));
  EXPECT_EQ(-1, QELSocketGetSendBufferSize(&dead, &size));
  QELRC code;
  EXPECT_EQ(-1, QELSocketGetError(&dead, &code));
  QELSocketAddress addr;
  EXPECT_EQ(-1, QELSocketGetLocalAddress(&dead, &addr));
}

}  // namespace
