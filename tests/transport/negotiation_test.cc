// The negotiating listener shared by the TLS and token layers: the time
// limit, the pending limit and the first-in first-out pairing of finished
// negotiations with waiting acceptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/qel.h"
#include "tests/kit/loop.h"
#include "tests/kit/transport_client.h"
#include "tests/tools/echoservice.h"
#include "tests/tools/stack.h"
#include "tests/transport/served.h"
#include "transport/tls/openssl/transport.h"

using kit::SleepMs;

namespace {

const uint64_t LIMIT_MS = 5000;

transport::tls::openssl::Listener& TlsListener(tools::Stack& stack) {
  return dynamic_cast<transport::tls::openssl::Listener&>(stack.GetListener().AsListener());
}

// True when the peer has closed fd (read gives 0); false while it is open.
bool ClosedByPeer(int fd) {
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

TEST(NegotiatingListener, SilentPeerTimesOutWhileAnotherIsServed) {
  std::atomic<bool> served{false};
  kit::RunInLoop([&] {
    kit::TestClock clock;
    tools::Stack stack{tools::StackOptions()};
    tools::EchoService echo(stack.GetListener());
    uint16_t port = stack.Port();
    int silent = kit::TcpConnect(port);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(kit::RunUntil([&] { return TlsListener(stack).InFlight() == 1; }));
    const uint64_t accepted = QELTimeNow();
    {
      kit::PeerThread real([&, port](kit::PeerThread&) {
        kit::TransportClient c;
        kit::TransportClient::Options o;
        o.tls = true;
        served = c.Connect(port, o) && c.Echoes("hello");
      });
      EXPECT_TRUE(kit::RunUntil([&] { return real.Done(); }));
    }
    clock.AdvanceTo(accepted + (LIMIT_MS - 100) * 1000000);
    kit::RunFor(50);
    EXPECT_FALSE(ClosedByPeer(silent));
    EXPECT_TRUE(echo.Failures().empty());
    clock.AdvanceMs(200);
    EXPECT_TRUE(kit::RunUntil([&] { return echo.Failures().size() == 1; }));
    EXPECT_TRUE(ClosedByPeer(silent));
    EXPECT_EQ(std::vector<std::string>{"timeout"}, echo.Failures());
    close(silent);
  });
  EXPECT_TRUE(served);
}

TEST(NegotiatingListener, PendingLimitHoldsBackUntilTheSilentTimeOut) {
  // Ten silent connections fill the TLS layer's pending limit; the real
  // client behind them is taken only once they have timed out.
  std::atomic<bool> served{false};
  kit::RunInLoop([&] {
    kit::TestClock clock;
    tools::Stack stack{tools::StackOptions()};
    tools::EchoService echo(stack.GetListener());
    uint16_t port = stack.Port();
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) fds.push_back(kit::TcpConnect(port));
    ASSERT_TRUE(kit::RunUntil([&] { return TlsListener(stack).InFlight() == 10; }));
    kit::PeerThread real([&, port](kit::PeerThread&) {
      kit::TransportClient c;
      kit::TransportClient::Options o;
      o.tls = true;
      o.timeoutMs = 9000;
      served = c.Connect(port, o) && c.Echoes("ok");
    });
    kit::RunFor(300);
    EXPECT_FALSE(served);
    clock.AdvanceMs(LIMIT_MS + 100);
    EXPECT_TRUE(kit::RunUntil([&] { return real.Done() && echo.Failures().size() == 10; }));
    EXPECT_EQ(std::vector<std::string>(10, "timeout"), echo.Failures());
    for (int fd : fds) close(fd);
  });
  EXPECT_TRUE(served);
}

TEST(NegotiatingListener, FinishedNegotiationsPairWithAcceptorsInOrder) {
  // Acceptors X then Y wait; client A connects first but B authenticates
  // first: X gets B, Y gets A.
  tools::StackOptions o;
  o.tls = false;
  o.token = true;
  char fromX = 0, fromY = 0;
  auto readOne = [](transport::Connection& c) {
    char b = 0;
    buffer::VarBuffer v(&b, 0, 1);
    for (int i = 0; i < 500 && v.Filled() == 0; ++i) {
      try {
        c.AsStream().Read(v);
      } catch (const stream::WouldBlockException&) {
        SleepMs(2);
      }
    }
    return b;
  };
  kit::RunInLoop([&] {
    tools::Stack stack(o);
    std::unique_ptr<transport::Acceptor> x(new transport::Acceptor(stack.GetListener()));
    std::unique_ptr<transport::Acceptor> y(new transport::Acceptor(stack.GetListener()));
    std::unique_ptr<transport::Connection> cx, cy;
    dispatch::Registration ex, ey;
    ex.Add(*x, [&] {
      ex.Remove();
      cx.reset(new transport::Connection(std::move(*x)));
      fromX = readOne(*cx);
    });
    ey.Add(*y, [&] {
      ey.Remove();
      cy.reset(new transport::Connection(std::move(*y)));
      fromY = readOne(*cy);
    });
    std::vector<uint8_t> token = stack.Token();
    uint16_t port = stack.Port();
    kit::PeerThread peers([&, token, port](kit::PeerThread& self) {
      kit::TransportClient a, b;
      ASSERT_TRUE(a.Connect(port));
      SleepMs(100);
      ASSERT_TRUE(b.Connect(port));
      ASSERT_TRUE(b.SendToken(token.data(), token.size()));
      ASSERT_TRUE(b.Write("B", 1));
      SleepMs(200);
      ASSERT_TRUE(a.SendToken(token.data(), token.size()));
      ASSERT_TRUE(a.Write("A", 1));
      self.WaitUntil([] { return false; });
    });
    EXPECT_TRUE(kit::RunUntil([&] { return fromX && fromY; }));
  });
  EXPECT_EQ('B', fromX);
  EXPECT_EQ('A', fromY);
}

TEST(NegotiatingListener, DescriptorTheLoopCannotWaitForFailsThatConnectionOnly) {
  rlimit lim;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  if (lim.rlim_max < 1100) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = lim;
  raised.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 1100);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  std::vector<int> filler;
  std::atomic<int> phase{0};
  std::atomic<bool> refusedClosed{false}, served{false};
  kit::RunInLoop([&] {
    tools::Stack stack{tools::StackOptions()};
    tools::EchoService echo(stack.GetListener());
    // Every descriptor below 1024 taken: the next accepted one is above.
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      filler.push_back(fd);
      if (fd >= 1030) break;
    }
    uint16_t port = stack.Port();
    kit::PeerThread peer([&, port](kit::PeerThread& self) {
      int fd = kit::TcpConnect(port);
      char b;
      refusedClosed = fd >= 0 && read(fd, &b, 1) <= 0;
      if (fd >= 0) close(fd);
      phase = 1;
      if (!self.WaitUntil([&] { return phase == 2; })) return;
      kit::TransportClient c;
      kit::TransportClient::Options o;
      o.tls = true;
      served = c.Connect(port, o) && c.Echoes("ok");
    });
    EXPECT_TRUE(kit::RunUntil([&] { return phase == 1; }, 10000));
    // Room below 1024 again.
    for (int fd : filler) close(fd);
    filler.clear();
    phase = 2;
    EXPECT_TRUE(kit::RunUntil([&] { return peer.Done(); }, 10000));
    EXPECT_EQ(std::vector<std::string>{"other"}, echo.Failures());
  });
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &lim);
  EXPECT_TRUE(refusedClosed);
  EXPECT_TRUE(served);
}

}  // namespace
