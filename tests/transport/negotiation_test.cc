// The negotiating listener shared by the TLS and token layers, and the
// WebSocket layer's handshakes: the time limit from the TCP accept, the cap
// on connections still negotiating, and the first-in first-out pairing of
// finished negotiations with waiting acceptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/qel.h"
#include "tests/kit/loop.h"
#include "tests/kit/transport_client.h"
#include "tests/support/logcapture.h"
#include "tests/tools/echoservice.h"
#include "tests/tools/stack.h"
#include "tests/transport/served.h"
#include "transport/tls/openssl/transport.h"
#include "transport/token/listener.h"

using kit::SleepMs;

namespace {

const uint64_t LIMIT_MS = 5000;

transport::tls::openssl::Listener& TlsListener(tools::Stack& stack) {
  return dynamic_cast<transport::tls::openssl::Listener&>(stack.GetListener().AsListener());
}

// A real TLS viewer: connects and gets text echoed.
bool TlsEchoes(uint16_t port, const std::string& text) {
  kit::TransportClient c;
  kit::TransportClient::Options o;
  o.tls = true;
  return c.Connect(port, o) && c.Echoes(text);
}

// The same on a thread of its own while the loop turns; true when served.
bool ServedMeanwhile(uint16_t port, const std::string& text) {
  std::atomic<bool> served{false};
  {
    kit::PeerThread real([&](kit::PeerThread&) { served = TlsEchoes(port, text); });
    EXPECT_TRUE(kit::RunUntil([&] { return real.Done(); }));
  }
  return served;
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
    served = ServedMeanwhile(port, "hello");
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

TEST(NegotiatingListener, SilentPeersHoldNobodyBackAndTimeOutTogether) {
  // Twenty connections that never start their handshake: a real client
  // behind them is served at once, and they all go at the time limit.
  std::atomic<bool> served{false};
  kit::RunInLoop([&] {
    kit::TestClock clock;
    tools::Stack stack{tools::StackOptions()};
    tools::EchoService echo(stack.GetListener());
    uint16_t port = stack.Port();
    const uint64_t start = QELTimeNow();
    std::vector<int> fds;
    for (size_t i = 0; i < 20; ++i) {
      fds.push_back(kit::TcpConnect(port));
      ASSERT_TRUE(kit::RunUntil([&] { return TlsListener(stack).InFlight() == i + 1; }));
    }
    served = ServedMeanwhile(port, "ok");
    EXPECT_TRUE(served);
    EXPECT_TRUE(echo.Failures().empty());
    clock.AdvanceTo(start + (LIMIT_MS + 100) * 1000000);
    EXPECT_TRUE(kit::RunUntil([&] { return echo.Failures().size() == 20; }));
    EXPECT_EQ(std::vector<std::string>(20, "timeout"), echo.Failures());
    for (int fd : fds) close(fd);
  });
}

TEST(NegotiatingListener, PastTheCapTheNewestIsRefusedAtOnceWithOneWarning) {
  kit::LogCapture log;
  std::atomic<bool> served{false};
  kit::RunInLoop([&] {
    tools::Stack stack{tools::StackOptions()};
    tools::EchoService echo(stack.GetListener());
    transport::tls::openssl::Listener& tls = TlsListener(stack);
    uint16_t port = stack.Port();
    std::vector<int> silent;
    for (size_t i = 0; i < transport::NEGOTIATION_CAP; ++i) {
      silent.push_back(kit::TcpConnect(port));
      ASSERT_TRUE(kit::RunUntil([&] { return tls.InFlight() == i + 1; }));
    }
    log.Take();
    for (uint64_t i = 1; i <= 3; ++i) {
      int newest = kit::TcpConnect(port);
      EXPECT_TRUE(kit::RunUntil([&] { return ClosedByPeer(newest); })) << "refused " << i;
      EXPECT_EQ(i, tls.Refused());
      close(newest);
    }
    std::string text = log.Take();
    const std::string warning = "64 connections negotiating, newest refused";
    EXPECT_NE(std::string::npos, text.find(warning)) << text;
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
    // One silent peer goes: its place is free for a real client.
    close(silent.back());
    silent.pop_back();
    ASSERT_TRUE(kit::RunUntil([&] { return tls.InFlight() == transport::NEGOTIATION_CAP - 1; }));
    served = ServedMeanwhile(port, "ok");
    EXPECT_EQ(3u, tls.Refused());
    for (int fd : silent) close(fd);
    EXPECT_TRUE(kit::RunUntil([&] { return tls.InFlight() == 0; }));
  });
  EXPECT_TRUE(served);
}

TEST(NegotiatingListener, FortySilentWebSocketPeersDoNotDelayARightToken) {
  // Forty peers finish TLS and the WebSocket handshake and then say
  // nothing: a viewer with the right token is served at once, not after
  // their time limits.
  tools::StackOptions o;
  o.websocket = true;
  o.token = true;
  std::atomic<bool> silentUp{false}, served{false};
  std::atomic<long> servedAfterMs{-1};
  kit::RunInLoop([&] {
    tools::Stack stack(o);
    tools::EchoService echo(stack.GetListener());
    std::vector<uint8_t> token = stack.Token();
    uint16_t port = stack.Port();
    kit::PeerThread peers([&, port, token](kit::PeerThread& self) {
      kit::TransportClient::Options co;
      co.tls = true;
      co.websocket = true;
      std::vector<std::unique_ptr<kit::TransportClient>> silent;
      for (int i = 0; i < 40; ++i) {
        silent.emplace_back(new kit::TransportClient);
        if (!silent.back()->Connect(port, co)) return;
      }
      silentUp = true;
      auto t0 = std::chrono::steady_clock::now();
      kit::TransportClient c;
      served = c.Connect(port, co) && c.SendToken(token.data(), token.size()) && c.Echoes("right token");
      servedAfterMs =
          long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
      self.WaitUntil([] { return false; }, 100);
    });
    EXPECT_TRUE(kit::RunUntil([&] { return peers.Done(); }, 30000));
    // The silent ones end when they close, none at its time limit.
    for (const std::string& f : echo.Failures()) EXPECT_NE("timeout", f);
  });
  EXPECT_TRUE(silentUp);
  EXPECT_TRUE(served);
  EXPECT_LT(servedAfterMs, long(LIMIT_MS)) << servedAfterMs;
}

TEST(NegotiatingListener, TheLimitRunsFromTheTcpAcceptAcrossLayers) {
  // A peer that spends four seconds before its TLS handshake has one left
  // for the WebSocket handshake and the token together: it is dropped five
  // seconds after its TCP connection was accepted, in whichever layer it
  // then waits.
  struct Case {
    const char* name;
    bool upgrade;         // the WebSocket handshake is done, the token is not sent
    const char* failure;  // reported up by the token layer, or null
  } cases[] = {
      {"silent in the token layer", true, "timeout"},
      {"silent in the WebSocket handshake", false, nullptr},
  };
  tools::StackOptions o;
  o.websocket = true;
  o.token = true;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<bool> tcpUp{false}, proceed{false}, connected{false}, closed{false};
    kit::RunInLoop([&] {
      kit::TestClock clock;
      tools::Stack stack(o);
      tools::EchoService echo(stack.GetListener());
      uint16_t port = stack.Port();
      const uint64_t start = QELTimeNow();
      kit::PeerThread peer([&, port](kit::PeerThread& self) {
        kit::TransportClient::Options co;
        co.tls = true;
        co.websocket = k.upgrade;
        co.onTcpConnected = [&] {
          tcpUp = true;
          self.WaitUntil([&] { return proceed.load(); });
        };
        kit::TransportClient c;
        connected = c.Connect(port, co);
        if (connected) closed = c.WaitClosedSilently(8000);
      });
      ASSERT_TRUE(kit::RunUntil([&] { return tcpUp.load(); }));
      kit::RunFor(100);
      clock.AdvanceTo(start + 4000 * 1000000ull);
      proceed = true;
      ASSERT_TRUE(kit::RunUntil([&] { return connected.load(); }));
      kit::RunFor(100);
      EXPECT_FALSE(closed);
      EXPECT_TRUE(echo.Failures().empty());
      clock.AdvanceTo(start + (LIMIT_MS + 300) * 1000000);
      const size_t failures = k.failure ? 1 : 0;
      EXPECT_TRUE(kit::RunUntil([&] { return closed && echo.Failures().size() == failures; }, 1000));
      EXPECT_EQ(k.failure ? std::vector<std::string>{k.failure} : std::vector<std::string>{}, echo.Failures());
      EXPECT_TRUE(kit::RunUntil([&] { return peer.Done(); }));
    });
  }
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
      served = TlsEchoes(port, "ok");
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
