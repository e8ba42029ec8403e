// Relay throughput between two loopback TCP connections: the byte proxy on
// the event loop against a plain blocking read/write loop, both with
// 307200-byte buffers, over the same connections in the same run.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "framework/dispatch/dispatch.h"
#include "framework/io/proxy.h"
#include "framework/network/network.h"

namespace {

constexpr size_t kBuffer = 307200;
constexpr uint64_t kPerIteration = uint64_t(64) << 20;

// source -> [inA | proxy or C loop | outB] -> sink, both legs loopback TCP.
struct Legs {
  // Members are built in the order declared, and that order pairs the ends: source connects and is
  // accepted as inA before outB connects, so sink is outB's peer. A connect can finish before its
  // accept because the listener's backlog holds it.
  network::Listener listener{
      network::tcp::ipv4::Binding(network::tcp::Address::Loopback(network::Address::Protocol::IPV4, 0), true, true), 4};
  network::Acceptor acceptor{listener};
  network::tcp::Address at{listener.GetBinding().GetAddress()};
  network::tcp::ipv4::Connection source{at};
  network::Connection inA{acceptor.MoveConnection()};
  network::tcp::ipv4::Connection outB{at};
  network::Connection sink{acceptor.MoveConnection()};

  int Fd(network::ConnectionBase& c) { return c.GetBinding().GetSocket().GetDescriptor(); }
  void SetRelayBlocking(bool blocking) {
    inA.GetBinding().GetSocket().SetBlocking(blocking);
    outB.GetBinding().GetSocket().SetBlocking(blocking);
  }
};

// One set of connections serves both benchmarks and every iteration, so an iteration must take out
// exactly the bytes it put in, or the rest would be counted in the next.
Legs& GetLegs() {
  static Legs legs;
  return legs;
}

// Needs a blocking descriptor, since a would-block result is -1 and aborts.
void Source(int fd, uint64_t total) {
  std::vector<char> block(kBuffer, 's');
  for (uint64_t sent = 0; sent < total;) {
    // When sends are whole, 218 blocks of 307200 bytes are followed by one of 139264, which makes
    // up the 64 MiB.
    ssize_t n = send(fd, block.data(), size_t(std::min<uint64_t>(block.size(), total - sent)), MSG_NOSIGNAL);
    if (n <= 0) abort();
    sent += uint64_t(n);
  }
}

void Sink(int fd, uint64_t total, waitable::SafeEvent* done) {
  std::vector<char> block(kBuffer);
  for (uint64_t got = 0; got < total;) {
    ssize_t n = read(fd, block.data(), size_t(std::min<uint64_t>(block.size(), total - got)));
    if (n <= 0) abort();
    got += uint64_t(n);
  }
  // Set only after the last byte is in, so the proxy has nothing left to carry when it is torn
  // down.
  if (done) done->Set();
}

void BM_Proxy(benchmark::State& state) {
  Legs& legs = GetLegs();
  legs.SetRelayBlocking(false);
  for (auto _ : state) {
    waitable::SafeEvent done;
    std::thread source(Source, legs.Fd(legs.source), kPerIteration);
    std::thread sink(Sink, legs.Fd(legs.sink), kPerIteration, &done);
    dispatch::QExecutorDispatcher d;
    std::unique_ptr<io::Proxy> proxy;
    d.SetInit([&] {
      proxy.reset(new io::Proxy(legs.inA.GetStream(), legs.outB.GetStream(), true, kBuffer, false));
      dispatch::Dispatch(
          done,
          [&] {
            // The connections stay open, so no end of stream stops the proxy. Dropping it and the
            // event's registration is what lets Dispatch return, as nothing here calls Exit.
            proxy.reset();
            dispatch::Undispatch(done);
          },
          true);
    });
    d.Dispatch();
    source.join();
    // Sink sets done through a pointer, so it is joined before done goes out of scope.
    sink.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
}

void BM_PlainReadWriteLoop(benchmark::State& state) {
  Legs& legs = GetLegs();
  legs.SetRelayBlocking(true);
  std::vector<char> buffer(kBuffer);
  int in = legs.Fd(legs.inA), out = legs.Fd(legs.outB);
  for (auto _ : state) {
    std::thread source(Source, legs.Fd(legs.source), kPerIteration);
    std::thread sink(Sink, legs.Fd(legs.sink), kPerIteration, nullptr);
    // Ends by count, as the open connection gives no end of file.
    for (uint64_t moved = 0; moved < kPerIteration;) {
      ssize_t n = read(in, buffer.data(), buffer.size());
      if (n <= 0) abort();
      // send may take part of the block: of 307200 bytes read, 200000 sent leaves 107200 for the
      // next round.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = send(out, buffer.data() + off, size_t(n - off), MSG_NOSIGNAL);
        if (w <= 0) abort();
        off += w;
      }
      moved += uint64_t(n);
    }
    source.join();
    sink.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
}

// Interleaved so that both see the same machine state.
BENCHMARK(BM_PlainReadWriteLoop)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Proxy)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainReadWriteLoop)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Proxy)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
