// The socket object model over real loopback sockets: who closes what,
// connects, accepts, stream outcomes, listener state as the kernel shows it,
// and the resolver.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/dispatch/dispatch.h"
#include "framework/network/network.h"
#include "tests/kit/loop.h"
#include "tests/support/fds.h"

namespace {

using network::Address;
namespace ipv4 = network::tcp::ipv4;

using kit::CountFds;

// F_GETFD fails on a closed descriptor. The kernel reuses numbers, so ask before anything else is
// opened, or a new file may answer for the old one.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

uint16_t PortOf(const network::BindingBase& b) { return network::tcp::Address(b.GetAddress()).GetPort(); }

network::tcp::Address Loopback(uint16_t port) { return network::tcp::Address::Loopback(Address::Protocol::IPV4, port); }

// A listener on 127.0.0.1 at a free port.
struct LoopbackListener {
  network::Listener listener;
  // Must stay below listener: members are initialised in declaration order, and the port is read
  // from the bound listener.
  uint16_t port;
  // Port 0 lets the kernel choose a free port, so the real number is known only after the bind.
  LoopbackListener() : listener(ipv4::Binding(Loopback(0), true, true), 8), port(PortOf(listener.GetBinding())) {}
};

// The listener closes on return, which leaves a port number that was just free and that nobody
// listens on, so a connect to it is refused.
uint16_t ClosedPort() {
  LoopbackListener l;
  return l.port;
}

// Reads from a socket stream until n bytes arrived (blocking socket).
std::string ReadN(network::SocketStream& s, size_t n) {
  // The buffer writes straight into the string. One Read may deliver fewer than n bytes, hence the
  // loop; if the peer closes early, the stream's exception leaves it.
  std::string out(n, '\0');
  buffer::VarBuffer b(&out[0], 0, n);
  while (b.Filled() < n) s.Read(b);
  return out;
}

// The rule under test is that an object built from an lvalue is a view and leaves the descriptor
// open, while one built from an rvalue takes ownership and closes it. Each case gets a fresh
// socket, and the table says whether its descriptor must outlive the objects built on it.
TEST(NetworkOwnership, ViewsNeverCloseOwnersDo) {
  struct Case {
    const char* name;
    // Builds and destroys objects over an owned socket s; returns whether
    // s's descriptor must still be open afterwards (s's owner aside).
    std::function<void(network::Socket&)> run;
    bool stillOpen;
  };
  // Opened before any descriptor count is taken, so it weighs equally on both sides of each
  // comparison. Connects to it complete in its backlog without an accept.
  LoopbackListener peer;  // for the connector cases
  const std::vector<Case> cases = {
      {"socket view", [](network::Socket& s) { network::SocketBase view(s); }, true},
      {"binding view of socket", [](network::Socket& s) { network::Binding b(s); }, true},
      {"binding owning socket", [](network::Socket& s) { network::Binding b(std::move(s)); }, false},
      {"binding view of binding",
       [](network::Socket& s) {
         // The cast to the base type in the next statement makes the source an lvalue BindingBase,
         // so the view is not built through Binding's copy constructor.
         network::Binding owner(std::move(s));
         { network::Binding view(static_cast<network::BindingBase&>(owner)); }
         EXPECT_TRUE(IsOpen(owner.GetSocket().GetDescriptor()));
       },
       false},
      {"binding moved",
       [](network::Socket& s) {
         network::Binding a(std::move(s));
         // Noted before the move, since afterwards the descriptor belongs to b and a is not asked
         // for it.
         int fd = a.GetSocket().GetDescriptor();
         std::unique_ptr<network::Binding> b(new network::Binding(std::move(a)));
         EXPECT_TRUE(IsOpen(fd));
       },
       false},
      {"connection view of binding",
       [](network::Socket& s) {
         network::Binding b(s);
         network::Connection c(b);
       },
       true},
      {"connection owning binding", [](network::Socket& s) { network::Connection c(network::Binding(std::move(s))); },
       false},
      {"connection view of connection",
       [](network::Socket& s) {
         network::Connection owner(network::Binding(std::move(s)));
         int fd = owner.GetBinding().GetSocket().GetDescriptor();
         { network::Connection view(static_cast<network::ConnectionBase&>(owner)); }
         EXPECT_TRUE(IsOpen(fd));
       },
       false},
      {"connection moved: the source closes nothing",
       [](network::Socket& s) {
         int fd = s.GetDescriptor();
         std::unique_ptr<network::Connection> src(new network::Connection(network::Binding(std::move(s))));
         // The stream must be the same object after the move, so a reference got from GetStream
         // before it stays usable.
         network::SocketStream* stream = &src->GetStream();
         network::Connection dst(std::move(*src));
         // Destroys the moved-from source while dst is alive; if it still owned the socket, the
         // descriptor would be closed here.
         src.reset();
         EXPECT_TRUE(IsOpen(fd));
         EXPECT_EQ(stream, &dst.GetStream());
       },
       false},
      {"connector view of binding",
       [&](network::Socket& s) {
         network::Binding b(s);
         network::Connector c(b, Loopback(peer.port));
       },
       true},
      {"connector owning binding",
       [&](network::Socket& s) { network::Connector c(network::Binding(std::move(s)), Loopback(peer.port)); }, false},
      {"connector handing out its connection",
       [&](network::Socket& s) {
         network::Connector c(network::Binding(std::move(s)), Loopback(peer.port));
         network::Connection taken = c.MoveConnection();
         // The connection has already left the connector, so disconnecting must not close the
         // socket that taken now owns.
         c.Disconnect();
         EXPECT_TRUE(IsOpen(taken.GetBinding().GetSocket().GetDescriptor()));
       },
       false},
  };
  for (const Case& c : cases) {
    int before = CountFds();
    network::Socket s(Address::Protocol::IPV4, Address::Type::STREAM, true, false);
    int fd = s.GetDescriptor();
    c.run(s);
    // Checked straight after the run, before a new descriptor could take the same number.
    EXPECT_EQ(c.stillOpen, IsOpen(fd)) << c.name;
    { network::Socket done(std::move(s)); }  // closes it if still owned here
    // The count also catches extra descriptors a case leaves open, which the check on fd alone
    // would miss.
    EXPECT_EQ(before, CountFds()) << c.name;
  }
}

TEST(NetworkOwnership, AcceptorViewLeavesListenerOpenOwnerCloses) {
  int before = CountFds();
  {
    LoopbackListener l;
    // The number is saved first because the listener is moved away below.
    int fd = l.listener.GetBinding().GetSocket().GetDescriptor();
    { network::Acceptor view(l.listener); }
    EXPECT_TRUE(IsOpen(fd));
    { network::Acceptor owner(std::move(l.listener)); }
    // The acceptor took the listener over and closed it at the end of its scope, while l itself
    // still exists.
    EXPECT_FALSE(IsOpen(fd));
  }
  EXPECT_EQ(before, CountFds());
}

TEST(NetworkListener, BacklogAndAddressAsTheKernelShowsThem) {
  ipv4::Listener l(0, 7, true, true);
  network::tcp::Address local(l.GetBinding().GetAddress());
  ASSERT_NE(0, local.GetPort());
  EXPECT_EQ("0.0.0.0:" + std::to_string(local.GetPort()), local.ToString());
  // The options ask for listening TCP sockets with numeric addresses and no header, so the first
  // line of output is already the record for this port.
  std::string cmd = "ss -ltnH 'sport = :" + std::to_string(local.GetPort()) + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char line[512] = "";
  ASSERT_TRUE(fgets(line, sizeof(line), p)) << cmd;
  pclose(p);
  char state[32], local_text[128];
  unsigned recvq = 99, sendq = 0;
  // The widths 31 and 127 are one less than the arrays, which leaves room for the terminating
  // null.
  ASSERT_EQ(4, sscanf(line, "%31s %u %u %127s", state, &recvq, &sendq, local_text)) << line;
  EXPECT_STREQ("LISTEN", state);
  EXPECT_EQ(0u, recvq);
  EXPECT_EQ(7u, sendq);  // a listener's Send-Q is its backlog
  EXPECT_EQ(local.ToString(), local_text);
  // Built blocking with reuse-address on, close-on-exec.
  int fd = l.GetBinding().GetSocket().GetDescriptor();
  int reuse = 0;
  socklen_t len = sizeof(reuse);
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  EXPECT_EQ(1, reuse);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(NetworkListener, SecondBindWithoutReuseIsAddressInUse) {
  LoopbackListener l;
  try {
    ipv4::Listener second(l.port, 1, true, false);
    FAIL() << "bound twice";
  } catch (const network::Exception& e) {
    EXPECT_EQ(-5, e.GetCode());
  }
}

TEST(NetworkConnect, BlockingConnectOutcomes) {
  LoopbackListener l;
  // l is still bound at this point, so the kernel gives the short-lived listener a different port.
  const uint16_t closed = ClosedPort();
  struct Case {
    bool blockingSocket;  // a non-blocking one connects through the private wait
    bool listening;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.blockingSocket ? "blocking" : "non-blocking") +
                 (c.listening ? ", listening" : ", closed"));
    int before = CountFds();
    network::tcp::Address to = Loopback(c.listening ? l.port : closed);
    // Stays 0 when nothing is thrown, which is what the listening cases expect.
    QELRC code = 0;
    try {
      // The binding is a temporary handed over to the connection, so when the connect fails the
      // constructor's unwinding has to close the socket.
      network::Connection conn(ipv4::Binding(c.blockingSocket, false), to);
      EXPECT_EQ(to, conn.GetRemoteAddress());
      EXPECT_TRUE(fcntl(conn.GetBinding().GetSocket().GetDescriptor(), F_GETFD) & FD_CLOEXEC);
      // Takes the connection just made out of the backlog, so that the next listening case does
      // not accept a stale one.
      network::Connection accepted = network::Acceptor(l.listener).MoveConnection();
      EXPECT_EQ(conn.GetBinding().GetAddress(), accepted.GetRemoteAddress());
    } catch (const network::Exception& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(c.listening ? 0 : QELRC(0x80010003u), code);
    EXPECT_EQ(before, CountFds());  // every socket of the attempt is closed
  }
  // A view binding survives a failed connect, still owned by its socket.
  network::Socket s(Address::Protocol::IPV4, Address::Type::STREAM, true, false);
  network::Binding view(s);
  // Here the binding is only a view of s, so the failed constructor must leave the descriptor
  // alone.
  EXPECT_THROW(network::Connection(view, Loopback(closed)), network::Exception);
  EXPECT_TRUE(IsOpen(s.GetDescriptor()));
}

TEST(NetworkConnect, ConnectorAndAcceptorOnTheLoop) {
  LoopbackListener l;
  network::Acceptor acceptor(l.listener);
  network::Binding binding(network::Socket(Address::Protocol::IPV4, Address::Type::STREAM, false, false));
  std::unique_ptr<network::Connection> client, server;
  // Starts at 1 so that the 0 expected later proves the connector's action ran.
  QELRC pending = 1;
  bool secondMoveRaised = false;
  kit::RunInLoop([&] {
    // On the heap because it must outlive this function, which returns before the connect is
    // handled; its own action deletes it.
    network::Connector* connector = new network::Connector(std::move(binding), Loopback(l.port));
    // The pointer is captured by value because the local variable is gone when the action runs.
    // The rest is captured by reference and lives in the test body.
    dispatch::Dispatch(*connector, [&, connector] {
      // Comes before the move, because a connector without a connection has no wait object to
      // offer.
      dispatch::Undispatch(*connector);
      pending = connector->GetError();
      client.reset(new network::Connection(connector->MoveConnection()));
      try {
        // The connection has been handed out, so a second move must raise instead of returning an
        // empty one.
        connector->MoveConnection();
      } catch (const network::Exception& e) {
        secondMoveRaised = e.GetCode() == QELRC(0x80010001u);
      }
      delete connector;
    });
    dispatch::Dispatch(acceptor, [&] {
      dispatch::Undispatch(acceptor);
      server.reset(new network::Connection(acceptor.MoveConnection()));
    });
  });
  EXPECT_EQ(0, pending);
  EXPECT_TRUE(secondMoveRaised);
  ASSERT_TRUE(client && server);
  int fd = server->GetBinding().GetSocket().GetDescriptor();
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);  // accepted blocking; the caller picks
  EXPECT_EQ(server->GetRemoteAddress(), client->GetBinding().GetAddress());
  // Bytes go both ways through the streams.
  EXPECT_EQ(5u, client->GetStream().Write(buffer::Buffer("hello", 5)));
  EXPECT_EQ("hello", ReadN(server->GetStream(), 5));
  EXPECT_EQ(3u, server->GetStream().WaitableOutput().Write(buffer::Buffer("abc", 3)));
  // The client's socket was created non-blocking, and ReadN would then throw if the bytes had not
  // arrived yet.
  client->GetBinding().GetSocket().SetBlocking(true);
  EXPECT_EQ("abc", ReadN(client->GetStream(), 3));
}

// A connector needs a connection to offer its wait object or to move it.
TEST(NetworkConnect, ConnectorRefusedAndEmpty) {
  // Built from an address alone, so there is no connection until Connect is given a binding.
  network::Connector c(Loopback(ClosedPort()));
  EXPECT_FALSE(c.HasConnection());
  try {
    c.MoveConnection();
    FAIL();
  } catch (const network::Exception& e) {
    EXPECT_EQ(QELRC(0x80010001u), e.GetCode());
  }
  network::Binding b(network::Socket(Address::Protocol::IPV4, Address::Type::STREAM, false, false));
  QELRC outcome = 0;
  try {
    // A non-blocking connect to a closed port may fail inside this call or later, as an error
    // pending on the socket. Both paths store the code in outcome, so the test accepts either
    // timing.
    c.Connect(std::move(b));
    ASSERT_TRUE(waitable::WaitFor(c, true));
    outcome = c.MoveConnection().GetBinding().GetSocket().GetError();
  } catch (const network::Exception& e) {
    outcome = e.GetCode();  // refused at once
  }
  EXPECT_EQ(QELRC(0x80010003u), outcome);
}

// A connected client and server within one thread. The blocking connect finishes as soon as the
// kernel queues it in the backlog, so the accept can follow. The listener closes when SetUp
// returns, and the accepted connection lives on without it.
struct ConnectedPair : ::testing::Test {
  std::unique_ptr<network::Connection> client, server;
  void SetUp() override {
    LoopbackListener l;
    network::Acceptor a(l.listener);
    client.reset(new ipv4::Connection(Loopback(l.port)));
    server.reset(new network::Connection(a.MoveConnection()));
  }
  network::SocketBase& ServerSocket() { return server->GetBinding().GetSocket(); }
  void CloseClient(bool reset) {
    if (reset) {
      // Linger switched on with a zero timeout makes close send a reset instead of the normal end
      // of stream.
      linger lg = {1, 0};
      setsockopt(client->GetBinding().GetSocket().GetDescriptor(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    client.reset();
  }
};

TEST_F(ConnectedPair, ReadOutcomes) {
  char data[16];
  buffer::VarBuffer b(data, 0, sizeof(data));
  // Nothing has been sent yet, so a blocking read would hang here; non-blocking, it throws and
  // leaves the buffer empty.
  ServerSocket().SetBlocking(false);
  EXPECT_THROW(server->GetStream().Read(b), stream::WouldBlockException);
  EXPECT_EQ(0u, b.Filled());
  client->GetStream().Write(buffer::Buffer("xy", 2));
  ServerSocket().SetBlocking(true);
  server->GetStream().Read(b);
  EXPECT_EQ(2u, b.Filled());
  CloseClient(false);
  EXPECT_THROW(server->GetStream().Read(b), stream::EOSException);
  // End of stream must not disturb the 2 bytes already read. The buffer still has 14 free, so the
  // exception is not caused by a full buffer.
  EXPECT_EQ(2u, b.Filled());
}

TEST_F(ConnectedPair, ResetIsANetworkError) {
  CloseClient(true);
  char data[16];
  buffer::VarBuffer b(data, 0, sizeof(data));
  try {
    server->GetStream().Read(b);
    FAIL() << "read after a reset";
  } catch (const network::Exception& e) {
    EXPECT_EQ(QELRC(0x8001000au), e.GetCode());
  }
}

TEST_F(ConnectedPair, WriteToAGonePeerIsEndOfStreamWithoutSignal) {
  CloseClient(false);
  std::vector<char> block(65536, 'z');
  bool ended = false, reset = false;
  // The first writes can succeed, because the peer's close is noticed only when its reset comes
  // back. The short sleep gives it time to arrive, and the limit of 200 rounds keeps a failure
  // from looping forever.
  for (int i = 0; i < 200 && !ended && !reset; ++i) {
    try {
      server->GetStream().Write(buffer::Buffer(block.data(), block.size()));
      usleep(1000);
    } catch (const stream::EOSException&) {
      ended = true;
    } catch (const network::Exception& e) {
      // The first write after the peer's reset may report it.
      reset = e.GetCode() == QELRC(0x8001000au);
    }
  }
  // A SIGPIPE with its default action would have ended the process before this point.
  EXPECT_TRUE(ended || reset);
  // Once our side is shut, every write is end of stream.
  shutdown(ServerSocket().GetDescriptor(), SHUT_WR);
  EXPECT_THROW(server->GetStream().Write(buffer::Buffer("x", 1)), stream::EOSException);
}

TEST(NetworkAddress, ValuesAndComparisons) {
  network::tcp::Address any(Address::Protocol::IPV4, 80), loop = Loopback(80);
  EXPECT_EQ("0.0.0.0:80", any.ToString());
  EXPECT_EQ("127.0.0.1:80", loop.ToString());
  EXPECT_NE(any, loop);
  // The cast selects construction from a generic Address. The port change below then shows that
  // the copy is independent of loop.
  network::tcp::Address copy(static_cast<const Address&>(loop));
  EXPECT_EQ(loop, copy);
  copy.SetPort(81);
  EXPECT_NE(loop, copy);
  EXPECT_EQ(81, copy.GetPort());
  network::tcp::Address v6 = network::tcp::Address::Loopback(Address::Protocol::IPV6, 80);
  EXPECT_EQ(Address::Protocol::IPV6, v6.GetProtocol());
  EXPECT_EQ(v6, network::tcp::Address::Loopback(Address::Protocol::IPV6, 80));
  EXPECT_NE(v6, loop);
  // A default address has no protocol to report, so asking for it throws, while ToString still
  // gives a printable mark.
  Address empty;
  EXPECT_THROW(empty.GetProtocol(), network::Exception);
  EXPECT_EQ("?", empty.ToString());
}

TEST(NetworkResolver, Localhost) {
  auto v4 = network::tcp::Resolver::FromHostname("localhost", 9872, Address::Protocol::IPV4);
  ASSERT_FALSE(v4.empty());
  for (const auto& a : v4) EXPECT_EQ("127.0.0.1:9872", a.ToString());
  // The all-types look-up lists the address once per socket type.
  auto all = network::tcp::Resolver::FromHostname("localhost", 1);
  EXPECT_GT(all.size(), v4.size());
  try {
    // The .invalid domain is reserved and does not resolve.
    network::tcp::Resolver::FromHostname("no-such-host.invalid", 1);
    FAIL();
  } catch (const network::Exception& e) {
    EXPECT_EQ(QELRC(0x80010017u), e.GetCode());
  }
}

}  // namespace
