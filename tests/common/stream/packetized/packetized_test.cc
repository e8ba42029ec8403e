// Packet framing: reassembly over scripted and real byte streams, the bound
// on declared lengths, admission at fixed and automatic thresholds, and the
// bandwidth ring on an injected clock.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/stream/packetized/packetized.h"
#include "framework/stream/fdstream.h"
#include "tests/kit/loop.h"
#include "tests/kit/scripted.h"

namespace {

using kit::Le32;
using kit::Pkt;
using kit::ScriptInput;
using kit::ScriptOutput;
using stream::packetized::InputStream;
using stream::packetized::OutputStream;

// Reads every packet on offer into a buffer of `room` bytes and describes
// what happened: "P:<payload>", "SMALL:<n>" (then retried with n bytes of
// room), "EOS".
void Drain(InputStream& in, uint64_t room, std::vector<std::string>& events) {
  if (!events.empty() && events.back() == "EOS") return;
  for (;;) {
    std::string out(size_t(room), '\0');
    buffer::VarBuffer b(&out[0], 0, room);
    try {
      in.Read(b);
      events.push_back("P:" + out.substr(0, size_t(b.Filled())));
    } catch (stream::PacketizedReadException& e) {
      events.push_back("SMALL:" + std::to_string(e.GetSize()));
      room = e.GetSize();
    } catch (stream::WouldBlockException&) {
      return;
    } catch (stream::EOSException&) {
      events.push_back("EOS");
      return;
    }
  }
}

struct FramingCase {
  std::string name;
  std::vector<std::string> chunks;  // one per read of the byte stream
  bool eos;
  uint64_t room;
  std::vector<std::string> expect;
  bool messages = false;  // the byte stream keeps message boundaries
  int reads = -1;         // expected reads of the byte stream, -1: any
};

std::vector<std::string> EveryByte(const std::string& s) {
  std::vector<std::string> v;
  for (char c : s) v.push_back(std::string(1, c));
  return v;
}

std::vector<FramingCase> FramingCases() {
  const std::string three = Pkt("a") + Pkt("") + Pkt("bcd");
  const std::string big(40000, 'x');
  std::vector<FramingCase> cases = {
      {"empty packet", {Pkt("")}, false, 16, {"P:"}},
      {"empty packet into a full reader buffer", {Pkt("")}, false, 0, {"P:"}},
      {"three packets in one read", {three}, false, 16, {"P:a", "P:", "P:bcd"}, false, 1},
      {"split at every byte", EveryByte(three), false, 16, {"P:a", "P:", "P:bcd"}},
      {"reader buffer too small", {Pkt("hello")}, false, 2, {"SMALL:5", "P:hello"}},
      {"half packet at end of stream", {Pkt("ab") + Pkt("cdef").substr(0, 5)}, true, 16, {"P:ab", "EOS"}},
      {"half a length field at end of stream", {Pkt("ab") + "\x01\x00"}, true, 16, {"P:ab", "EOS"}},
      {"end of stream seen only after the packets", {three}, true, 16, {"P:a", "P:", "P:bcd", "EOS"}},
      {"packet larger than the start buffer", {Pkt(big)}, false, 40000, {"P:" + big}},
      {"message larger than the free room", {Pkt(big)}, false, 40000, {"P:" + big}, true},
  };
  // Every split point of a three-packet wire into two reads.
  for (size_t k = 1; k < three.size(); ++k)
    cases.push_back({"split at byte " + std::to_string(k),
                     {three.substr(0, k), three.substr(k)},
                     false,
                     16,
                     {"P:a", "P:", "P:bcd"}});
  return cases;
}

TEST(PacketizedInput, FramingCases) {
  for (const FramingCase& c : FramingCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    int reads = 0;
    kit::RunInLoop([&] {
      ScriptInput sub;
      sub.messages = c.messages;
      InputStream in(sub);
      for (const std::string& chunk : c.chunks) {
        sub.Push(chunk);
        kit::Settle(3);
        Drain(in, c.room, events);
      }
      if (c.eos) {
        sub.End();
        kit::Settle(3);
        Drain(in, c.room, events);
      }
      kit::Settle(3);
      Drain(in, c.room, events);
      reads = sub.Reads();
      EXPECT_EQ(0, sub.EmptyReads()) << "a read offered no room";
    });
    EXPECT_EQ(c.expect, events);
    if (c.reads >= 0) {
      EXPECT_EQ(c.reads, reads);
    }
  }
}

TEST(PacketizedInput, AMessageThatFitsOnlyOnceTheBytesMoveIsRead) {
  // Message mode, a small buffer: after the first packet is read, the next
  // message does not fit behind the partial packet left, but fits once that
  // moves to the front.
  kit::RunInLoop([] {
    ScriptInput sub;
    sub.messages = true;
    InputStream in(sub, 64);
    const std::string x(20, 'x'), y(40, 'y');
    const std::string second = Pkt(y);
    sub.Push(Pkt(x) + second.substr(0, 10));
    sub.Push(second.substr(10));
    std::vector<std::string> events;
    for (int i = 0; i < 10 && events.size() < 2; ++i) {
      kit::Settle(3);
      Drain(in, 64, events);
    }
    EXPECT_EQ((std::vector<std::string>{"P:" + x, "P:" + y}), events);
    EXPECT_EQ(64u, in.Capacity());
  });
}

TEST(PacketizedInput, ReadableEventFollowsThePendingPacket) {
  kit::RunInLoop([] {
    ScriptInput sub;
    InputStream in(sub);
    EXPECT_FALSE(waitable::WaitFor(in, false));
    sub.Push(Pkt("a") + Pkt("b"));
    kit::Settle(2);
    EXPECT_TRUE(waitable::WaitFor(in, false));
    EXPECT_FALSE(in.IsReading());
    EXPECT_TRUE(in.Next());  // "b" already buffered
    EXPECT_TRUE(waitable::WaitFor(in, false));
    EXPECT_FALSE(in.Next());
    EXPECT_FALSE(waitable::WaitFor(in, false));
    EXPECT_TRUE(in.IsReading());
    EXPECT_THROW(in.Next(), stream::WouldBlockException);
  });
}

// Declared lengths: the largest accepted payload and one byte more.
TEST(PacketizedInput, DeclaredLengthBound) {
  struct Case {
    uint64_t declared;
    bool ended;
  } cases[] = {{stream::packetized::MAX_PAYLOAD_LENGTH, false},
               {stream::packetized::MAX_PAYLOAD_LENGTH + 1, true},
               {0xFFFFFFFFull, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    kit::RunInLoop([&] {
      ScriptInput sub;
      InputStream in(sub);
      const uint64_t start = in.Capacity();
      sub.Push(Le32(uint32_t(c.declared)) + std::string(100, 'z'));
      kit::Settle(3);
      EXPECT_EQ(c.ended, in.IsEnded());
      // Nothing is allocated for a declaration, accepted or not.
      EXPECT_EQ(start, in.Capacity());
      std::string out(16, '\0');
      buffer::VarBuffer b(&out[0], 0, 16);
      if (c.ended) {
        EXPECT_THROW(in.Read(b), stream::EOSException);
        EXPECT_FALSE(in.IsReading());
        EXPECT_TRUE(waitable::WaitFor(in, false));
      } else {
        EXPECT_THROW(in.Read(b), stream::WouldBlockException);
        EXPECT_TRUE(in.IsReading());
      }
    });
  }
}

TEST(PacketizedInput, LargestPayloadArrivesWhole) {
  const uint64_t max = stream::packetized::MAX_PAYLOAD_LENGTH;
  kit::RunInLoop([&] {
    ScriptInput sub;
    InputStream in(sub);
    std::string chunk(1 << 20, 'q');
    sub.Push(Le32(uint32_t(max)));
    for (uint64_t sent = 0; sent < max; sent += chunk.size()) {
      if (sent == max / 2) chunk.assign(chunk.size(), 'r');
      sub.Push(chunk);
    }
    EXPECT_TRUE(kit::RunUntil([&] { return in.IsPending(); }));
    EXPECT_EQ(max + 4, in.Capacity());  // grown with the bytes, to exactly one packet
    std::vector<uint8_t> out(static_cast<size_t>(max));
    buffer::VarBuffer b(out.data(), 0, max);
    in.Read(b);
    ASSERT_EQ(max, b.Filled());
    EXPECT_EQ('q', out[0]);
    EXPECT_EQ('r', out[size_t(max) - 1]);
  });
}

// Both halves over a real socket pair: packets larger than the socket buffers
// drain through the loop, and the peer's close ends the input after them.
TEST(PacketizedStream, RoundTripOverSocketPair) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
  const std::vector<std::string> payloads = {"", "x", std::string(300000, 'b'), "tail"};
  std::vector<std::string> events;
  kit::RunInLoop([&] {
    {
      stream::posix::fd::Stream a(fds[0]), b(fds[1]);
      stream::packetized::Stream pa(a), pb(b);
      size_t next = 0;
      EXPECT_TRUE(kit::RunUntil([&] {
        while (next < payloads.size()) {
          try {
            pa.Write(buffer::Buffer(payloads[next].data(), payloads[next].size()));
            ++next;
          } catch (stream::WouldBlockException&) {
            break;
          }
        }
        Drain(pb.GetInput(), 400000, events);
        return events.size() == payloads.size() && pa.GetOutput().Buffered() == 0;
      }));
    }
    close(fds[0]);
    stream::posix::fd::Stream b(fds[1]);
    stream::packetized::Stream pb(b);
    EXPECT_TRUE(kit::RunUntil([&] { return pb.GetInput().IsEnded(); }));
    Drain(pb.GetInput(), 400000, events);
  });
  close(fds[1]);
  std::vector<std::string> expect;
  for (const std::string& p : payloads) expect.push_back("P:" + p);
  expect.push_back("EOS");
  EXPECT_EQ(expect, events);
}

// ---- Output ----

std::string Bytes(size_t n, char c = 'p') { return std::string(n, c); }
uint64_t WriteStr(OutputStream& out, const std::string& s) { return out.Write(buffer::Buffer(s.data(), s.size())); }

TEST(PacketizedOutput, ThresholdZeroAdmitsOnlyWhenNothingIsBuffered) {
  kit::RunInLoop([] {
    ScriptOutput sub;
    OutputStream out(sub, 64, 0);
    EXPECT_EQ(1u, WriteStr(out, "a"));
    EXPECT_EQ(Pkt("a"), sub.taken);
    EXPECT_FALSE(out.IsDraining());

    sub.accept = 3;  // a partial write leaves 6 bytes buffered
    EXPECT_EQ(5u, WriteStr(out, "hello"));
    EXPECT_EQ(6u, out.Buffered());
    EXPECT_TRUE(out.IsDraining());
    EXPECT_THROW(WriteStr(out, "b"), stream::WouldBlockException);
    EXPECT_FALSE(out.IsWritable());

    sub.accept = ~uint64_t(0);
    sub.ready.Set();  // the loop drains it
    EXPECT_TRUE(kit::RunUntil([&] { return out.Buffered() == 0; }));
    EXPECT_FALSE(out.IsDraining());
    EXPECT_TRUE(out.IsWritable());
    EXPECT_EQ(1u, WriteStr(out, "b"));
    EXPECT_EQ(Pkt("a") + Pkt("hello") + Pkt("b"), sub.taken);
  });
}

TEST(PacketizedOutput, BufferGrowthAndRoom) {
  kit::RunInLoop([] {
    // An empty buffer takes a packet larger than its capacity: it grows to
    // exactly that packet.
    ScriptOutput sub;
    sub.mode = ScriptOutput::WOULD_BLOCK;
    OutputStream big(sub, 16, 0);
    EXPECT_EQ(100u, WriteStr(big, Bytes(100)));
    EXPECT_EQ(104u, big.Capacity());
    EXPECT_EQ(104u, big.Buffered());

    // With room for a threshold but not for the packet, the drain is tried
    // once and the packet refused.
    ScriptOutput sub2;
    sub2.mode = ScriptOutput::WOULD_BLOCK;
    OutputStream out(sub2, 16, 1000);
    WriteStr(out, Bytes(6));
    EXPECT_EQ(10u, out.Buffered());
    const int writes = sub2.writes;
    EXPECT_THROW(WriteStr(out, Bytes(6)), stream::WouldBlockException);
    EXPECT_EQ(writes + 1, sub2.writes);
    EXPECT_FALSE(out.IsWritable());
    EXPECT_TRUE(out.IsDraining());
    EXPECT_EQ(10u, out.Buffered());
    // Filling the buffer exactly leaves it unwritable.
    sub2.mode = ScriptOutput::TAKE;
    sub2.accept = 0;
    OutputStream exact(sub2, 16, 1000);
    WriteStr(exact, Bytes(12));
    EXPECT_FALSE(exact.IsWritable());
  });
}

TEST(PacketizedOutput, PayloadOf4GiBOrMoreIsRefused) {
  kit::RunInLoop([] {
    ScriptOutput sub;
    OutputStream out(sub, 64, 0);
    buffer::Buffer region(nullptr, 0x100000000ull);
    EXPECT_THROW(out.Poke(region), exception::MessageException);
    EXPECT_EQ(0u, out.Buffered());
    EXPECT_EQ(64u, out.Capacity());
    EXPECT_EQ(1u, WriteStr(out, "k"));
  });
}

TEST(PacketizedOutput, EndOfTheByteStreamEndsTheOutput) {
  for (ScriptOutput::Mode mode : {ScriptOutput::END, ScriptOutput::NETWORK_ERROR}) {
    SCOPED_TRACE(int(mode));
    kit::RunInLoop([&] {
      ScriptOutput sub;
      OutputStream out(sub, 64, 0);
      sub.mode = mode;
      EXPECT_THROW(WriteStr(out, "a"), stream::EOSException);
      EXPECT_TRUE(out.IsEnded());
      EXPECT_TRUE(out.IsWritable());
      EXPECT_FALSE(out.IsDraining());
      EXPECT_THROW(WriteStr(out, "b"), stream::EOSException);
      buffer::Buffer region(nullptr, 1);
      EXPECT_THROW(out.Poke(region), stream::EOSException);
    });
  }
}

uint64_t g_now = 0;
uint64_t FakeClock() { return g_now; }

// Samples come only from partial writes that follow a partial write; the
// first average forms with the tenth sample; the automatic threshold is the
// average / 25 and a buffered amount equal to it still admits a packet.
TEST(PacketizedOutput, BandwidthRingAndAutomaticThreshold) {
  kit::RunInLoop([] {
    ScriptOutput sub;
    OutputStream out(sub, 1 << 20, stream::packetized::AUTOMATIC_THRESHOLD);
    out.SetClock(&FakeClock);
    g_now = 1000000;
    EXPECT_EQ(0u, out.Threshold());
    sub.mode = ScriptOutput::WOULD_BLOCK;
    WriteStr(out, Bytes(100000));
    sub.mode = ScriptOutput::TAKE;
    sub.accept = 1;
    out.OnWrite();  // partial, but nothing partial before it: no sample

    struct Step {
      uint64_t periodNs, accepted, average;
    } steps[] = {
        {1000000, 1000, 0},       {1000000, 2000, 0},        {1000000, 3000, 0}, {1000000, 4000, 0},
        {1000000, 5000, 0},       {1000000, 6000, 0},        {1000000, 7000, 0}, {1000000, 8000, 0},
        {1000000, 9000, 0},       {1000000, 10000, 5500000},  // (1..10) MB/s summed / 10
        {2000000, 1000, 5450000},                             // replaces the first: 55e6 - 1e6 + 5e5
        {4000000, 2000, 5300000},                             // replaces the second: - 2e6 + 5e5
    };
    for (const Step& s : steps) {
      g_now += s.periodNs;
      sub.accept = s.accepted;
      out.OnWrite();
      EXPECT_EQ(s.average, out.GetBandwidth());
    }
    // Accepted in full, or refused: no sample.
    const uint64_t average = out.GetBandwidth();
    g_now += 1000;
    sub.accept = ~uint64_t(0);
    out.OnWrite();
    EXPECT_EQ(0u, out.Buffered());
    g_now += 1000;
    sub.mode = ScriptOutput::WOULD_BLOCK;
    WriteStr(out, Bytes(10));
    out.OnWrite();
    EXPECT_EQ(average, out.GetBandwidth());

    // Admission right at the threshold.
    const size_t threshold = out.Threshold();
    EXPECT_EQ(average / 25, threshold);
    sub.mode = ScriptOutput::TAKE;
    out.OnWrite();
    ASSERT_EQ(0u, out.Buffered());
    sub.mode = ScriptOutput::WOULD_BLOCK;
    WriteStr(out, Bytes(threshold - 4));
    EXPECT_EQ(threshold, out.Buffered());
    EXPECT_NO_THROW(WriteStr(out, "x"));
    sub.mode = ScriptOutput::TAKE;
    out.OnWrite();
    sub.mode = ScriptOutput::WOULD_BLOCK;
    WriteStr(out, Bytes(threshold - 3));
    EXPECT_EQ(threshold + 1, out.Buffered());
    EXPECT_THROW(WriteStr(out, "x"), stream::WouldBlockException);
  });
}

// A huge sample cannot wrap the arithmetic of the ring or the threshold.
TEST(PacketizedOutput, ExtremeBandwidthDoesNotWrap) {
  kit::RunInLoop([] {
    ScriptOutput sub;
    OutputStream out(sub, 1 << 20, stream::packetized::AUTOMATIC_THRESHOLD);
    out.SetClock(&FakeClock);
    g_now = 5;
    sub.mode = ScriptOutput::WOULD_BLOCK;
    WriteStr(out, Bytes(900000));
    sub.mode = ScriptOutput::TAKE;
    sub.accept = 1;
    out.OnWrite();
    for (int i = 0; i < 10; ++i) {
      g_now += 1;  // 1 ns periods: tens of thousands of bytes each
      sub.accept = 50000;
      out.OnWrite();
    }
    // Each sample 5e13 B/s; the average and a threshold that large but exact.
    EXPECT_EQ(50000ull * 1000000000ull, out.GetBandwidth());
    EXPECT_EQ(size_t(50000ull * 1000000000ull / 25), out.Threshold());
  });
}

}  // namespace
