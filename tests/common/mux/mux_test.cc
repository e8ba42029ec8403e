// The channel multiplexer over a real socket pair, with the viewer's side
// spoken byte by byte by the test kit: delivery and drops, input suspension
// and resumption, the end marker and the ended event, output back-pressure,
// writes after the end, and the bounded queued stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/mux/mux.h"
#include "common/mux/queued/packetizedoutputstream.h"
#include "framework/stream/fdstream.h"
#include "tests/kit/channels.h"
#include "tests/kit/loop.h"

namespace {

using common::mux::Mux;
using kit::Bytes;
using kit::ToBytes;
using kit::ToString;

// A multiplexer on one end of a socket pair and the viewer on the other,
// both driven from the test body inside a running loop.
void WithMux(const std::function<void(Mux&, kit::Channels&, int viewerFd)>& body) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
  kit::RunInLoop([&] {
    stream::posix::fd::Stream s(fds[0]);
    Mux mux(s);
    kit::Channels viewer(kit::FdLink(fds[1]));
    body(mux, viewer, fds[1]);
  });
  close(fds[0]);
  if (fcntl(fds[1], F_GETFD) >= 0) close(fds[1]);
}

// Every message on offer: "M:<text>", or "EOS".
std::vector<std::string> ReadAll(stream::IInputStream& in) {
  std::vector<std::string> out;
  for (;;) {
    std::string buf(1 << 16, '\0');
    buffer::VarBuffer b(&buf[0], 0, buf.size());
    try {
      in.Read(b);
      out.push_back("M:" + buf.substr(0, size_t(b.Filled())));
    } catch (stream::WouldBlockException&) {
      return out;
    } catch (stream::EOSException&) {
      out.push_back("EOS");
      return out;
    }
  }
}

// Lets the loop work until nothing more is expected to change.
void Quiesce() { kit::RunFor(20); }

struct DeliveryCase {
  std::string name;
  std::vector<Bytes> wire;  // raw packets from the viewer
  std::vector<std::string> on3, on4;
  bool ended;
};

Bytes P(uint8_t id, const std::string& m) { return kit::ChannelPacket(id, ToBytes(m)); }

TEST(Mux, DeliveryTable) {
  const std::vector<DeliveryCase> cases = {
      {"in order on two channels", {P(3, "a"), P(4, "b"), P(3, "c")}, {"M:a", "M:c"}, {"M:b"}, false},
      {"unknown channel dropped", {P(9, "x"), P(3, "a")}, {"M:a"}, {}, false},
      {"packet with no id byte dropped", {kit::Frame({}), P(3, "a")}, {"M:a"}, {}, false},
      {"end marker behind messages", {P(3, "a"), P(3, "b"), P(3, "")}, {"M:a", "M:b", "EOS"}, {}, true},
      {"end marker on an unopened channel dropped", {P(9, ""), P(4, "b")}, {}, {"M:b"}, false},
      {"binary message with every byte value",
       {kit::ChannelPacket(4,
                           [] {
                             Bytes b;
                             for (int i = 0; i < 256; ++i) b.push_back(uint8_t(i));
                             return b;
                           }())},
       {},
       {"M:" +
        [] {
          std::string s;
          for (int i = 0; i < 256; ++i) s.push_back(char(i));
          return s;
        }()},
       false},
  };
  for (const DeliveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    WithMux([&](Mux& mux, kit::Channels& viewer, int) {
      common::mux::Stream ch3(mux, 3), ch4(mux, 4);
      for (const Bytes& p : c.wire) ASSERT_TRUE(viewer.SendRaw(p));
      Quiesce();
      EXPECT_EQ(c.on3, ReadAll(ch3));
      EXPECT_EQ(c.on4, ReadAll(ch4));
      EXPECT_EQ(c.ended, mux.IsEnded());
      EXPECT_EQ(c.ended, waitable::WaitFor(mux, false));
    });
  }
}

TEST(Mux, EndMarkerReadsEndOfStreamEveryTime) {
  WithMux([](Mux& mux, kit::Channels& viewer, int) {
    common::mux::Stream ch3(mux, 3), ch4(mux, 4);
    viewer.SendEnd(3);
    Quiesce();
    EXPECT_EQ(std::vector<std::string>{"EOS"}, ReadAll(ch3));
    EXPECT_EQ(std::vector<std::string>{"EOS"}, ReadAll(ch3));
    EXPECT_TRUE(mux.IsEnded());
    // Nothing more is read after the end of the session.
    viewer.Send(4, "late");
    Quiesce();
    EXPECT_TRUE(ReadAll(ch4).empty());
    EXPECT_FALSE(mux.GetInputMux().IsReading());
  });
}

TEST(Mux, EveryPacketAlreadyBufferedIsDeliveredInOnePass) {
  WithMux([](Mux& mux, kit::Channels& viewer, int) {
    common::mux::Stream ch3(mux, 3), ch4(mux, 4);
    Bytes wire;
    for (int i = 0; i < 5; ++i) {
      Bytes p = kit::ChannelPacket(uint8_t(3 + i % 2), ToBytes("m" + std::to_string(i)));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    ASSERT_TRUE(viewer.SendRaw(wire));
    // One pass reads the bytes, the next hands out every packet in them.
    kit::Settle(3);
    EXPECT_EQ(3u, ch3.GetInput().Queued());
    EXPECT_EQ(2u, ch4.GetInput().Queued());
    EXPECT_EQ((std::vector<std::string>{"M:m0", "M:m2", "M:m4"}), ReadAll(ch3));
    EXPECT_EQ((std::vector<std::string>{"M:m1", "M:m3"}), ReadAll(ch4));
  });
}

TEST(Mux, FullChannelSuspendsTheWholeInput) {
  WithMux([](Mux& mux, kit::Channels& viewer, int) {
    common::mux::Stream ch3(mux, 3), ch4(mux, 4);
    for (int i = 0; i < 16; ++i) viewer.Send(3, "m" + std::to_string(i));
    viewer.Send(4, "other");
    Quiesce();
    EXPECT_EQ(16u, ch3.GetInput().Queued());
    EXPECT_EQ(1u, mux.GetInputMux().SuspendCount());
    EXPECT_FALSE(mux.GetInputMux().IsReading());
    EXPECT_EQ(0u, ch4.GetInput().Queued());  // behind the suspension

    // One read on the full channel resumes: the other channel's message comes.
    std::string buf(64, '\0');
    buffer::VarBuffer b(&buf[0], 0, 64);
    ch3.GetInput().Read(b);
    EXPECT_EQ("m0", buf.substr(0, size_t(b.Filled())));
    EXPECT_TRUE(kit::RunUntil([&] { return ch4.GetInput().Queued() == 1; }, 2000));
    EXPECT_EQ(0u, mux.GetInputMux().SuspendCount());
    EXPECT_EQ(std::vector<std::string>{"M:other"}, ReadAll(ch4));
    EXPECT_EQ(15u, ReadAll(ch3).size());
  });
}

// Large messages, back to back with small ones behind them: the queue's
// byte bound suspends the input, and every message arrives intact.
TEST(Mux, LargeQueuedMessagesSuspendByBytes) {
  WithMux([](Mux& mux, kit::Channels& viewer, int) {
    common::mux::Stream ch3(mux, 3), ch4(mux, 4);
    std::string first(size_t(common::mux::CHANNEL_QUEUE_BYTES / 2), 'h'), second(first.size(), 'i');
    first[0] = 'F';
    second[second.size() - 1] = 'L';
    Bytes wire;
    for (const std::string& m : {first, second, std::string("small")}) {
      Bytes p = kit::ChannelPacket(3, ToBytes(m));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    viewer.SendRaw(wire);  // in one go, so reads run across packet boundaries
    viewer.Send(4, "other");
    Quiesce();
    EXPECT_EQ(2u, ch3.GetInput().Queued());
    EXPECT_EQ(1u, mux.GetInputMux().SuspendCount());
    EXPECT_EQ(0u, ch4.GetInput().Queued());
    std::string buf(first.size(), '\0');
    buffer::VarBuffer b(&buf[0], 0, buf.size());
    ch3.GetInput().Read(b);
    EXPECT_TRUE(buf == first);
    EXPECT_TRUE(kit::RunUntil([&] { return ch4.GetInput().Queued() == 1; }, 2000));
    b.SetFilled(0);
    ch3.GetInput().Read(b);
    EXPECT_TRUE(buf == second);
    EXPECT_EQ(std::vector<std::string>{"M:small"}, ReadAll(ch3));
  });
}

TEST(Mux, InputResumesOnlyWhenNoChannelHoldsASuspension) {
  WithMux([](Mux& mux, kit::Channels& viewer, int) {
    common::mux::Stream ch3(mux, 3), ch4(mux, 4), ch5(mux, 5);
    for (int i = 0; i < 16; ++i) viewer.Send(3, "a");
    // Fill channel 4 behind the suspension, 15 messages then an end marker.
    for (int i = 0; i < 15; ++i) viewer.Send(4, "b");
    viewer.SendEnd(4);
    viewer.Send(5, "c");
    Quiesce();
    EXPECT_EQ(1u, mux.GetInputMux().SuspendCount());
    std::string buf(8, '\0');
    buffer::VarBuffer b(&buf[0], 0, 8);
    ch3.GetInput().Read(b);  // resumes; channel 4 fills up with its marker
    EXPECT_TRUE(kit::RunUntil([&] { return ch4.GetInput().Queued() == 16; }, 2000));
    EXPECT_EQ(1u, mux.GetInputMux().SuspendCount());
    Quiesce();
    EXPECT_EQ(0u, ch5.GetInput().Queued());
    EXPECT_FALSE(mux.IsEnded());  // the marker is not reached yet
    b.SetFilled(0);
    ch4.GetInput().Read(b);  // 15 queued: suspension released
    EXPECT_TRUE(kit::RunUntil([&] { return ch5.GetInput().Queued() == 1; }, 2000));
  });
}

TEST(Mux, DestroyingAChannelGivesBackItsSuspension) {
  WithMux([](Mux& mux, kit::Channels& viewer, int) {
    common::mux::Stream ch4(mux, 4);
    {
      common::mux::Stream ch3(mux, 3);
      for (int i = 0; i < 16; ++i) viewer.Send(3, "a");
      viewer.Send(4, "b");
      Quiesce();
      EXPECT_EQ(1u, mux.GetInputMux().SuspendCount());
    }
    EXPECT_TRUE(kit::RunUntil([&] { return ch4.GetInput().Queued() == 1; }, 2000));
  });
}

TEST(Mux, SlotIsClearedOnlyByTheStreamHoldingIt) {
  WithMux([](Mux& mux, kit::Channels& viewer, int) {
    auto first = std::make_unique<common::mux::Stream>(mux, 7);
    auto second = std::make_unique<common::mux::Stream>(mux, 7);  // replaces the first
    first.reset();
    viewer.Send(7, "kept");
    Quiesce();
    EXPECT_EQ(std::vector<std::string>{"M:kept"}, ReadAll(*second));
    second.reset();
    EXPECT_EQ(nullptr, mux.GetInputMux().GetHandler(7));
    viewer.Send(7, "dropped");
    Quiesce();
    EXPECT_FALSE(mux.IsEnded());
  });
}

TEST(Mux, ConnectionEndSetsTheEndedEvent) {
  WithMux([](Mux& mux, kit::Channels& viewer, int viewerFd) {
    common::mux::Stream ch3(mux, 3);
    viewer.Send(3, "last");
    shutdown(viewerFd, SHUT_WR);
    EXPECT_TRUE(kit::RunUntil([&] { return mux.IsEnded(); }, 2000));
    EXPECT_EQ(std::vector<std::string>{"M:last"}, ReadAll(ch3));  // delivered before the end
  });
}

TEST(Mux, ConnectionEndWhileSuspendedIsReportedAfterTheQueue) {
  WithMux([](Mux& mux, kit::Channels& viewer, int viewerFd) {
    common::mux::Stream ch3(mux, 3);
    for (int i = 0; i < 16; ++i) viewer.Send(3, "a");
    shutdown(viewerFd, SHUT_WR);
    Quiesce();
    EXPECT_EQ(16u, ReadAll(ch3).size());
    EXPECT_TRUE(kit::RunUntil([&] { return mux.IsEnded(); }, 2000));
  });
}

TEST(Mux, ChannelWritesCarryTheirIds) {
  WithMux([](Mux& mux, kit::Channels& viewer, int) {
    common::mux::Stream ch1(mux, 1), ch200(mux, 200);
    EXPECT_EQ(5u, ch1.Write(buffer::Buffer("hello", 5)));
    EXPECT_TRUE(kit::RunUntil([&] { return mux.GetBufferedOutput() == 0; }, 1000));
    EXPECT_EQ(0u, ch200.Write(buffer::Buffer("", 0)));
    auto p = viewer.ReceivePacket(2000);
    ASSERT_TRUE(p);
    EXPECT_EQ(ToBytes(std::string("\x01hello", 6)), *p);
    p = viewer.ReceivePacket(2000);
    ASSERT_TRUE(p);
    EXPECT_EQ(Bytes{200}, *p);  // an empty message: the id alone
  });
}

TEST(Mux, OutputBackPressureAndTheQueuedStream) {
  WithMux([](Mux& mux, kit::Channels& viewer, int) {
    common::mux::Stream ch1(mux, 1), ch3(mux, 3);
    common::mux::queued::PacketizedStream q3(ch3);
    // Larger than the socket pair's buffers: stays partly unsent.
    const std::string big(4 << 20, 'B');
    ch1.Write(buffer::Buffer(big.data(), big.size()));
    EXPECT_GT(mux.GetBufferedOutput(), 0u);
    EXPECT_THROW(ch1.Write(buffer::Buffer("x", 1)), stream::WouldBlockException);
    EXPECT_FALSE(waitable::WaitFor(ch1.WaitableOutput(), false));
    // The queued stream never blocks and keeps the message.
    EXPECT_EQ(5u, q3.Write(buffer::Buffer("queued", 5)));
    EXPECT_EQ(1u, q3.GetOutput().QueuedMessages());

    auto p = viewer.Receive(1, 10000);
    ASSERT_TRUE(p);
    EXPECT_EQ(big.size(), p->size());
    auto q = viewer.Receive(3, 5000);
    ASSERT_TRUE(q);
    EXPECT_EQ("queue", ToString(*q));
    EXPECT_TRUE(kit::RunUntil([&] { return q3.GetOutput().QueuedMessages() == 0; }, 2000));
    EXPECT_TRUE(waitable::WaitFor(ch1.WaitableOutput(), false));
    EXPECT_EQ(1u, ch1.Write(buffer::Buffer("x", 1)));
  });
}

TEST(Mux, WritesAfterTheEndSendNothing) {
  // Ended by the peer's close, and by the peer's end marker.
  for (bool byMarker : {false, true}) {
    SCOPED_TRACE(byMarker ? "end marker" : "close");
    WithMux([&](Mux& mux, kit::Channels& viewer, int viewerFd) {
      common::mux::Stream ch1(mux, 1), ch3(mux, 3);
      if (byMarker) {
        viewer.SendEnd(3);
        Quiesce();
        ReadAll(ch3);
      } else {
        close(viewerFd);
        // The end is seen by the next write (or by reading).
        while (!mux.IsEnded()) {
          ch1.Write(buffer::Buffer("probe", 5));
          kit::Pass(1);
        }
      }
      ASSERT_TRUE(mux.IsEnded());
      const size_t before = mux.GetBufferedOutput();
      EXPECT_EQ(4u, ch1.Write(buffer::Buffer("gone", 4)));
      EXPECT_EQ(before, mux.GetBufferedOutput());
      if (byMarker) {
        viewer.Poll(50);
        EXPECT_EQ(0u, viewer.Queued(1));
      }
    });
  }
}

// A viewer that stops reading while a feeder writes through a queued stream:
// readiness drops at the high-water mark; a feeder that ignores it ends the
// session at the hard cap instead of growing the queue.
TEST(Mux, QueuedStreamStaysBoundedWhenTheViewerStopsReading) {
  WithMux([](Mux& mux, kit::Channels&, int) {
    common::mux::Stream ch13(mux, 13);
    common::mux::queued::PacketizedStream q(ch13);
    auto& out = q.GetOutput();
    const std::string chunk(64 << 10, 'a');
    uint64_t peak = 0;
    bool readinessDropped = false;
    for (int i = 0; i < 2000 && !out.IsEnded(); ++i) {
      q.Write(buffer::Buffer(chunk.data(), chunk.size()));
      peak = std::max(peak, out.QueuedBytes());
      if (!waitable::WaitFor(out, false)) readinessDropped = true;
      if (i % 16 == 0) kit::Pass(0);
    }
    EXPECT_TRUE(readinessDropped);
    EXPECT_TRUE(out.IsOverflowed());
    EXPECT_LE(peak, common::mux::queued::HARD_CAP);
    EXPECT_TRUE(mux.IsEnded());
    EXPECT_EQ(0u, out.QueuedBytes());
    EXPECT_EQ(chunk.size(), q.Write(buffer::Buffer(chunk.data(), chunk.size())));
    EXPECT_EQ(0u, out.QueuedBytes());
  });
}

// A feeder that waits for readiness writes one large message (a clipboard
// transfer) while earlier ones are still queued: it is taken whole and
// arrives intact; only a further write above the mark meets the cap.
TEST(Mux, QueuedStreamTakesOneLargeMessageWrittenBelowTheMark) {
  for (bool writeAgain : {false, true}) {
    SCOPED_TRACE(writeAgain ? "then a write above the mark" : "then the viewer reads");
    WithMux([&](Mux& mux, kit::Channels& viewer, int) {
      common::mux::Stream ch12(mux, 12);
      common::mux::queued::PacketizedStream q(ch12);
      auto& out = q.GetOutput();
      const std::string chunk(64 << 10, 'c');
      int chunks = 0;
      // The viewer does not read: fill the queue to within the mark.
      while (out.QueuedBytes() < common::mux::queued::HIGH_WATER_MARK / 2) {
        ASSERT_LT(chunks, 4000);
        q.Write(buffer::Buffer(chunk.data(), chunk.size()));
        ++chunks;
      }
      ASSERT_TRUE(waitable::WaitFor(out, false));
      std::string large(20u << 20, '\0');
      for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 7 + (i >> 16));
      EXPECT_EQ(large.size(), q.Write(buffer::Buffer(large.data(), large.size())));
      EXPECT_FALSE(out.IsOverflowed());
      EXPECT_FALSE(mux.IsEnded());
      EXPECT_GT(out.QueuedBytes(), uint64_t(large.size()));
      if (writeAgain) {
        q.Write(buffer::Buffer(chunk.data(), chunk.size()));
        EXPECT_TRUE(out.IsOverflowed());
        EXPECT_TRUE(mux.IsEnded());
        return;
      }
      for (int i = 0; i < chunks; ++i) {
        auto m = viewer.Receive(12, 10000);
        ASSERT_TRUE(m);
        ASSERT_EQ(chunk.size(), m->size());
      }
      auto m = viewer.Receive(12, 20000);
      ASSERT_TRUE(m);
      EXPECT_TRUE(ToString(*m) == large);
      EXPECT_EQ(0u, out.QueuedBytes());
      EXPECT_FALSE(mux.IsEnded());
    });
  }
}

TEST(Mux, QueuedStreamRefusingAboveTheMarkPausesTheFeeder) {
  WithMux([](Mux& mux, kit::Channels& viewer, int) {
    common::mux::Stream ch13(mux, 13);
    common::mux::queued::PacketizedStream q(ch13);
    auto& out = q.GetOutput();
    out.SetRefuseAboveHighWater(true);
    const std::string chunk(64 << 10, 'a');
    int written = 0;
    for (int i = 0; i < 200; ++i) {
      try {
        q.Write(buffer::Buffer(chunk.data(), chunk.size()));
        ++written;
      } catch (stream::WouldBlockException&) {
        break;
      }
    }
    EXPECT_LT(written, 200);
    EXPECT_FALSE(out.IsOverflowed());
    EXPECT_GE(out.QueuedBytes(), common::mux::queued::HIGH_WATER_MARK);
    EXPECT_LT(out.QueuedBytes(), common::mux::queued::HIGH_WATER_MARK + chunk.size());
    // The viewer reads everything; the queue drains and readiness returns.
    int received = 0;
    while (received < written) {
      auto m = viewer.Receive(13, 5000);
      ASSERT_TRUE(m);
      ASSERT_EQ(chunk.size(), m->size());
      ++received;
    }
    EXPECT_EQ(0u, out.QueuedBytes());
    EXPECT_TRUE(waitable::WaitFor(out, false));
    EXPECT_FALSE(mux.IsEnded());
  });
}

}  // namespace
