// WebSocket layer from the viewer's side: handshake order, stream and
// packetized reads, the largest message, writes after the end, closing.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/transport_client.h"
#include "tests/tools/stack.h"
#include "tests/transport/harness.h"

using kit::RunLoop;
using kit::SleepMs;

namespace {

kit::TransportClient::Options Ws() {
  kit::TransportClient::Options o;
  o.websocket = true;
  return o;
}

tools::StackOptions WsStack() {
  tools::StackOptions o;
  o.tls = false;
  o.websocket = true;
  return o;
}

// Server side: one acceptor at a time; each connection goes to onConnection
// (on the loop). Peer side in a thread. Finishes when done() holds.
struct Fixture {
  std::unique_ptr<tools::Stack> stack;
  std::unique_ptr<transport::Acceptor> acceptor;
  dispatch::DispatcherBase::EntryPtr entry = nullptr;
  std::vector<std::unique_ptr<transport::Connection>> connections;
  std::vector<dispatch::DispatcherBase::EntryPtr> entries;
  std::atomic<bool> peerDone{false};
  std::thread peer;
  ~Fixture() {
    if (peer.joinable()) peer.join();
  }

  void Accept(const std::function<void(transport::Connection&)>& onConnection) {
    acceptor.reset(new transport::Acceptor(stack->GetListener()));
    entry = dispatch::Dispatch(*acceptor, [this, onConnection] {
      dispatch::Undispatch(entry);
      entry = nullptr;
      connections.emplace_back(new transport::Connection(std::move(*acceptor)));
      acceptor.reset();
      onConnection(*connections.back());
    });
  }
  tools::StackOptions options = WsStack();
  void Run(const std::function<void()>& setup, const std::function<void(uint16_t)>& peerBody,
           const std::function<bool()>& done, int timeoutMs = 10000) {
    RunLoop(
        [&] {
          stack.reset(new tools::Stack(options));
          setup();
          uint16_t port = stack->Port();
          peer = std::thread([this, peerBody, port] {
            peerBody(port);
            peerDone = true;
          });
        },
        [&] {
          bool d = done();
          return d && peerDone.load();
        },
        [&] {
          for (auto e : entries)
            if (e) dispatch::Undispatch(e);
          if (entry) dispatch::Undispatch(entry);
          connections.clear();
          acceptor.reset();
          stack.reset();
        },
        timeoutMs);
    peer.join();
  }
};

char ReadByte(transport::Connection& c) {
  char b = 0;
  buffer::VarBuffer v(&b, 0, 1);
  try {
    c.AsStream().Read(v);
  } catch (const stream::WouldBlockException&) {
  } catch (const stream::EOSException&) {
  }
  return b;
}

TEST(WebSocket, OpenedConnectionsWaitForAcceptInHandshakeOrder) {
  Fixture f;
  std::atomic<int> accepted{0};
  std::string order;
  std::atomic<bool> finished{false};
  std::atomic<bool> queued{false};
  char slot[2] = {0, 0};
  int readyAtOnce = 0;
  std::unique_ptr<transport::Acceptor> acceptors[2];
  f.Run(
      [&] {
        // The first acceptor starts the accept loop; the next two clients
        // open while nobody accepts.
        f.Accept([&](transport::Connection&) { accepted = 1; });
      },
      [&](uint16_t port) {
        kit::TransportClient c0, c1, c2;
        ASSERT_TRUE(c0.Connect(port, Ws()));
        while (accepted < 1) SleepMs(2);
        ASSERT_TRUE(c1.Connect(port, Ws()));
        ASSERT_TRUE(c1.Write("1", 1));
        ASSERT_TRUE(c2.Connect(port, Ws()));
        ASSERT_TRUE(c2.Write("2", 1));
        SleepMs(100);
        queued = true;
        for (int i = 0; i < 1000 && !finished; ++i) SleepMs(5);
      },
      [&] {
        if (queued && accepted == 1) {
          accepted = 2;
          // Both are already open: each acceptor is ready at once.
          for (int i = 0; i < 2; ++i) {
            acceptors[i].reset(new transport::Acceptor(f.stack->GetListener()));
            readyAtOnce += waitable::WaitFor(*acceptors[i], false) ? 1 : 0;
            f.entries.push_back(dispatch::Dispatch(*acceptors[i], [&, i] {
              dispatch::Undispatch(f.entries[size_t(i)]);
              f.entries[size_t(i)] = nullptr;
              f.connections.emplace_back(new transport::Connection(std::move(*acceptors[i])));
              transport::Connection* c = f.connections.back().get();
              f.entries.push_back(dispatch::Dispatch(c->AsStream().WaitableInput(), [&, c, i] {
                char b = ReadByte(*c);
                if (b) slot[i] = b;
              }));
            }));
          }
        }
        if (slot[0] && slot[1] && order.empty()) {
          order = std::string() + slot[0] + slot[1];
          finished = true;
          acceptors[0].reset();
          acceptors[1].reset();
        }
        return order.size() == 2;
      });
  EXPECT_EQ("12", order);
  EXPECT_EQ(2, readyAtOnce);
}

TEST(WebSocket, StreamAndPacketizedReads) {
  Fixture f;
  std::atomic<int> step{0};
  std::string log;
  f.Run(
      [&] {
        f.Accept([&](transport::Connection& c) {
          transport::Stream* s = &c.AsStream();
          f.entries.push_back(dispatch::Dispatch(s->WaitableInput(), [&, s] {
            std::vector<char> b(1000);
            if (step == 0) {
              // Stream mode: a 1000-byte message in 300-byte reads, ready
              // until the last byte is taken.
              buffer::VarBuffer v(b.data(), 0, 300);
              s->Read(v);
              log += std::to_string(v.Filled()) + (waitable::WaitFor(s->WaitableInput(), false) ? "r " : "n ");
              if (v.Filled() == 100) {
                s->SetProperty("+websocket.packetized", "1");
                EXPECT_EQ("1", s->GetProperty("+websocket.packetized"));
                step = 1;
              }
            } else if (step == 1) {
              buffer::VarBuffer small(b.data(), 0, 100);
              try {
                s->Read(small);
                ADD_FAILURE() << "a short buffer took part of a message";
              } catch (const stream::PacketizedReadException& e) {
                EXPECT_EQ(1000u, e.GetSize());
                EXPECT_EQ(0u, small.Filled());
              }
              buffer::VarBuffer whole(b.data(), 0, 1000);
              s->Read(whole);
              EXPECT_EQ(1000u, whole.Filled());
              step = 2;
            }
          }));
        });
      },
      [&](uint16_t port) {
        kit::TransportClient c;
        ASSERT_TRUE(c.Connect(port, Ws()));
        std::string m(1000, 'm');
        ASSERT_TRUE(c.Write(m.data(), m.size()));
        while (step < 1) SleepMs(2);
        ASSERT_TRUE(c.Write(m.data(), m.size()));
        while (step < 2) SleepMs(2);
      },
      [&] { return step == 2; });
  EXPECT_EQ("300r 300r 300r 100n ", log);
  EXPECT_EQ(2, step);
}

TEST(WebSocket, LargestMessageAndWritesAfterTheEnd) {
  Fixture f;
  static std::vector<uint8_t> big(40000000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i ^ (i >> 9));
  std::atomic<int> step{0};
  uint64_t written = 0;
  bool endSeen = false, writeRefused = false;
  f.Run(
      [&] {
        f.Accept([&](transport::Connection& c) {
          written = c.AsStream().Write(buffer::Buffer(big.data(), big.size()));
          step = 1;
          transport::Stream* s = &c.AsStream();
          f.entries.push_back(dispatch::Dispatch(s->WaitableInput(), [&, s] {
            char b[16];
            buffer::VarBuffer v(b, 0, sizeof b);
            try {
              s->Read(v);
            } catch (const stream::WouldBlockException&) {
            } catch (const stream::EOSException&) {
              if (!endSeen) {
                endSeen = true;
                try {
                  s->Write(buffer::Buffer("late", 4));
                } catch (const stream::EOSException&) {
                  writeRefused = true;
                }
                step = 2;
              }
            }
          }));
        });
      },
      [&](uint16_t port) {
        kit::TransportClient c;
        ASSERT_TRUE(c.Connect(port, Ws()));
        std::vector<uint8_t> got(32000000);
        ASSERT_TRUE(c.ReadExact(got.data(), got.size(), 20000));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
        c.Close();
        while (step < 2) SleepMs(5);
      },
      [&] { return step == 2; }, 30000);
  EXPECT_EQ(32000000u, written);
  EXPECT_TRUE(endSeen);
  EXPECT_TRUE(writeRefused);
}

TEST(WebSocket, DestroyingAnOpenConnectionSendsCloseAndDropsBelow) {
  Fixture f;
  std::atomic<bool> dropped{false};
  int code = -1;
  std::string reason;
  bool ended = false;
  f.Run(
      [&] {
        f.Accept([&](transport::Connection&) {
          f.connections.clear();
          dropped = true;
        });
      },
      [&](uint16_t port) {
        kit::TransportClient c;
        ASSERT_TRUE(c.Connect(port, Ws()));
        char b;
        ended = c.ReadSome(&b, 1, 5000) == 0;
        code = c.CloseCode();
        reason = c.CloseReason();
      },
      [&] { return dropped.load(); });
  EXPECT_TRUE(ended);
  EXPECT_EQ(1000, code);
  EXPECT_EQ("closed", reason);
}

// A viewer that stops reading cannot make the server hold more than a
// bounded amount, however much the application offers.
class StalledReader : public ::testing::TestWithParam<bool> {};

TEST_P(StalledReader, WritesStopBeingAccepted) {
  bool tls = GetParam();
  Fixture f;
  f.options.tls = tls;
  uint64_t accepted = 0;
  std::atomic<bool> stop{false};
  std::vector<uint8_t> chunk(65536, 0x5a);
  f.Run(
      [&] {
        f.Accept([&](transport::Connection& c) {
          transport::Stream* s = &c.AsStream();
          f.entries.push_back(dispatch::Dispatch(s->WaitableOutput(), [&, s] {
            try {
              for (int i = 0; i < 64; ++i) accepted += s->Write(buffer::Buffer(chunk.data(), chunk.size()));
            } catch (const stream::WouldBlockException&) {
            } catch (const stream::EOSException&) {
              // The viewer went away at the end of the test.
              dispatch::Undispatch(f.entries.back());
              f.entries.back() = nullptr;
            }
          }));
        });
      },
      [&](uint16_t port) {
        kit::TransportClient c;
        kit::TransportClient::Options o = Ws();
        o.tls = tls;
        ASSERT_TRUE(c.Connect(port, o));
        SleepMs(1500);
        stop = true;
      },
      [&] { return stop.load(); });
  RecordProperty("accepted", std::to_string(accepted));
  EXPECT_GT(accepted, 0u);
  // Socket buffers on both ends, one record or message, the queue bound.
  EXPECT_LT(accepted, 24u << 20) << accepted;
}

INSTANTIATE_TEST_SUITE_P(Stacks, StalledReader, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

}  // namespace
