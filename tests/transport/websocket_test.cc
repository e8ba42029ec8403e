// WebSocket layer from the viewer's side: handshake order, stream and
// packetized reads, the largest message, writes after the end, closing.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/logging/processlogfile.h"
#include "tests/kit/loop.h"
#include "tests/kit/transport_client.h"
#include "tests/support/logcapture.h"
#include "tests/tools/stack.h"
#include "tests/transport/memtransport.h"
#include "tests/transport/served.h"
#include "transport/websocket/service.h"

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

// The stack on the test's loop, connections taken one after the other by
// the test's accepting, and the viewer in a thread; the test ends when
// done() holds and the viewer has returned.
void Serve(const tools::StackOptions& options,
           const std::function<void(kit::Accepting&, transport::Connection&)>& onConnection,
           const std::function<void(uint16_t port, kit::PeerThread&)>& peerBody, const std::function<bool()>& done,
           unsigned timeoutMs = 10000) {
  kit::RunInLoop([&] {
    tools::Stack stack(options);
    // Held by pointer so that the callback can refer to *accepting: the variable exists before the
    // object does, and the first client starts only after reset has stored it.
    std::unique_ptr<kit::Accepting> accepting;
    accepting.reset(
        new kit::Accepting(stack.GetListener(), [&](transport::Connection& c) { onConnection(*accepting, c); }));
    uint16_t port = stack.Port();
    kit::PeerThread peer([&, port](kit::PeerThread& self) { peerBody(port, self); });
    // Waits for the viewer's thread too, so that the stack is not taken down while a client is
    // still working with it.
    EXPECT_TRUE(kit::RunUntil([&] { return done() && peer.Done(); }, timeoutMs));
  });
}

// Takes at most one byte. Zero stands both for nothing to read and for the end of the stream, so
// the clients must send bytes other than zero.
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
  std::atomic<bool> queued{false};
  std::string order;
  int readyAtOnce = 0;
  kit::RunInLoop([&] {
    tools::Stack stack(WsStack());
    uint16_t port = stack.Port();
    // The first acceptor starts the accept loop; the next two clients open
    // while nobody accepts.
    std::unique_ptr<kit::Accepting> first(new kit::Accepting(stack.GetListener()));
    kit::PeerThread peer([&, port](kit::PeerThread& self) {
      // Declared together so that all three stay open until the thread's body returns; the queued
      // connections must not end before they are accepted.
      kit::TransportClient c0, c1, c2;
      ASSERT_TRUE(c0.Connect(port, Ws()));
      ASSERT_TRUE(self.WaitUntil([&] { return queued.load(); }));
      ASSERT_TRUE(c1.Connect(port, Ws()));
      ASSERT_TRUE(c1.Write("1", 1));
      ASSERT_TRUE(c2.Connect(port, Ws()));
      ASSERT_TRUE(c2.Write("2", 1));
      // The condition never holds, so this simply keeps the clients open for up to five seconds
      // while the loop does its checks.
      self.WaitUntil([] { return false; }, 5000);
    });
    ASSERT_TRUE(kit::RunUntil([&] { return first->Accepted() == 1; }));
    // Stop accepting: the acceptor that waits for the next connection goes.
    std::unique_ptr<transport::Connection> c0 = std::move(first->Connections()[0]);
    // The first connection was moved out above, so it survives the holder that accepted it.
    first.reset();
    queued = true;
    // Time for both handshakes to finish with no acceptor present. c2 connects only after c1 has
    // connected and written, which fixes the order.
    kit::RunFor(300);
    // Both are already open: each acceptor is ready at once.
    std::unique_ptr<transport::Acceptor> acceptors[2];
    std::unique_ptr<transport::Connection> connections[2];
    // Declared after the connections and so destroyed before them: no registration outlives the
    // stream it watches.
    dispatch::Registration waits[2];
    char slot[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      acceptors[i].reset(new transport::Acceptor(stack.GetListener()));
      // Has to be asked before the next line, which moves the acceptor into the connection.
      readyAtOnce += waitable::WaitFor(*acceptors[i], false) ? 1 : 0;
      connections[i].reset(new transport::Connection(std::move(*acceptors[i])));
      transport::Connection* c = connections[i].get();
      waits[i].Add(c->AsStream().WaitableInput(), [&, c, i] {
        char b = ReadByte(*c);
        if (b) slot[i] = b;
      });
    }
    EXPECT_TRUE(kit::RunUntil([&] { return slot[0] && slot[1]; }));
    // Put together by acceptor, not by which byte came first. "12" therefore means that the first
    // acceptor got the client that opened first, even if the second one's data was read earlier.
    order = std::string() + slot[0] + slot[1];
  });
  EXPECT_EQ("12", order);
  EXPECT_EQ(2, readyAtOnce);
}

TEST(WebSocket, StreamAndPacketizedReads) {
  std::atomic<int> step{0};
  std::string log;
  Serve(
      WsStack(),
      [&](kit::Accepting& accepting, transport::Connection& c) {
        transport::Stream* s = &c.AsStream();
        // One callback plays both halves of the test, and step tells it which. It changes to
        // packetized reads once the first message has been used up.
        accepting.NewRegistration().Add(s->WaitableInput(), [&, s] {
          std::vector<char> b(1000);
          if (step == 0) {
            // Stream mode: a 1000-byte message in 300-byte reads, ready
            // until the last byte is taken.
            buffer::VarBuffer v(b.data(), 0, 300);
            // 1000 bytes through a 300-byte window give 300, 300, 300 and 100. The short read
            // marks the end of the first message, and the client holds the second back until step
            // is 1, so the mode changes with nothing half read.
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
              // The exception carries the size of the whole message, so a reader can come back
              // with a buffer that is large enough. Nothing has been used up: the next read, in
              // this same callback, gets all 1000 bytes.
              EXPECT_EQ(1000u, e.GetSize());
              EXPECT_EQ(0u, small.Filled());
            }
            buffer::VarBuffer whole(b.data(), 0, 1000);
            s->Read(whole);
            EXPECT_EQ(1000u, whole.Filled());
            step = 2;
          }
        });
      },
      [&](uint16_t port, kit::PeerThread& self) {
        kit::TransportClient c;
        ASSERT_TRUE(c.Connect(port, Ws()));
        std::string m(1000, 'm');
        ASSERT_TRUE(c.Write(m.data(), m.size()));
        ASSERT_TRUE(self.WaitUntil([&] { return step >= 1; }));
        ASSERT_TRUE(c.Write(m.data(), m.size()));
        self.WaitUntil([&] { return step >= 2; });
      },
      [&] { return step == 2; });
  // r means that input was still ready after the read, n that it was not; only the read that takes
  // the last byte may end in n.
  EXPECT_EQ("300r 300r 300r 100n ", log);
  EXPECT_EQ(2, step);
}

TEST(WebSocket, LargestMessageAndWritesAfterTheEnd) {
  static std::vector<uint8_t> big(40000000);
  // Mixing in the higher bits keeps the pattern from repeating every 256 bytes: byte 0 is 0 and
  // byte 512 is 1, where the plain index would give 0 again. A shifted or repeated block therefore
  // shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i ^ (i >> 9));
  std::atomic<int> step{0};
  uint64_t written = 0;
  bool endSeen = false, writeRefused = false;
  Serve(
      WsStack(),
      [&](kit::Accepting& accepting, transport::Connection& c) {
        // Offers 40000000 bytes in a single call. The stream takes only the largest message it
        // allows, and the checks at the end expect 32000000.
        written = c.AsStream().Write(buffer::Buffer(big.data(), big.size()));
        step = 1;
        transport::Stream* s = &c.AsStream();
        accepting.NewRegistration().Add(s->WaitableInput(), [&, s] {
          char b[16];
          buffer::VarBuffer v(b, 0, sizeof b);
          try {
            s->Read(v);
          } catch (const stream::WouldBlockException&) {
          } catch (const stream::EOSException&) {
            // The registration stays in place, so the callback can come again after the end; the
            // late write is tried only the first time.
            if (!endSeen) {
              endSeen = true;
              try {
                s->Write(buffer::Buffer("late", 4));
              } catch (const stream::EOSException&) {
                // The end was seen on the reading side, and a write has to report it as well, by
                // the same exception.
                writeRefused = true;
              }
              step = 2;
            }
          }
        });
      },
      [&](uint16_t port, kit::PeerThread& self) {
        kit::TransportClient c;
        ASSERT_TRUE(c.Connect(port, Ws()));
        // Exactly the part that was accepted. The client closes only after reading all of it, so
        // the end the server sees comes after the whole message.
        std::vector<uint8_t> got(32000000);
        ASSERT_TRUE(c.ReadExact(got.data(), got.size(), 20000));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
        c.Close();
        self.WaitUntil([&] { return step >= 2; });
      },
      [&] { return step == 2; }, 30000);
  EXPECT_EQ(32000000u, written);
  EXPECT_TRUE(endSeen);
  EXPECT_TRUE(writeRefused);
}

TEST(WebSocket, DestroyingAnOpenConnectionSendsCloseAndDropsBelow) {
  std::atomic<bool> dropped{false};
  int code = -1;
  std::string reason;
  bool ended = false;
  Serve(
      WsStack(),
      [&](kit::Accepting& accepting, transport::Connection&) {
        // Destroys the connection from inside its own accept callback. The reference passed in is
        // gone after this, so nothing here may use it.
        accepting.Connections().clear();
        dropped = true;
      },
      [&](uint16_t port, kit::PeerThread&) {
        kit::TransportClient c;
        ASSERT_TRUE(c.Connect(port, Ws()));
        char b;
        ended = c.ReadSome(&b, 1, 5000) == 0;
        // Code and reason arrive in the close frame, so they are asked for only after the read has
        // reported the end.
        code = c.CloseCode();
        reason = c.CloseReason();
      },
      [&] { return dropped.load(); });
  EXPECT_TRUE(ended);
  // 1000 is the WebSocket protocol's code for a normal closure.
  EXPECT_EQ(1000, code);
  EXPECT_EQ("closed", reason);
}

const char kUpgrade[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: binary\r\n\r\n";

// A client frame: masked, as a browser sends it (the key's bytes in the
// order they go on the wire, low byte first).
std::string ClientFrame(uint8_t opcode, const std::string& payload, bool fin = true, uint32_t key = 0x44332211) {
  // The first byte holds the final bit and the opcode: a whole binary message starts with 82, the
  // first piece of a fragmented one with 02.
  std::string f(1, char((fin ? 0x80 : 0) | opcode));
  const uint64_t n = payload.size();
  // The length takes the shortest of three forms, and 80 marks the frame as masked: 125 gives FD;
  // 126 gives FE 00 7E; 65536 gives FF and then eight bytes, high byte first.
  if (n < 126) {
    f += char(0x80 | n);
  } else if (n < 65536) {
    f += char(0x80 | 126);
    f += char(n >> 8);
    f += char(n);
  } else {
    f += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += char(n >> (8 * i));
  }
  uint8_t mask[4];
  // The default key 44332211 goes out as 11 22 33 44.
  for (int i = 0; i < 4; ++i) mask[i] = uint8_t(key >> (8 * i));
  f.append(reinterpret_cast<const char*>(mask), 4);
  // The key starts again from its first byte in every frame, since i counts within this payload
  // only.
  for (size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ mask[i % 4]);
  return f;
}

struct Frame {
  int opcode;
  std::string payload;
};

// The server's frames in one lower write; false unless it holds whole
// frames only.
bool WholeFrames(const std::string& w, std::vector<Frame>& out) {
  size_t at = 0;
  while (at < w.size()) {
    if (w.size() - at < 2) return false;
    const uint8_t b0 = uint8_t(w[at]), b1 = uint8_t(w[at + 1]);
    // A server must not mask what it sends, and each message here is expected in one final frame,
    // so a fragment counts as a failure as well.
    if (!(b0 & 0x80) || (b1 & 0x80)) return false;  // final, unmasked
    uint64_t n = b1 & 0x7f;
    size_t h = 2;
    // 126 and 127 are markers, not lengths: the real one follows in two or eight bytes, high byte
    // first. 82 7E 01 00 gives n = 256 and a header of h = 4 bytes.
    if (n >= 126) {
      const size_t bytes = n == 126 ? 2 : 8;
      if (w.size() - at < 2 + bytes) return false;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = (n << 8) | uint8_t(w[at + 2 + i]);
      h += bytes;
    }
    // The header is known to fit at this point, so the subtraction cannot wrap; adding n to at
    // instead could overflow with a huge length.
    if (w.size() - at - h < n) return false;
    // Frames found before a bad one stay in out even when the result is false.
    out.push_back(Frame{b0 & 0x0f, w.substr(at + h, size_t(n))});
    at += h + size_t(n);
  }
  return true;
}

// The WebSocket layer over the memory transport: Run opens its one
// connection with the upgrade, hands body its stream on the loop, and
// destroys the connection (the close goes below) when body returns.
struct OverMemory {
  // The order of these members matters: each layer is built from the address of, or a reference
  // to, one declared before it, and they are destroyed in reverse.
  kit::ScriptedStream lower;
  kit::MemTransport mem{&lower};
  transport::IAddress memAddress;
  transport::websocket::ServerTransport ws{mem};
  transport::websocket::Address wsAddress{&memAddress};

  void Run(const std::function<void(transport::Stream&)>& body) {
    kit::RunInLoop([&] {
      transport::Listener listener(ws, wsAddress, 10);
      kit::Accepting accepting(listener);
      // The upgrade is put in the input before the loop runs. The connection is accepted only
      // after the handshake, so the wait below covers both.
      lower.input.Push(kUpgrade);
      ASSERT_TRUE(kit::RunUntil([&] { return accepting.Accepted() == 1; }));
      body(accepting.Connections()[0]->AsStream());
      accepting.Connections().clear();
      // Lets the close frame go below while the listener still exists. lower belongs to the object
      // and not to Run, so a test can look at the writes after Run has returned.
      kit::RunFor(50);
    });
  }
};

TEST(WebSocket, EveryFrameGoesBelowInOneWrite) {
  // Header and payload in one write, so that under TLS a message is not
  // split into a record for its header and another for its payload.
  const size_t sizes[] = {1, 125, 126, 4095, 4096, 65535, 65536, 100000};
  OverMemory m;
  m.Run([&](transport::Stream& s) {
    // The sizes lie on both sides of the points where the length field grows, 125 and 126, 65535
    // and 65536, with 4095 and 4096 in between.
    for (size_t n : sizes) {
      // The letter depends on the size, so the check below can rebuild each payload: 125 % 26 = 21
      // gives 'v', 126 gives 'w'.
      const std::string m(n, char('a' + n % 26));
      ASSERT_TRUE(kit::RunUntil([&] {
        try {
          // Each message has to be taken whole by one call. While the stream would block, the loop
          // runs and the write is tried again.
          return s.Write(buffer::Buffer(m.data(), m.size())) == m.size();
        } catch (const stream::WouldBlockException&) {
          return false;
        }
      })) << n;
    }
    // websocketpp's own frames: the pong to a ping, the close.
    m.lower.input.Push(ClientFrame(0x9, "ping"));
    kit::RunFor(50);
  });
  std::vector<std::string> writes = m.lower.Writes();
  ASSERT_FALSE(writes.empty());
  // The first write is the answer to the upgrade and not a frame, so the frames are counted from
  // index 1.
  EXPECT_EQ(0u, writes[0].find("HTTP/1.1 101")) << writes[0];
  std::vector<Frame> frames;
  for (size_t i = 1; i < writes.size(); ++i)
    EXPECT_TRUE(WholeFrames(writes[i], frames)) << "write " << i << " of " << writes[i].size() << " bytes";
  // Eight messages, the pong and the close make ten frames.
  ASSERT_EQ(std::size(sizes) + 2, frames.size());
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(0x2, frames[i].opcode);
    EXPECT_EQ(std::string(sizes[i], char('a' + sizes[i] % 26)), frames[i].payload) << sizes[i];
  }
  EXPECT_EQ(0xA, frames[std::size(sizes)].opcode);
  EXPECT_EQ("ping", frames[std::size(sizes)].payload);
  EXPECT_EQ(0x8, frames.back().opcode);
  // A close payload starts with the code, high byte first: 03 E8 is 3 * 256 + 232 = 1000. The
  // literal is split because the 'c' of "closed" is a hex digit and would be read as part of the
  // escape.
  EXPECT_EQ(std::string("\x03\xe8") + "closed", frames.back().payload);
}

TEST(WebSocket, MaskedFramesSplitAnywhereArriveUnmasked) {
  // Lengths around the unmasking's eight-byte steps, fragmented messages (a
  // key per frame) and lower reads that end anywhere in a frame, so payload
  // pieces start at every phase of the key.
  const std::vector<std::vector<size_t>> messages = {
      {1}, {7}, {8}, {9}, {125}, {126}, {4099}, {3, 5}, {9, 1, 70}, {65536, 13}, {0}, {100001}, {15, 0}, {2, 65541}};
  const size_t splits[] = {1, 3, 7, 8, 13, 4097, 65539, 5};
  // A fixed seed makes contents and keys the same on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::string wire;
  std::vector<std::string> expected;
  for (const auto& frames : messages) {
    std::string whole;
    for (size_t k = 0; k < frames.size(); ++k) {
      std::string part(frames[k], '\0');
      for (char& c : part) c = char(rng());
      whole += part;
      // The first frame has opcode 2, the others 0 for continuation, and only the last has the
      // final bit. {9, 1, 70} becomes three frames with three keys, and is expected as one message
      // of 80 bytes.
      wire += ClientFrame(k == 0 ? 0x2 : 0x0, part, k + 1 == frames.size(), uint32_t(rng()));
    }
    expected.push_back(whole);
  }
  std::vector<std::string> received;
  OverMemory m;
  m.Run([&](transport::Stream& s) {
    // The body and the step use the same i, so each piece is as long as the advance: the first
    // ones cover bytes 0, 1 to 3 and 4 to 10. substr shortens the last piece to what is left.
    for (size_t at = 0, i = 0; at < wire.size(); at += splits[i++ % std::size(splits)])
      m.lower.input.Push(wire.substr(at, splits[i % std::size(splits)]));
    // Set before the first read, so that each read gives one whole message and the boundaries can
    // be compared as well as the bytes.
    s.SetProperty("+websocket.packetized", "1");
    // Has to hold the largest message, 100001 bytes; a smaller buffer would raise a
    // PacketizedReadException, which is not caught here.
    std::vector<char> b(200000);
    ASSERT_TRUE(kit::RunUntil([&] {
      buffer::VarBuffer v(b.data(), 0, b.size());
      try {
        s.Read(v);
        // An empty message has to arrive as well: {0} is expected as a read that succeeds with
        // zero bytes.
        received.emplace_back(b.data(), size_t(v.Filled()));
      } catch (const stream::WouldBlockException&) {
      }
      return received.size() == expected.size();
    }));
  });
  ASSERT_EQ(expected.size(), received.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].size(), received[i].size());
    // Compared as a truth value, so that a mismatch does not print up to 100001 random bytes.
    EXPECT_TRUE(expected[i] == received[i]);
  }
}

TEST(WebSocket, ALargeMessageGoesBelowWithinItsWriteAfterTheQueuedOnes) {
  // So the viewer receives a large message while the next is prepared, not
  // on a later loop pass; messages queued before it keep their order.
  OverMemory m;
  m.Run([&](transport::Stream& s) {
    kit::RunFor(10);
    // Counted after a short run of the loop, so that the handshake's answer is left out and only
    // writes made from here on are looked at.
    const size_t before = m.lower.Writes().size();
    const std::string small(100, 's'), large(16384, 'L');
    ASSERT_EQ(small.size(), s.Write(buffer::Buffer(small.data(), small.size())));
    ASSERT_EQ(large.size(), s.Write(buffer::Buffer(large.data(), large.size())));
    // No loop pass in between.
    std::vector<std::string> writes = m.lower.Writes();
    std::vector<Frame> frames;
    for (size_t i = before; i < writes.size(); ++i) EXPECT_TRUE(WholeFrames(writes[i], frames));
    // Both frames have to be below already when the second Write returns: the large message takes
    // the queued small one with it, ahead of itself.
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(small, frames[0].payload);
    EXPECT_EQ(large, frames[1].payload);
  });
}

TEST(WebSocket, LibraryLogsGoToTheProcessLogNotToStandardError) {
  // A viewer that goes without a close frame makes websocketpp log an error.
  kit::LogCapture log(logging::LogFile::DEBUG);
  // Pushes out anything still buffered, so that earlier output does not land in the capture file.
  fflush(stderr);
  // Keeps the original standard error open under another number, so that it can be put back at the
  // end.
  const int savedStderr = dup(2);
  FILE* captured = tmpfile();
  ASSERT_NE(nullptr, captured);
  // Redirects the descriptor and not just the stream, so output that reaches standard error in any
  // way within the process is caught.
  dup2(fileno(captured), 2);
  std::atomic<bool> ended{false};
  Serve(
      WsStack(),
      [&](kit::Accepting& accepting, transport::Connection& c) {
        transport::Stream* s = &c.AsStream();
        dispatch::Registration& wait = accepting.NewRegistration();
        wait.Add(s->WaitableInput(), [&, s] {
          char b[16];
          buffer::VarBuffer v(b, 0, sizeof b);
          try {
            s->Read(v);
          } catch (const stream::WouldBlockException&) {
          } catch (const stream::EOSException&) {
            wait.Remove();
            ended = true;
          }
        });
      },
      [&](uint16_t port, kit::PeerThread&) {
        kit::TransportClient c;
        ASSERT_TRUE(c.Connect(port, Ws()));
        ASSERT_TRUE(c.Write("bye", 3));
        c.Close();
      },
      [&] { return ended.load(); });
  // Has to come before the descriptor is put back, or buffered output would miss the capture file.
  fflush(stderr);
  dup2(savedStderr, 2);
  close(savedStderr);
  // dup2 made both descriptors share one file offset, so the position of captured tells how much
  // was written through descriptor 2.
  std::string printed(size_t(ftell(captured)), '\0');
  rewind(captured);
  EXPECT_EQ(printed.size(), fread(&printed[0], 1, printed.size(), captured));
  fclose(captured);
  EXPECT_TRUE(ended);
  EXPECT_EQ("", printed);
  std::string text = log.Take();
  // The error must be in the process log; without this check, an empty standard error could just
  // mean that nothing was logged at all.
  EXPECT_NE(std::string::npos, text.find("handle_read_frame error")) << text;
}

TEST(WebSocket, PastTheCapTheNewestHandshakeIsRefusedWithOneWarning) {
  kit::LogCapture log;
  kit::RunInLoop([&] {
    tools::Stack stack(WsStack());
    kit::Accepting accepting(stack.GetListener());
    auto& server = dynamic_cast<transport::websocket::ServerEndpoint&>(stack.GetListener().GetServerEndpoint());
    uint16_t port = stack.Port();
    // Peers that never send the upgrade request.
    std::vector<int> silent;
    // Fills the negotiations exactly to the cap. None may be refused yet, so the next connection
    // is the first one over it.
    for (size_t i = 0; i < transport::NEGOTIATION_CAP; ++i) {
      silent.push_back(kit::TcpConnect(port));
      kit::Settle(3);
    }
    kit::RunFor(100);
    log.Take();
    EXPECT_EQ(0u, server.GetServer().Refused());
    for (uint64_t i = 1; i <= 2; ++i) {
      int newest = kit::TcpConnect(port);
      char b;
      // recv returns 0 once the server has closed the connection and -1 while nothing has
      // happened. It must not block, because the server runs on this same thread.
      EXPECT_TRUE(kit::RunUntil([&] { return recv(newest, &b, 1, MSG_DONTWAIT) == 0; })) << "refused " << i;
      EXPECT_EQ(i, server.GetServer().Refused());
      close(newest);
    }
    std::string text = log.Take();
    // The number is written out, so this text has to change together with NEGOTIATION_CAP.
    const std::string warning = "64 connections negotiating, newest refused";
    EXPECT_NE(std::string::npos, text.find(warning)) << text;
    // The first and the last match are the same one, so two refusals gave a single warning.
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
    // Closed while the loop still runs, so that the server can deal with the lost peers before the
    // stack goes.
    for (int fd : silent) close(fd);
    kit::RunFor(100);
  });
}

// A viewer that stops reading cannot make the server hold more than a
// bounded amount, however much the application offers.
class StalledReader : public ::testing::TestWithParam<bool> {};

TEST_P(StalledReader, WritesStopBeingAccepted) {
  bool tls = GetParam();
  tools::StackOptions options = WsStack();
  options.tls = tls;
  uint64_t accepted = 0;
  std::atomic<bool> stop{false};
  std::vector<uint8_t> chunk(65536, 0x5a);
  Serve(
      options,
      [&](kit::Accepting& accepting, transport::Connection& c) {
        transport::Stream* s = &c.AsStream();
        dispatch::Registration& wait = accepting.NewRegistration();
        wait.Add(s->WaitableOutput(), [&, s] {
          try {
            // One wake offers at most 64 * 65536 bytes, 4 MiB, before the loop gets its turn
            // again. Partial writes count for what they took, and a call that throws adds nothing.
            for (int i = 0; i < 64; ++i) accepted += s->Write(buffer::Buffer(chunk.data(), chunk.size()));
          } catch (const stream::WouldBlockException&) {
          } catch (const stream::EOSException&) {
            // The viewer went away at the end of the test.
            wait.Remove();
          }
        });
      },
      [&](uint16_t port, kit::PeerThread&) {
        kit::TransportClient c;
        kit::TransportClient::Options o = Ws();
        o.tls = tls;
        ASSERT_TRUE(c.Connect(port, o));
        // The client is connected but reads nothing during this time, while the server goes on
        // offering data.
        SleepMs(1500);
        stop = true;
      },
      [&] { return stop.load(); });
  RecordProperty("accepted", std::to_string(accepted));
  // Without this the upper bound would also hold for a server that accepted nothing.
  EXPECT_GT(accepted, 0u);
  // Socket buffers on both ends, one record or message, the queue bound.
  EXPECT_LT(accepted, 24u << 20) << accepted;
}

INSTANTIATE_TEST_SUITE_P(Stacks, StalledReader, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

}  // namespace
