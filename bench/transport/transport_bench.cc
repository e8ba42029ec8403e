// Bulk echo over loopback through the transport stack (TCP, TLS, TLS with
// WebSocket) against a plain OpenSSL SSL_read/SSL_write echo with the same
// cipher, and TLS handshakes per second. The servers run on their own
// thread; the client is the viewer-side test client.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/fdstream.h"
#include "tests/kit/transport_client.h"
#include "tests/tools/echoservice.h"
#include "tests/tools/stack.h"
#include "transport/tls/openssl/sslctx.h"

namespace {

// One round trip of Echo. An iteration makes 64 MiB / 256 KiB = 256 of them. The chunk is written
// whole before any of it is read back, so echoed bytes wait in buffers meanwhile; a much larger
// value could leave both ends blocked in writing.
const size_t CHUNK = 256 * 1024;
// Keep this a multiple of CHUNK: the loop moves whole chunks, but the reported byte count is
// TOTAL.
const size_t TOTAL = 64 * 1024 * 1024;

// The echo stack on its own loop thread until destroyed.
class StackServer {
 public:
  explicit StackServer(const tools::StackOptions& o) {
    if (pipe(m_stop) != 0) abort();
    m_thread = std::thread([this, o] {
      dispatch::QExecutorDispatcher d;
      std::unique_ptr<tools::Stack> stack;
      std::unique_ptr<tools::EchoService> echo;
      stream::posix::fd::InputStream stop(m_stop[0]);
      dispatch::Registration stopping;
      d.SetInit([&] {
        stack.reset(new tools::Stack(o));
        echo.reset(new tools::EchoService(stack->GetListener()));
        // As the session server tunes its connections.
        echo->onConnection = [](transport::Connection& c) { c.AsStream().SetProperty("+tcp.nodelay", "1"); };
        // The stop byte is never read, so the pipe stays readable and the registration has to go
        // first. The echo service was built on the stack's listener and is therefore destroyed
        // before it, both on the thread that created them.
        stopping.Add(stop, [&] {
          stopping.Remove();
          echo.reset();
          stack.reset();
          d.Exit();
        });
        // Stored last, because a nonzero port releases the constructor's wait: by then the stop
        // handler is in place too.
        m_port = stack->Port();
      });
      d.Dispatch();
    });
    while (!m_port) std::this_thread::yield();
  }
  ~StackServer() {
    if (write(m_stop[1], "x", 1) != 1) abort();
    // The loop thread watches m_stop[0], so the pipe is closed only after the join.
    m_thread.join();
    close(m_stop[0]);
    close(m_stop[1]);
  }
  uint16_t Port() const { return m_port; }

 private:
  int m_stop[2];
  std::atomic<uint16_t> m_port{0};
  std::thread m_thread;
};

// A plain OpenSSL echo: blocking SSL_accept, then SSL_read / SSL_write.
class PlainOpenSSLServer {
 public:
  PlainOpenSSLServer() : m_ctx(transport::tls::openssl::SSLServerCtx()) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still 0, so bind picks a free one and getsockname reads it back. Since
    // listen already queues connections, a client may connect before the thread reaches accept.
    socklen_t len = sizeof a;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 10) != 0) abort();
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        int fd = accept(m_listen, nullptr, nullptr);
        // accept blocks, so the flag can only be seen once a connection arrives; the destructor
        // makes one for this purpose.
        if (fd < 0 || m_stopping) {
          if (fd >= 0) close(fd);
          return;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SSL* ssl = SSL_new(m_ctx.Get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          std::vector<char> b(65536);
          // Connections are served one at a time. A client that stays open keeps the thread here,
          // and the destructor's join waits with it.
          for (;;) {
            int n = SSL_read(ssl, b.data(), int(b.size()));
            if (n <= 0) break;
            if (SSL_write(ssl, b.data(), n) != n) break;
          }
        }
        SSL_free(ssl);
        close(fd);
        // OpenSSL's error queue belongs to the thread, so errors of one connection would otherwise
        // still be there for the next.
        ERR_clear_error();
      }
    });
  }
  ~PlainOpenSSLServer() {
    // Set before connecting: otherwise the thread could take the waking connection for a client
    // and block in SSL_accept, while fd is closed only after the join.
    m_stopping = true;
    int fd = kit::TcpConnect(m_port);
    m_thread.join();
    close(fd);
    close(m_listen);
  }
  uint16_t Port() const { return m_port; }

 private:
  transport::tls::openssl::SSLServerCtx m_ctx;
  int m_listen;
  uint16_t m_port;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

void Echo(benchmark::State& state, uint16_t port, const kit::TransportClient::Options& o) {
  kit::TransportClient c;
  if (!c.Connect(port, o)) {
    state.SkipWithError("connect");
    return;
  }
  std::vector<char> out(CHUNK, 'z'), in(CHUNK);
  for (auto _ : state) {
    for (size_t done = 0; done < TOTAL; done += CHUNK) {
      if (!c.Write(out.data(), CHUNK) || !c.ReadExact(in.data(), CHUNK, 20000)) {
        state.SkipWithError("echo");
        return;
      }
    }
  }
  // Each byte is counted once, though it travels to the server and back.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TOTAL));
  if (c.Ssl()) state.SetLabel(SSL_get_cipher_name(c.Ssl()));
}

void BM_EchoTcp(benchmark::State& state) {
  tools::StackOptions o;
  o.tls = false;
  StackServer s(o);
  Echo(state, s.Port(), kit::TransportClient::Options());
}

void BM_EchoTls(benchmark::State& state) {
  // Default options serve TLS, which is why BM_EchoTcp has to turn it off.
  StackServer s{tools::StackOptions()};
  kit::TransportClient::Options co;
  co.tls = true;
  Echo(state, s.Port(), co);
}

void BM_EchoTlsWebSocket(benchmark::State& state) {
  tools::StackOptions o;
  o.websocket = true;
  StackServer s(o);
  kit::TransportClient::Options co;
  co.tls = true;
  co.websocket = true;
  Echo(state, s.Port(), co);
}

void BM_EchoPlainOpenSSL(benchmark::State& state) {
  PlainOpenSSLServer s;
  kit::TransportClient::Options co;
  co.tls = true;
  Echo(state, s.Port(), co);
}

void BM_TlsHandshakes(benchmark::State& state) {
  StackServer s{tools::StackOptions()};
  kit::TransportClient::Options co;
  co.tls = true;
  // The client is new in each iteration, so TCP connect, handshake, one echoed byte and teardown
  // are all timed.
  for (auto _ : state) {
    kit::TransportClient c;
    char b;
    // A round trip, so the server has finished with the connection.
    if (!c.Connect(s.Port(), co) || !c.Write("h", 1) || !c.ReadExact(&b, 1)) {
      state.SkipWithError("handshake");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Wall-clock time is used because the servers work on another thread, which the benchmark thread's
// CPU time would leave out.
BENCHMARK(BM_EchoPlainOpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoTcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoTls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoTlsWebSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsHandshakes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
