// Descriptor streams over real socket pairs, pipes and a TCP loopback
// connection: would-block, short writes, end of stream on close and on reset,
// and a vanished reader under the default SIGPIPE disposition.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/stream/fdstream.h"
#include "framework/waitable/waitable.h"

namespace {

// Owns both descriptors, which the tests also hand to streams by number. The early closers store
// -1 so that the destructor does not close the same number again, when it might already belong to
// another open descriptor.
struct Fds {
  int a = -1, b = -1;
  ~Fds() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void CloseA() {
    close(a);
    a = -1;
  }
  void CloseB() {
    close(b);
    b = -1;
  }
};

enum class Kind { SOCKETPAIR, PIPE };

// a is the read end for a pipe; both are non-blocking.
void Make(Kind k, Fds& f) {
  int fds[2];
  if (k == Kind::SOCKETPAIR) {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
  } else {
    ASSERT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC));
  }
  // pipe2 puts the read end first, which is what makes a the reader; for a socket pair either end
  // would do.
  f.a = fds[0];
  f.b = fds[1];
}

// A TCP connection on 127.0.0.1: a is the client, b the accepted end.
void MakeTcp(Fds& f) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then writes it back into
  // sa for the connect below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ASSERT_EQ(0, listen(l, 1));
  socklen_t len = sizeof sa;
  ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len));
  f.a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The client is still blocking here, so connect returns with the connection made. The listen
  // backlog holds it until accept4, which lets one thread play both ends; only afterwards does the
  // client become non-blocking.
  ASSERT_EQ(0, connect(f.a, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  f.b = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  close(l);
  ASSERT_GE(f.b, 0);
  ASSERT_EQ(0, fcntl(f.a, F_SETFL, O_NONBLOCK));
}

// Under the default disposition a SIGPIPE that gets through kills the whole test process, so
// surviving the writes is itself part of the check. The earlier disposition is put back after each
// test.
struct FdStreamSigPipe : ::testing::Test {
  struct sigaction old {};
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGPIPE, &sa, &old));
  }
  void TearDown() override { sigaction(SIGPIPE, &old, nullptr); }
};

TEST(FdStream, ReadWouldBlockThenDataThenEndOfStream) {
  for (Kind k : {Kind::SOCKETPAIR, Kind::PIPE}) {
    SCOPED_TRACE(k == Kind::PIPE ? "pipe" : "socketpair");
    Fds f;
    Make(k, f);
    stream::posix::fd::InputStream in(f.a);
    stream::posix::fd::OutputStream out(f.b);
    uint8_t mem[8];
    buffer::VarBuffer b(mem, 0, sizeof mem);
    EXPECT_THROW(in.Read(b), stream::WouldBlockException);
    // With false the call has to come back although nothing has arrived, so it serves as a
    // readiness probe; with true, further down, it waits.
    EXPECT_FALSE(waitable::WaitFor(in, false));
    EXPECT_EQ(0u, b.Filled());

    EXPECT_EQ(10u, out.Write(buffer::Buffer("0123456789", 10)));
    EXPECT_TRUE(waitable::WaitFor(in, false));
    in.Read(b);  // only the free room
    EXPECT_EQ(8u, b.Filled());
    EXPECT_EQ(0, memcmp(mem, "01234567", 8));
    EXPECT_THROW(in.Read(b), stream::EOSException);  // no room
    // Lowering the level to 6 frees two bytes, so the "89" left over from the ten written lands at
    // index 6 and turns "01234567" into "01234589".
    b.SetFilled(6);
    in.Read(b);
    EXPECT_EQ(0, memcmp(mem, "01234589", 8));

    f.CloseB();
    // A full buffer also ends in EOSException, so room is made first; the exception can then only
    // come from the closed writer.
    b.SetFilled(0);
    EXPECT_THROW(in.Read(b), stream::EOSException);
  }
}

TEST(FdStream, ShortWriteThenWouldBlock) {
  for (Kind k : {Kind::SOCKETPAIR, Kind::PIPE}) {
    SCOPED_TRACE(k == Kind::PIPE ? "pipe" : "socketpair");
    Fds f;
    Make(k, f);
    stream::posix::fd::OutputStream out(f.b);
    std::vector<uint8_t> big(1 << 20, 'x');
    uint64_t total = 0;
    bool partial = false, blocked = false;
    // Nobody reads meanwhile, so the kernel's buffer fills up: one write of 1 MiB is cut short and
    // a later one blocks. The bound of 64 turns keeps a stream that never blocks from looping
    // forever.
    for (int i = 0; i < 64 && !blocked; ++i) {
      try {
        uint64_t n = out.Write(buffer::Buffer(big.data(), big.size()));
        EXPECT_LE(n, big.size());
        partial |= n < big.size();
        total += n;
      } catch (const stream::WouldBlockException&) {
        blocked = true;
      }
    }
    EXPECT_TRUE(partial);
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(waitable::WaitFor(out, false));
    // The reader gets exactly what the writer said it took.
    stream::posix::fd::InputStream in(f.a);
    uint64_t got = 0;
    for (;;) {
      // The write data is no longer needed, so its memory takes the reads. An empty VarBuffer per
      // turn guarantees room, and as the writer is still open, would-block means drained.
      buffer::VarBuffer b(big.data(), 0, big.size());
      try {
        in.Read(b);
      } catch (const stream::WouldBlockException&) {
        break;
      }
      got += b.Filled();
    }
    EXPECT_EQ(total, got);
  }
}

TEST_F(FdStreamSigPipe, WriteToVanishedReaderIsEndOfStream) {
  for (Kind k : {Kind::SOCKETPAIR, Kind::PIPE}) {
    SCOPED_TRACE(k == Kind::PIPE ? "pipe" : "socketpair");
    Fds f;
    Make(k, f);
    f.CloseA();
    stream::posix::fd::OutputStream out(f.b);
    // Twice: the second write must behave the same (the kind of descriptor
    // is learnt on the first).
    EXPECT_THROW(out.Write(buffer::Buffer("x", 1)), stream::EOSException);
    EXPECT_THROW(out.Write(buffer::Buffer("x", 1)), stream::EOSException);
    // The signal neither stays pending nor stays blocked.
    sigset_t pending, mask;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    // With a null set the call changes nothing and only reports the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  }
}

TEST_F(FdStreamSigPipe, ResetPeerIsEndOfStreamBothWays) {
  // Lingering switched on with a timeout of zero makes close drop the connection with a reset
  // instead of the normal shutdown.
  struct linger lg = {1, 0};
  {
    Fds f;
    MakeTcp(f);
    ASSERT_EQ(0, setsockopt(f.a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg));
    f.CloseA();  // sends RST
    stream::posix::fd::InputStream in(f.b);
    // Waits until the reset has reached this end; a read before that would throw
    // WouldBlockException instead.
    ASSERT_TRUE(waitable::WaitFor(in, true));
    uint8_t mem[4];
    buffer::VarBuffer b(mem, 0, sizeof mem);
    EXPECT_THROW(in.Read(b), stream::EOSException);
  }
  {
    Fds f;
    MakeTcp(f);
    ASSERT_EQ(0, setsockopt(f.a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg));
    f.CloseA();
    stream::posix::fd::Stream s(f.b);
    ASSERT_TRUE(waitable::WaitFor(s.WaitableInput(), true));
    bool eos = false;
    // The end of stream may show on any of three writes. Any other exception leaves the loop and
    // fails the test.
    for (int i = 0; i < 3 && !eos; ++i) {
      try {
        s.Write(buffer::Buffer("x", 1));
      } catch (const stream::EOSException&) {
        eos = true;
      }
    }
    EXPECT_TRUE(eos);
  }
}

TEST(FdStream, OtherErrorsCarryTheSocketCode) {
  stream::posix::fd::Stream s(-1);  // EBADF: 9 is outside the table
  uint8_t mem[4];
  buffer::VarBuffer b(mem, 0, sizeof mem);
  try {
    s.Read(b);
    // Reached only when the read returns normally, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const exception::RCException& e) {
    EXPECT_EQ(-1, e.GetCode());
  }
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  stream::posix::fd::OutputStream wrongEnd(fds[0]);  // EBADF again through the non-socket path
  EXPECT_THROW(wrongEnd.Write(buffer::Buffer("x", 1)), exception::RCException);
  close(fds[0]);
  close(fds[1]);
}

TEST(FdStream, PairWaitObjectsAreTheDescriptorsReadAndWriteSides) {
  // Nothing is read or written here, so 7 is just a recognisable number to find again in both wait
  // objects.
  stream::posix::fd::Stream s(7);
  auto* r = reinterpret_cast<QELPosixFdWait*>(s.WaitableInput().AsWaitObject());
  auto* w = reinterpret_cast<QELPosixFdWait*>(s.WaitableOutput().AsWaitObject());
  EXPECT_EQ(uint32_t(QEL_WAIT_READ), r->wait.type);
  EXPECT_EQ(uint32_t(QEL_WAIT_WRITE), w->wait.type);
  EXPECT_EQ(7, r->fd);
  EXPECT_EQ(7, w->fd);
  EXPECT_EQ(&s.Input(), static_cast<stream::IInputStream*>(&s.WaitableInput()));
}

}  // namespace
