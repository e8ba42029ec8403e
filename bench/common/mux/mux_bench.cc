// Messages of 64 B, 4 KiB and 256 KiB through the channel multiplexer over a
// loopback TCP connection (a writer loop and a reader loop, each on its own
// thread, as a server and a viewer would be), against plain blocking
// send/recv of the same framed bytes over the same connection in the same run:
// a receiver that parses large reads, and a strict one that reads each
// payload straight into place.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/mux/mux.h"
#include "framework/dispatch/dispatch.h"
#include "framework/stream/fdstream.h"

namespace {

constexpr uint64_t kBytesPerIteration = uint64_t(16) << 20;
constexpr uint8_t kChannel = 1;

struct Connection {
  int writer = -1, reader = -1;
  Connection() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(l, 1) ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len))
      abort();
    writer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a)) abort();
    reader = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(reader, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The session server's send buffer.
    int sndbuf = 131072;
    setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  }
  void SetBlocking(bool blocking) {
    for (int fd : {writer, reader}) {
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    }
  }
};

Connection& GetConnection() {
  static Connection c;
  return c;
}

uint64_t Count(size_t size) { return kBytesPerIteration / size; }

void WriterLoop(int fd, size_t size, uint64_t count) {
  std::vector<uint8_t> message(size, 'm');
  dispatch::QExecutorDispatcher d;
  std::unique_ptr<stream::posix::fd::Stream> s;
  std::unique_ptr<common::mux::Mux> mux;
  std::unique_ptr<common::mux::Stream> ch;
  uint64_t sent = 0;
  d.SetInit([&] {
    s.reset(new stream::posix::fd::Stream(fd));
    mux.reset(new common::mux::Mux(*s));
    ch.reset(new common::mux::Stream(*mux, kChannel));
    dispatch::Dispatch(ch->WaitableOutput(), [&] {
      try {
        while (sent < count) {
          ch->Write(buffer::Buffer(message.data(), message.size()));
          ++sent;
        }
      } catch (stream::WouldBlockException&) {
      }
      if (sent == count && mux->GetBufferedOutput() == 0) dispatch::DispatcherBase::Get()->Exit();
    });
  });
  d.Dispatch();
  if (mux->IsEnded()) abort();
  ch.reset();
  mux.reset();
}

void ReaderLoop(int fd, size_t size, uint64_t count) {
  std::vector<uint8_t> out(size);
  dispatch::QExecutorDispatcher d;
  std::unique_ptr<stream::posix::fd::Stream> s;
  std::unique_ptr<common::mux::Mux> mux;
  std::unique_ptr<common::mux::Stream> ch;
  uint64_t received = 0;
  d.SetInit([&] {
    s.reset(new stream::posix::fd::Stream(fd));
    mux.reset(new common::mux::Mux(*s));
    ch.reset(new common::mux::Stream(*mux, kChannel));
    dispatch::Dispatch(ch->WaitableInput(), [&] {
      for (;;) {
        buffer::VarBuffer b(out.data(), 0, out.size());
        try {
          ch->Read(b);
        } catch (stream::WouldBlockException&) {
          break;
        }
        if (b.Filled() != size) abort();
        if (++received == count) {
          dispatch::DispatcherBase::Get()->Exit();
          break;
        }
      }
    });
  });
  d.Dispatch();
  ch.reset();
  mux.reset();
}

void BM_Mux(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  Connection& c = GetConnection();
  c.SetBlocking(false);
  for (auto _ : state) {
    std::thread reader(ReaderLoop, c.reader, size, Count(size));
    WriterLoop(c.writer, size, Count(size));
    reader.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Count(size) * size));
  state.SetItemsProcessed(int64_t(state.iterations() * Count(size)));
}

// The plain baselines: the same packets (length, id, message) over the
// blocking connection, one send per message, against receive(reader, size,
// count) on a thread of its own.
template <typename Receive>
void SendRecv(benchmark::State& state, Receive receive) {
  const size_t size = size_t(state.range(0));
  Connection& c = GetConnection();
  c.SetBlocking(true);
  std::vector<uint8_t> framed(size + 5, 'm');
  const uint32_t len = uint32_t(size + 1);
  memcpy(framed.data(), &len, 4);
  framed[4] = kChannel;
  const uint64_t count = Count(size);
  for (auto _ : state) {
    std::thread receiver(receive, c.reader, size, count);
    for (uint64_t i = 0; i < count; ++i) {
      for (size_t off = 0; off < framed.size();) {
        ssize_t w = send(c.writer, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
        if (w <= 0) abort();
        off += size_t(w);
      }
    }
    receiver.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * count * size));
  state.SetItemsProcessed(int64_t(state.iterations() * count));
}

// A receiver that parses the packets out of large reads and copies each
// message once.
void BM_PlainSendRecv(benchmark::State& state) {
  SendRecv(state, [](int fd, size_t size, uint64_t count) {
    std::vector<uint8_t> buf(std::max<size_t>(1 << 18, 2 * (size + 5))), out(size);
    size_t have = 0;
    for (uint64_t received = 0; received < count;) {
      ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) abort();
      have += size_t(n);
      size_t at = 0;
      while (have - at >= 4) {
        uint32_t l;
        memcpy(&l, buf.data() + at, 4);
        if (have - at - 4 < l) break;
        if (buf[at + 4] != kChannel) abort();
        memcpy(out.data(), buf.data() + at + 5, l - 1);
        at += 4 + l;
        ++received;
      }
      memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  });
}

// recv until n bytes are in p; aborts on the end or an error.
void RecvExact(int fd, uint8_t* p, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) abort();
    got += size_t(r);
  }
}

// The strict baseline: the same packets, and a receiver that reads each
// header, then the payload straight into its place, with no copy at all.
void BM_StrictSendRecv(benchmark::State& state) {
  SendRecv(state, [](int fd, size_t size, uint64_t count) {
    std::vector<uint8_t> out(size);
    uint8_t header[5];
    for (uint64_t received = 0; received < count; ++received) {
      RecvExact(fd, header, 5);
      uint32_t l;
      memcpy(&l, header, 4);
      if (header[4] != kChannel || l != size + 1) abort();
      RecvExact(fd, out.data(), size);
    }
  });
}

// Interleaved per size so that all see the same machine state.
#define ZEL_PAIR(size)                                                                                 \
  BENCHMARK(BM_PlainSendRecv)->Arg(size)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);  \
  BENCHMARK(BM_StrictSendRecv)->Arg(size)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0); \
  BENCHMARK(BM_Mux)->Arg(size)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
ZEL_PAIR(64)
ZEL_PAIR(4096)
ZEL_PAIR(262144)

}  // namespace

BENCHMARK_MAIN();
