// The negotiating listener shared by the TLS and token layers: the time
// limit, the pending limit and the first-in first-out pairing of finished
// negotiations with waiting acceptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/transport_client.h"
#include "tests/tools/echoservice.h"
#include "tests/tools/stack.h"
#include "tests/transport/harness.h"

using kit::RunLoop;
using kit::SleepMs;

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(NegotiatingListener, SilentPeerTimesOutWhileAnotherIsServed) {
  std::unique_ptr<tools::Stack> stack;
  std::unique_ptr<tools::EchoService> echo;
  std::atomic<bool> done{false};
  std::atomic<long> closedAfterMs{-1};
  std::atomic<bool> served{false};
  std::vector<std::string> failures;
  std::thread silent, real;
  RunLoop(
      [&] {
        stack.reset(new tools::Stack(tools::StackOptions()));
        echo.reset(new tools::EchoService(stack->GetListener()));
        uint16_t port = stack->Port();
        silent = std::thread([&, port] {
          auto t0 = Clock::now();
          int fd = kit::TcpConnect(port);
          char b;
          if (fd >= 0 && read(fd, &b, 1) == 0) closedAfterMs = MsSince(t0);
          close(fd);
          done = true;
        });
        real = std::thread([&, port] {
          SleepMs(200);
          kit::TransportClient c;
          kit::TransportClient::Options o;
          o.tls = true;
          served = c.Connect(port, o) && c.Echoes("hello");
        });
      },
      [&] { return done.load() && echo->Failures().size() == 1; },
      [&] {
        failures = echo->Failures();
        echo.reset();
        stack.reset();
      },
      10000);
  silent.join();
  real.join();
  EXPECT_TRUE(served);
  EXPECT_GE(closedAfterMs, 4800);
  EXPECT_LE(closedAfterMs, 7000);
  EXPECT_EQ(std::vector<std::string>{"timeout"}, failures);
}

TEST(NegotiatingListener, PendingLimitHoldsBackUntilTheSilentTimeOut) {
  // Ten silent connections fill the TLS layer's pending limit; the real
  // client behind them is taken only once they have timed out.
  std::unique_ptr<tools::Stack> stack;
  std::unique_ptr<tools::EchoService> echo;
  std::atomic<bool> done{false}, served{false};
  std::atomic<long> servedAfterMs{-1};
  std::vector<std::string> failures;
  std::thread peers;
  RunLoop(
      [&] {
        stack.reset(new tools::Stack(tools::StackOptions()));
        echo.reset(new tools::EchoService(stack->GetListener()));
        uint16_t port = stack->Port();
        peers = std::thread([&, port] {
          std::vector<int> fds;
          for (int i = 0; i < 10; ++i) fds.push_back(kit::TcpConnect(port));
          SleepMs(300);
          auto t0 = Clock::now();
          kit::TransportClient c;
          kit::TransportClient::Options o;
          o.tls = true;
          o.timeoutMs = 9000;
          served = c.Connect(port, o) && c.Echoes("ok");
          servedAfterMs = MsSince(t0);
          for (int fd : fds) close(fd);
          done = true;
        });
      },
      [&] { return done.load() && echo->Failures().size() == 10; },
      [&] {
        failures = echo->Failures();
        echo.reset();
        stack.reset();
      },
      15000);
  peers.join();
  EXPECT_TRUE(served);
  EXPECT_GE(servedAfterMs, 4000);
  EXPECT_EQ(std::vector<std::string>(10, "timeout"), failures);
}

TEST(NegotiatingListener, FinishedNegotiationsPairWithAcceptorsInOrder) {
  // Acceptors X then Y wait; client A connects first but B authenticates
  // first: X gets B, Y gets A.
  tools::StackOptions o;
  o.tls = false;
  o.token = true;
  std::unique_ptr<tools::Stack> stack;
  std::unique_ptr<transport::Acceptor> x, y;
  std::unique_ptr<transport::Connection> cx, cy;
  dispatch::DispatcherBase::EntryPtr ex = nullptr, ey = nullptr;
  std::atomic<bool> done{false};
  char fromX = 0, fromY = 0;
  std::thread peers;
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
  RunLoop(
      [&] {
        stack.reset(new tools::Stack(o));
        x.reset(new transport::Acceptor(stack->GetListener()));
        y.reset(new transport::Acceptor(stack->GetListener()));
        ex = dispatch::Dispatch(*x, [&] {
          dispatch::Undispatch(ex);
          ex = nullptr;
          cx.reset(new transport::Connection(std::move(*x)));
          fromX = readOne(*cx);
        });
        ey = dispatch::Dispatch(*y, [&] {
          dispatch::Undispatch(ey);
          ey = nullptr;
          cy.reset(new transport::Connection(std::move(*y)));
          fromY = readOne(*cy);
        });
        std::vector<uint8_t> token = stack->Token();
        uint16_t port = stack->Port();
        peers = std::thread([&, token, port] {
          kit::TransportClient a, b;
          ASSERT_TRUE(a.Connect(port));
          SleepMs(100);
          ASSERT_TRUE(b.Connect(port));
          ASSERT_TRUE(b.SendToken(token.data(), token.size()));
          ASSERT_TRUE(b.Write("B", 1));
          SleepMs(200);
          ASSERT_TRUE(a.SendToken(token.data(), token.size()));
          ASSERT_TRUE(a.Write("A", 1));
          while (!done) SleepMs(5);
        });
      },
      [&] {
        if (fromX && fromY) done = true;
        return done.load();
      },
      [&] {
        done = true;
        if (ex) dispatch::Undispatch(ex);
        if (ey) dispatch::Undispatch(ey);
        cx.reset();
        cy.reset();
        x.reset();
        y.reset();
        stack.reset();
      },
      5000);
  peers.join();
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
  std::unique_ptr<tools::Stack> stack;
  std::unique_ptr<tools::EchoService> echo;
  std::vector<int> filler;
  std::atomic<int> phase{0};
  std::atomic<bool> done{false}, refusedClosed{false}, served{false};
  std::vector<std::string> failures;
  std::thread peer;
  RunLoop(
      [&] {
        stack.reset(new tools::Stack(tools::StackOptions()));
        echo.reset(new tools::EchoService(stack->GetListener()));
        // Every descriptor below 1024 taken: the next accepted one is above.
        for (;;) {
          int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd < 0) break;
          filler.push_back(fd);
          if (fd >= 1030) break;
        }
        uint16_t port = stack->Port();
        peer = std::thread([&, port] {
          int fd = kit::TcpConnect(port);
          char b;
          refusedClosed = fd >= 0 && read(fd, &b, 1) <= 0;
          if (fd >= 0) close(fd);
          phase = 1;
          while (phase < 2) SleepMs(2);
          kit::TransportClient c;
          kit::TransportClient::Options o;
          o.tls = true;
          served = c.Connect(port, o) && c.Echoes("ok");
          done = true;
        });
      },
      [&] {
        if (phase == 1) {
          // Room below 1024 again.
          for (int fd : filler) close(fd);
          filler.clear();
          phase = 2;
        }
        return done.load();
      },
      [&] {
        failures = echo->Failures();
        echo.reset();
        stack.reset();
      },
      10000);
  peer.join();
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &lim);
  EXPECT_TRUE(refusedClosed);
  EXPECT_TRUE(served);
  EXPECT_EQ(std::vector<std::string>{"other"}, failures);
}

}  // namespace
