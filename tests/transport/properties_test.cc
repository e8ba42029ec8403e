// Layer model and TCP layer: endpoints, acceptors and the property names of
// each stack, against real sockets and the viewer-side client.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/qel.h"
#include "tests/kit/loop.h"
#include "tests/kit/transport_client.h"
#include "tests/tools/stack.h"
#include "tests/transport/served.h"
#include "transport/listener.h"
#include "transport/tcp/transport.h"
#include "transport/websocket/service.h"

namespace {

// Asks the kernel directly, so an expectation on it does not depend on what GetProperty reports.
// The result of getsockopt is not checked: v starts at -1, so a failed call shows as a value no
// test expects.
int SocketOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

// Finds the socket beneath any mix of layers by trying each connection type in turn and stepping
// to the one below. Gives -1 when a layer is of no known type or has nothing under it, so callers
// can assert on the descriptor.
int TcpFd(transport::Connection& c) {
  transport::cls::connected::IConnection* ic = &c.Get();
  // Down through the layers that wrap one lower connection.
  for (;;) {
    if (auto* t = dynamic_cast<transport::tcp::Connection*>(ic))
      return t->GetConnection().GetBinding().GetSocket().GetDescriptor();
    // The WebSocket layer's Lower() is a wrapper whose Get() yields the connection; a decorator's
    // Lower() already is that connection, hence two separate steps down.
    if (auto* w = dynamic_cast<transport::websocket::Connection*>(ic)) {
      if (!w->Lower()) return -1;
      ic = &w->Lower()->Get();
      continue;
    }
    auto* d = dynamic_cast<transport::decorator::Connection*>(ic);
    if (!d) return -1;
    // A null lower connection needs no check here: on the next turn every dynamic_cast of null
    // gives null and the loop returns -1.
    ic = d->Lower();
  }
}

tools::StackOptions TcpOnly() {
  tools::StackOptions o;
  o.tls = false;
  return o;
}

// Accepts one connection from the stack and runs check on it in the loop.
void WithOneConnection(const tools::StackOptions& options, const kit::TransportClient::Options& client,
                       const std::function<void(transport::Connection&)>& check) {
  // Shared between the loop and the peer's thread, hence atomic; declared outside the loop body so
  // that connected can still be read after the thread has been joined.
  std::atomic<bool> checked{false}, connected{false};
  kit::RunInLoop([&] {
    tools::Stack stack(options);
    kit::Accepting accepting(stack.GetListener(), [&](transport::Connection& c) {
      // Runs on the loop from inside the accept callback. A fatal assertion in check returns from
      // check alone, so checked is still set and the peer is released.
      check(c);
      checked = true;
    });
    // Upper layers: an acceptor holding nothing is not ready.
    if (options.tls || options.websocket || options.token) {
      EXPECT_THROW(accepting.Pending().NewConnection(), transport::NotReadyException);
    }
    uint16_t port = stack.Port();
    // Declared after the stack and the acceptor, so it is destroyed first and the thread is joined
    // while the listener still exists. The client stays in scope until checked is set, which keeps
    // the connection open while its properties are read.
    kit::PeerThread peer([&, port](kit::PeerThread& self) {
      kit::TransportClient c;
      connected = c.Connect(port, client);
      self.WaitUntil([&] { return checked.load(); });
    });
    EXPECT_TRUE(kit::RunUntil([&] { return checked.load(); }, 10000));
  });
  // Tested only after the join: checked can become true on the loop before Connect has returned in
  // the peer's thread.
  EXPECT_TRUE(connected);
}

TEST(TcpTransport, NullAddressBindsAnEphemeralPortAndLivePortIsRefused) {
  kit::RunInLoop([&] {
    transport::tcp::ServerTransport tcp;
    transport::Listener first(tcp, nullptr, 10);
    uint16_t port = tools::FindTcpPort(first.GetServerEndpoint());
    EXPECT_NE(0, port);
    transport::tcp::Address same(network::tcp::Address(network::Address::Protocol::IPV4, port));
    // A try block rather than EXPECT_THROW, because the error code matters as well as the type.
    // The first listener is still in scope and holds the port.
    try {
      transport::Listener second(tcp, same, 10);
      ADD_FAILURE() << "a second live listener on the port was accepted";
    } catch (const network::Exception& e) {
      EXPECT_EQ(QELRC_ADDRESS_IN_USE, e.GetCode());
    }
  });
}

TEST(TcpTransport, RestartOnThePortOfAClosedSessionSucceeds) {
  kit::RunInLoop([&] {
    transport::tcp::ServerTransport tcp;
    uint16_t port;
    {
      transport::Listener listener(tcp, nullptr, 10);
      port = tools::FindTcpPort(listener.GetServerEndpoint());
      // The kernel completes this connection from the listen backlog, so the call returns before
      // any acceptor exists.
      int client = kit::TcpConnect(port);
      ASSERT_GE(client, 0);
      transport::Acceptor acceptor(listener);
      ASSERT_TRUE(kit::RunUntil([&] { return waitable::WaitFor(acceptor, false); }));
      {
        // The server ends the session first: its side waits in TIME_WAIT.
        transport::Connection c(std::move(acceptor));
        EXPECT_EQ(nullptr, c.GetRemoteAddress());
      }
      char b;
      // Blocks until the server's close arrives as end of stream. The client closes only after
      // that, which makes the server the side that closed first.
      EXPECT_EQ(0, read(client, &b, 1));
      close(client);
    }
    transport::tcp::Address same(network::tcp::Address(network::Address::Protocol::IPV4, port));
    // On Linux a bind to a port with a connection in TIME_WAIT fails with address in use unless
    // SO_REUSEADDR is set.
    EXPECT_NO_THROW(transport::Listener again(tcp, same, 10));
  });
}

TEST(TcpTransport, PropertiesTuneTheSocket) {
  WithOneConnection(TcpOnly(), kit::TransportClient::Options(), [](transport::Connection& c) {
    transport::Stream& s = c.AsStream();
    int fd = TcpFd(c);
    ASSERT_GE(fd, 0);
    struct Row {
      const char* name;
      const char* set;       // null: only read
      const char* expected;  // read back
    } rows[] = {
        {"!common.blocking", nullptr, "0"},
        {"+tcp.nodelay", nullptr, "0"},
        {"+tcp.nodelay", "1", "1"},
        {"+tcp.nodelay", "true", "0"},
        {"+tcp.nodelay", "yes", "0"},
        {"+tcp.send_buffer_size", "131072", "262144"},
        {"+tcp.recv_buffer_size", "65536", "131072"},
        {"+tcp.keepalive_time", "30", "30"},
        {"+tcp.keepalive_time", "32", "30"},
        {"+tcp.keepalive_time", "0", "30"},
        {"+tcp.retransmission_time", "7", "7"},
        {"!common.blocking", "1", "1"},
        {"!common.blocking", "0", "0"},
        {"+common.security.encrypted", nullptr, "0"},
    };
    // The rows run in order on one socket, so each starts from what the previous ones left:
    // nodelay goes to "1", then "true" and "yes" each read back as "0". Linux doubles a requested
    // buffer size, so 65536 reads back as 131072.
    for (const Row& r : rows) {
      if (r.set) s.SetProperty(r.name, r.set);
      EXPECT_EQ(r.expected, s.GetProperty(r.name)) << r.name << " set to " << (r.set ? r.set : "-");
    }
    // What the socket itself holds.
    EXPECT_EQ(0, SocketOpt(fd, IPPROTO_TCP, TCP_NODELAY));
    // Still on although the last keepalive row set "0"; that row expects the earlier 30 to remain.
    // Five probes six seconds apart make up those 30 seconds.
    EXPECT_EQ(1, SocketOpt(fd, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(10, SocketOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(6, SocketOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(5, SocketOpt(fd, IPPROTO_TCP, TCP_KEEPCNT));
    // The kernel option counts milliseconds, the property seconds: 7 becomes 7000.
    EXPECT_EQ(7000, SocketOpt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT));
    s.SetProperty("+tcp.nodelay", "1");
    EXPECT_EQ(1, SocketOpt(fd, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_THROW(s.SetProperty("+common.security.encrypted", "1"), transport::ReadOnlyPropertyException);
    EXPECT_THROW(s.GetProperty("+no.such.name"), transport::UnknownPropertyException);
    EXPECT_THROW(s.SetProperty("+no.such.name", "1"), transport::UnknownPropertyException);
  });
}

// Each stack answers "+common.security.encrypted" at its highest owner,
// passes TCP names down to the socket and unknown names to the bottom.
struct StackCase {
  const char* name;
  bool tls, websocket, token;
  const char* encrypted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StackCase; without it a failing case is printed as raw bytes.
void PrintTo(const StackCase& c, std::ostream* os) { *os << c.name; }

class StackProperties : public ::testing::TestWithParam<StackCase> {};

// The peer connects but sends no token, so a case with token set would also need that step on the
// client's side.
TEST_P(StackProperties, AnsweredPerStack) {
  const StackCase& k = GetParam();
  tools::StackOptions o;
  o.tls = k.tls;
  o.websocket = k.websocket;
  o.token = k.token;
  kit::TransportClient::Options co;
  co.tls = k.tls;
  co.websocket = k.websocket;
  WithOneConnection(o, co, [&](transport::Connection& c) {
    transport::Stream& s = c.AsStream();
    EXPECT_EQ(k.encrypted, s.GetProperty("+common.security.encrypted"));
    // Refused in every stack, even over plain TCP, where "0" is already the value.
    EXPECT_THROW(s.SetProperty("+common.security.encrypted", "0"), transport::ReadOnlyPropertyException);
    s.SetProperty("+tcp.nodelay", "1");
    // Read from the descriptor under all the layers, which shows that the property reached the
    // real socket and was not just remembered higher up.
    EXPECT_EQ(1, SocketOpt(TcpFd(c), IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ("1", s.GetProperty("+tcp.nodelay"));
    EXPECT_THROW(s.GetProperty("+unknown"), transport::UnknownPropertyException);
    if (k.websocket) {
      EXPECT_EQ("binary", s.GetProperty("+websocket.subprotocol"));
      EXPECT_EQ("32000000", s.GetProperty("+websocket.max_message_size"));
      EXPECT_EQ("/", s.GetProperty("+websocket.uri.resource"));
      EXPECT_EQ("127.0.0.1", s.GetProperty("+websocket.uri.host"));
      EXPECT_EQ("0", s.GetProperty("+websocket.packetized"));
      EXPECT_THROW(s.SetProperty("+websocket.uri.host", "x"), transport::ReadOnlyPropertyException);
    } else {
      EXPECT_THROW(s.GetProperty("+websocket.subprotocol"), transport::UnknownPropertyException);
    }
  });
}

// The last argument turns each case's name into the test's suffix, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stacks, StackProperties,
                         ::testing::Values(StackCase{"tcp", false, false, false, "0"},
                                           StackCase{"tls", true, false, false, "1"},
                                           StackCase{"ws", false, true, false, "0"},
                                           StackCase{"tls_ws", true, true, false, "1"}),
                         [](const ::testing::TestParamInfo<StackCase>& i) { return std::string(i.param.name); });

}  // namespace
