// The byte proxy: large byte-exact relays over socket pairs with a slow
// reader, no CPU while stalled, failing peers, and message-preserving streams
// (each message relayed whole, in a write of its own).
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/io/proxy.h"
#include "framework/network/network.h"
#include "framework/stream/fdstream.h"
#include "tests/kit/loop.h"
#include "tests/support/streampair.h"

namespace {

const uint64_t kSecond = 1000000000ull;

// SHA-256 of a byte stream, fed piecewise.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void Add(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string Hex() {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    char out[65];
    for (unsigned i = 0; i < len; ++i) snprintf(out + 2 * i, 3, "%02x", md[i]);
    return std::string(out, 2 * len);
  }
};

// Deterministic pseudo-random bytes.
struct Bytes {
  uint64_t state;
  explicit Bytes(uint64_t seed) : state(seed) {}
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      p[i] = uint8_t(state >> 24);
    }
  }
};

using kit::SocketStreamPair;

// Writes total bytes of seeded data in blocks of varying size, then shuts the
// write side; returns the digest through *digest.
void Produce(int fd, uint64_t total, uint64_t seed, std::string* digest) {
  Bytes gen(seed);
  Sha256 sha;
  std::vector<uint8_t> block(200000);
  const size_t sizes[] = {1, 3000, 65536, 200000, 17};
  uint64_t sent = 0;
  for (unsigned i = 0; sent < total; ++i) {
    size_t n = size_t(std::min<uint64_t>(sizes[i % 5], total - sent));
    gen.Fill(block.data(), n);
    sha.Add(block.data(), n);
    for (size_t off = 0; off < n;) {
      ssize_t w = send(fd, block.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += size_t(w);
    }
    sent += n;
  }
  shutdown(fd, SHUT_WR);
  *digest = sha.Hex();
}

// Reads up to total bytes in reads of varying size, now and then pausing, and
// returns the digest and count through the pointers.
void Consume(int fd, uint64_t total, std::string* digest, uint64_t* count) {
  Sha256 sha;
  std::vector<uint8_t> block(300000);
  const size_t sizes[] = {7, 4096, 300000, 1, 65536, 1500};
  uint64_t got = 0;
  for (unsigned i = 0; got < total; ++i) {
    ssize_t r = read(fd, block.data(), sizes[i % 6]);
    if (r <= 0) break;
    sha.Add(block.data(), size_t(r));
    // The throttle: short pauses throughout and one long stall early on, so
    // the proxy's buffer fills and its writes have to wait.
    if (got < (uint64_t(1) << 20) && got + uint64_t(r) >= (uint64_t(1) << 20)) usleep(50000);
    got += uint64_t(r);
    if (i % 8 == 0) usleep(1000);
  }
  *count = got;
  *digest = sha.Hex();
}

// A loop run with a watchdog: body runs as the start function; Done() ends
// the watchdog so the loop can finish once nothing else waits. At the limit
// the watchdog fails the test, runs the clean-up hook and ends the loop.
struct Loop {
  waitable::Timer watchdog;
  dispatch::Registration watch;
  std::function<void()> onTimeout;

  void Run(const std::function<void()>& body, uint64_t limitNs = 60 * kSecond) {
    kit::RunInLoop([&] {
      watchdog.SetDelay(limitNs);
      watch.AddOnce(watchdog, [&] {
        ADD_FAILURE() << "loop still running at the time limit";
        if (onTimeout) onTimeout();
        dispatch::DispatcherBase::Get()->RemoveAll();
      });
      body();
    });
  }
  void Done() { watch.Remove(); }
};

// Calls check every 5 ms on the loop until it returns true.
struct Poll {
  waitable::Timer timer;
  dispatch::Registration registration;
  std::function<bool()> check;
  void Start(std::function<bool()> c) {
    check = std::move(c);
    Arm();
  }
  void Arm() {
    timer.SetDelay(5000000);
    registration.AddOnce(timer, [this] {
      if (!check()) Arm();
    });
  }
};

// Counts the passes of the running loop.
struct PassCounter : dispatch::DispatcherBase::IPrepareHook {
  uint64_t passes = 0;
  PassCounter() { dispatch::DispatcherBase::Get()->AddPrepareHook(this); }
  ~PassCounter() { dispatch::DispatcherBase::Get()->RemovePrepareHook(this); }
  void OnPrepareWait() override { ++passes; }
};

// An input or output that counts the calls made to it.
struct CountingInput : stream::IWaitableInputStream {
  stream::IWaitableInputStream& inner;
  uint64_t calls = 0;
  explicit CountingInput(stream::IWaitableInputStream& i) : inner(i) {}
  void Read(buffer::VarBuffer& b) override {
    ++calls;
    inner.Read(b);
  }
  waitable::WaitObject AsWaitObject() override { return inner.AsWaitObject(); }
};
struct CountingOutput : stream::IWaitableOutputStream {
  stream::IWaitableOutputStream& inner;
  uint64_t calls = 0;
  explicit CountingOutput(stream::IWaitableOutputStream& o) : inner(o) {}
  uint64_t Write(const buffer::Buffer& b) override {
    ++calls;
    return inner.Write(b);
  }
  waitable::WaitObject AsWaitObject() override { return inner.AsWaitObject(); }
};

TEST(Proxy, RelaysBothWaysByteExactWithAThrottledReader) {
  const uint64_t total = 64ull << 20;
  SocketStreamPair a, b;
  stream::posix::fd::Stream &sa = a.Near(), &sb = b.Near();
  std::string sentUp, sentDown, gotUp, gotDown;
  uint64_t countUp = 0, countDown = 0;
  std::thread t1(Produce, a.FarFd(), total, 1, &sentUp), t2(Consume, b.FarFd(), total, &gotUp, &countUp),
      t3(Produce, b.FarFd(), total, 2, &sentDown), t4(Consume, a.FarFd(), total, &gotDown, &countDown);
  bool finished = false, sawBackPressure = false;
  std::unique_ptr<io::Proxy> proxy;
  Poll sample;
  Loop loop;
  loop.onTimeout = [&] {
    proxy.reset();
    shutdown(a.NearFd(), SHUT_RDWR);
    shutdown(b.NearFd(), SHUT_RDWR);
  };
  loop.Run([&] {
    proxy.reset(new io::Proxy(sa, sb, true, 307200, false));
    dispatch::Dispatch(
        *proxy,
        [&] {
          finished = true;
          proxy.reset();
          loop.Done();
        },
        true);
    // Did the slow reader ever make the proxy wait to write?
    sample.Start([&] {
      if (!proxy) return true;
      sawBackPressure |= proxy->Up2Down().IsWriting();
      return false;
    });
  });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(sawBackPressure);
  EXPECT_EQ(total, countUp);
  EXPECT_EQ(total, countDown);
  EXPECT_EQ(sentUp, gotUp);
  EXPECT_EQ(sentDown, gotDown);
  EXPECT_EQ(64u, sentUp.size());
}

TEST(Proxy, StalledReaderCostsNoCpu) {
  // Counted, not timed: while b's reader stalls, the proxy's direction is
  // parked (full buffer, waiting for writability), so the loop neither wakes
  // nor touches the streams until something changes.
  SocketStreamPair a, b;
  stream::posix::fd::Stream &sa = a.Near(), &sb = b.Near();
  CountingInput upInput(sa.WaitableInput());
  CountingOutput upOutput(sb.WaitableOutput());
  stream::WaitableIOStream ca(upInput, sa.WaitableOutput()), cb(sb.WaitableInput(), upOutput);
  std::string ignored;
  // Writes until everything is full, then blocks; nobody reads b.
  std::thread writer(Produce, a.FarFd(), uint64_t(1) << 30, 3, &ignored);
  std::unique_ptr<io::Proxy> proxy;
  std::unique_ptr<PassCounter> counter;
  Poll poll;
  waitable::Timer stalled;
  dispatch::Registration afterStall;
  uint64_t passes = 0, calls = 0;
  bool measured = false;
  Loop loop;
  loop.Run([&] {
    proxy.reset(new io::Proxy(ca, cb, true, 307200, false));
    poll.Start([&] {
      io::SimplexProxy& up = proxy->Up2Down();
      if (up.IsReading() || up.GetBuffered() != up.GetCapacity()) return false;
      // Full buffer, reading paused, waiting for b to become writable.
      EXPECT_TRUE(up.IsWriting());
      counter.reset(new PassCounter);
      calls = upInput.calls + upOutput.calls;
      stalled.SetDelay(300 * 1000000ull);
      afterStall.AddOnce(stalled, [&] {
        passes = counter->passes;
        calls = upInput.calls + upOutput.calls - calls;
        measured = true;
        counter.reset();
        proxy.reset();
        loop.Done();
      });
      return true;
    });
  });
  a.CloseNear();  // the writer's next send fails and it returns
  writer.join();
  ASSERT_TRUE(measured);
  // The pass that ran the stall timer itself, and maybe one more.
  EXPECT_LE(passes, 2u) << "loop passes while stalled";
  EXPECT_EQ(0u, calls) << "reads and writes while stalled";
}

// Two TCP connections through the proxy; the far peer resets. The loop must
// end normally with the proxy finished: no exception leaves an action.
TEST(Proxy, PeerResetEndsOnlyTheRelay) {
  struct Case {
    const char* name;
    bool resetWhileWritesWait;  // the proxy holds bytes the far peer never read
    bool halfCloseFirst;        // the far peer ends its sending first, so only a write sees the reset
  } cases[] = {{"reset before any data", false, false},
               {"reset while writes wait", true, false},
               {"half-close, then reset while writes wait", true, true}};
  for (const Case& c : cases) {
    network::Listener listener(
        network::tcp::ipv4::Binding(network::tcp::Address::Loopback(network::Address::Protocol::IPV4, 0), true, true),
        4);
    network::Acceptor acceptor(listener);
    network::tcp::Address at(listener.GetBinding().GetAddress());
    network::tcp::ipv4::Connection nearPeer(at);
    network::Connection nearEnd = acceptor.MoveConnection();
    std::unique_ptr<network::Connection> farPeer(new network::tcp::ipv4::Connection(at));
    if (c.halfCloseFirst) shutdown(farPeer->GetBinding().GetSocket().GetDescriptor(), SHUT_WR);
    network::Connection farEnd = acceptor.MoveConnection();
    nearEnd.GetBinding().GetSocket().SetBlocking(false);
    farEnd.GetBinding().GetSocket().SetBlocking(false);
    int nearFd = nearPeer.GetBinding().GetSocket().GetDescriptor();
    // The near peer keeps sending; in the first case only once the far peer is gone.
    std::atomic<bool> go{c.resetWhileWritesWait}, stopWriting{false};
    std::thread feeder([&] {
      std::vector<char> block(65536, 'q');
      while (!stopWriting) {
        ssize_t w = go ? send(nearFd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
        if (w <= 0) usleep(1000);
      }
    });
    std::unique_ptr<io::Proxy> proxy;
    Poll poll;
    bool finished = false;
    Loop loop;
    loop.onTimeout = [&] { proxy.reset(); };
    loop.Run(
        [&] {
          proxy.reset(new io::Proxy(nearEnd.GetStream(), farEnd.GetStream(), true, 307200, false));
          dispatch::Dispatch(
              *proxy,
              [&] {
                finished = true;
                proxy.reset();
                loop.Done();
              },
              true);
          poll.Start([&] {
            if (c.resetWhileWritesWait && !proxy->Up2Down().IsWriting()) return false;
            if (c.halfCloseFirst && !proxy->Down2Up().IsStopped()) return false;
            linger lg = {1, 0};  // close with a reset
            setsockopt(farPeer->GetBinding().GetSocket().GetDescriptor(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            farPeer.reset();
            go = true;
            return true;
          });
        },
        20 * kSecond);
    stopWriting = true;
    feeder.join();
    EXPECT_TRUE(finished) << c.name;
  }
}

// b's output fails one of two ways; that direction stops at once while the
// other goes on relaying, and nothing leaves the loop.
TEST(Proxy, FailingOutputStopsOnlyItsDirection) {
  struct Case {
    const char* name;
    bool networkError;  // else the reader has gone (end of stream)
  } cases[] = {{"output's reader gone", false}, {"output fails with a network error", true}};
  for (const Case& c : cases) {
    SocketStreamPair a, bIn, bOut;
    bOut.CloseFar();
    // An unconnected datagram socket: every send fails with "destination required".
    network::Socket udp(network::Address::Protocol::IPV4, network::Address::Type::DATAGRAM, false, false);
    network::SocketStream udpStream(udp);
    stream::posix::fd::Stream& sa = a.Near();
    stream::posix::fd::InputStream& in = bIn.Near().GetInput();
    stream::posix::fd::OutputStream& out = bOut.Near().GetOutput();
    stream::WaitableIOStream sb =
        c.networkError ? stream::WaitableIOStream(in, udpStream.GetOutput()) : stream::WaitableIOStream(in, out);
    std::unique_ptr<io::Proxy> proxy;
    Poll poll;
    std::string relayed;
    Loop loop;
    loop.Run(
        [&] {
          proxy.reset(new io::Proxy(sa, sb, true, 4096, false));
          ASSERT_EQ(3, write(a.FarFd(), "abc", 3));
          poll.Start([&] {
            if (!proxy->Up2Down().IsStopped()) return false;
            EXPECT_FALSE(proxy->Down2Up().IsStopped()) << c.name;
            if (relayed.empty()) {
              EXPECT_EQ(5, write(bIn.FarFd(), "hello", 5));
              relayed = "sent";
              return false;
            }
            char buf[8];
            ssize_t n = recv(a.FarFd(), buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) return false;
            relayed.assign(buf, size_t(n));
            EXPECT_FALSE(proxy->IsFinished());
            proxy.reset();
            loop.Done();
            return true;
          });
        },
        10 * kSecond);
    EXPECT_EQ("hello", relayed) << c.name;
  }
}

// A message-preserving input: one queued message per read, and
// PacketizedReadException with the message's size when the room is short.
struct MessageInput : stream::IWaitableInputStream {
  std::deque<std::string> queue;
  bool ended = false;
  int wouldBlock = 0;  // reads that report would-block although ready
  waitable::FastEvent ready;
  void Push(const std::string& m) {
    queue.push_back(m);
    Update();
  }
  void End() {
    ended = true;
    Update();
  }
  void Update() {
    if (!queue.empty() || ended)
      ready.Set();
    else
      ready.Unset();
  }
  void Read(buffer::VarBuffer& b) override {
    if (wouldBlock > 0) {
      --wouldBlock;
      throw stream::WouldBlockException();
    }
    if (queue.empty()) {
      if (ended) throw stream::EOSException();
      throw stream::WouldBlockException();
    }
    const std::string& m = queue.front();
    if (m.size() > b.Room()) throw stream::PacketizedReadException(m.size());
    memcpy(b.End(), m.data(), m.size());
    b.AddFilled(m.size());
    queue.pop_front();
    Update();
  }
  waitable::WaitObject AsWaitObject() override { return ready.AsWaitObject(); }
};

// A message-preserving output: each write is one message; can be blocked,
// or made to take at most `take` bytes per write.
struct MessageOutput : stream::IWaitableOutputStream {
  std::vector<std::string> written;
  bool blocked = false;
  uint64_t take = UINT64_MAX;
  waitable::FastEvent ready;
  MessageOutput() { ready.Set(); }
  void SetBlocked(bool b) {
    blocked = b;
    if (b)
      ready.Unset();
    else
      ready.Set();
  }
  uint64_t Write(const buffer::Buffer& b) override {
    if (blocked) throw stream::WouldBlockException();
    uint64_t n = std::min(b.Size(), take);
    written.emplace_back(reinterpret_cast<const char*>(b.Data()), size_t(n));
    return n;
  }
  waitable::WaitObject AsWaitObject() override { return ready.AsWaitObject(); }
};

struct MessageRig {
  MessageInput upIn, downIn;
  MessageOutput upOut, downOut;
  stream::WaitableIOStream a{upIn, downOut}, b{downIn, upOut};
  std::unique_ptr<io::Proxy> proxy;
  void Pump(int passes = 8) {
    for (int i = 0; i < passes; ++i) PumpOnce();
  }
  // One pass that never waits: a posted no-op makes the wait a poll.
  static void PumpOnce() {
    dispatch::Dispatch(
        waitable::READY, [] {}, true);
    dispatch::DispatcherBase::Get()->DispatchOnce();
  }
};

TEST(Proxy, MessagePreservingStreams) {
  typedef std::vector<std::string> Messages;
  struct Case {
    const char* name;
    bool start;
    uint64_t maxBuffer;
    std::function<void(MessageRig&)> script;
  };
  const std::string big(16, 'B');
  const Case cases[] = {
      {"a message larger than the buffer grows it and goes whole", true, 1024,
       [&](MessageRig& r) {
         r.upIn.Push(big);
         r.Pump();
         EXPECT_EQ(Messages{big}, r.upOut.written);
         EXPECT_GE(r.proxy->Up2Down().GetCapacity(), 16u);
       }},
      {"two messages read while the output blocks stay two writes", true, 1024,
       [](MessageRig& r) {
         r.upOut.SetBlocked(true);
         r.upIn.Push("abc");
         r.upIn.Push("defg");
         r.Pump();
         EXPECT_TRUE(r.upOut.written.empty());
         EXPECT_EQ(7u, r.proxy->Up2Down().GetBuffered());
         r.upOut.SetBlocked(false);
         r.Pump();
         EXPECT_EQ((Messages{"abc", "defg"}), r.upOut.written);
       }},
      {"growth makes room beyond what is already buffered", true, 1024,
       [](MessageRig& r) {
         r.upOut.SetBlocked(true);
         r.upIn.Push("abcdef");
         r.upIn.Push("ghijkl");  // 6 buffered, 2 free: needs 12 in all
         r.Pump();
         EXPECT_EQ(12u, r.proxy->Up2Down().GetBuffered());
         r.upOut.SetBlocked(false);
         r.Pump();
         EXPECT_EQ((Messages{"abcdef", "ghijkl"}), r.upOut.written);
       }},
      {"a would-block on read keeps the direction alive", true, 1024,
       [](MessageRig& r) {
         r.upIn.wouldBlock = 2;
         r.upIn.Push("xy");
         r.Pump();
         EXPECT_EQ(Messages{"xy"}, r.upOut.written);
         EXPECT_FALSE(r.proxy->Up2Down().IsStopped());
       }},
      {"a message above the limit stops only its direction", true, 32,
       [](MessageRig& r) {
         r.upIn.Push(std::string(40, 'L'));
         r.downIn.Push("fine");
         r.Pump();
         EXPECT_TRUE(r.upOut.written.empty());
         EXPECT_TRUE(r.proxy->Up2Down().IsStopped());
         EXPECT_LE(r.proxy->Up2Down().GetCapacity(), 32u);
         EXPECT_EQ(Messages{"fine"}, r.downOut.written);
         EXPECT_FALSE(r.proxy->Down2Up().IsStopped());
       }},
      {"memory stays bounded while a slow output holds a grown buffer", true, 16,
       [](MessageRig& r) {
         // First size 8, messages up to 16: the buffer never passes 24 bytes.
         const std::string m1(16, '1'), m2(16, '2');
         r.upOut.SetBlocked(true);
         r.upIn.Push(m1);
         r.Pump();
         EXPECT_EQ(16u, r.proxy->Up2Down().GetBuffered());
         r.upIn.Push(m2);
         r.upOut.take = 3;
         r.upOut.SetBlocked(false);
         std::string out;
         for (int i = 0; i < 40 && out.size() < 32; ++i) {
           r.Pump(1);
           EXPECT_LE(r.proxy->Up2Down().GetCapacity(), 24u);
           for (const std::string& w : r.upOut.written) out += w;
           r.upOut.written.clear();
         }
         EXPECT_EQ(m1 + m2, out);
         EXPECT_FALSE(r.proxy->Up2Down().IsStopped());
       }},
      {"built without start it relays nothing until started", false, 1024,
       [](MessageRig& r) {
         r.upIn.Push("abc");
         r.Pump();
         EXPECT_TRUE(r.upOut.written.empty());
         r.proxy->Start();
         r.Pump();
         EXPECT_EQ(Messages{"abc"}, r.upOut.written);
       }},
      {"an ended input drains first; the proxy finishes when both directions stop", true, 1024,
       [](MessageRig& r) {
         r.upOut.SetBlocked(true);
         r.upIn.Push("abc");
         r.upIn.End();
         r.Pump();
         EXPECT_FALSE(r.proxy->Up2Down().IsStopped());
         r.upOut.SetBlocked(false);
         r.Pump();
         EXPECT_EQ(Messages{"abc"}, r.upOut.written);
         EXPECT_TRUE(r.proxy->Up2Down().IsStopped());
         EXPECT_FALSE(r.proxy->IsFinished());
         EXPECT_FALSE(waitable::WaitFor(*r.proxy, false));
         r.downIn.End();
         r.Pump();
         EXPECT_TRUE(r.proxy->IsFinished());
         EXPECT_TRUE(waitable::WaitFor(*r.proxy, false));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRig rig;
    Loop loop;
    loop.Run([&] {
      rig.proxy.reset(new io::Proxy(rig.a, rig.b, c.start, 8, false, c.maxBuffer));
      c.script(rig);
      rig.proxy.reset();
      loop.Done();
    });
  }
}

// With drain-first a direction that filled its buffer reads again only once
// the buffer has been written out completely; without it, as soon as there
// is room.
TEST(Proxy, DrainFirstDecidesWhenReadingResumes) {
  for (bool drainFirst : {false, true}) {
    SCOPED_TRACE(drainFirst ? "drain first" : "resume at once");
    SocketStreamPair a, b;
    stream::posix::fd::Stream& sa = a.Near();
    MessageInput in;
    MessageOutput out;
    out.take = 3;
    stream::WaitableIOStream sb(in, out);
    Loop loop;
    loop.Run([&] {
      io::Proxy proxy(sa, sb, true, 8, drainFirst);
      out.SetBlocked(true);
      ASSERT_EQ(8, write(a.FarFd(), "01234567", 8));
      for (int i = 0; i < 8 && proxy.Up2Down().GetBuffered() < 8; ++i) MessageRig::PumpOnce();
      ASSERT_EQ(8u, proxy.Up2Down().GetBuffered());
      EXPECT_FALSE(proxy.Up2Down().IsReading());  // full: reading paused
      out.SetBlocked(false);
      MessageRig::PumpOnce();  // one write of 3 bytes
      EXPECT_EQ(5u, proxy.Up2Down().GetBuffered());
      EXPECT_EQ(!drainFirst, proxy.Up2Down().IsReading());
      loop.Done();
    });
  }
}

}  // namespace
