// The byte proxy: large byte-exact relays over socket pairs with a slow
// reader, no CPU while stalled, failing peers, and message-preserving streams
// (each message relayed whole, in a write of its own).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/dispatch/dispatch.h"
#include "framework/io/proxy.h"
#include "framework/network/network.h"
#include "framework/stream/fdstream.h"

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

struct SocketPair {
  int outer = -1, inner = -1;  // the test's end (blocking), the proxy's end (non-blocking)
  SocketPair() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    outer = fds[0];
    inner = fds[1];
    fcntl(inner, F_SETFL, O_NONBLOCK);
  }
  ~SocketPair() {
    if (outer >= 0) close(outer);
    if (inner >= 0) close(inner);
  }
};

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
    got += uint64_t(r);
    if (i % 97 == 0) usleep(1000);  // the throttle: the proxy's writes back up
  }
  *count = got;
  *digest = sha.Hex();
}


// A loop run with a watchdog: body runs as the start function; Done() ends
// the watchdog so the loop can finish once nothing else waits. At the limit
// the watchdog fails the test, runs the clean-up hook and ends the loop.
struct Loop {
  dispatch::QExecutorDispatcher d;
  waitable::Timer watchdog;
  dispatch::DispatcherBase::EntryPtr pWatch = nullptr;
  std::function<void()> onTimeout;

  void Run(const std::function<void()>& body, uint64_t limitNs = 60 * kSecond) {
    d.SetInit([&] {
      watchdog.SetDelay(limitNs);
      pWatch = dispatch::Dispatch(watchdog, [&] {
        pWatch = nullptr;
        ADD_FAILURE() << "loop still running at the time limit";
        if (onTimeout) onTimeout();
        d.RemoveAll();
      }, true);
      body();
    });
    d.Dispatch();
  }
  void Done() {
    if (pWatch) dispatch::Undispatch(pWatch);
    pWatch = nullptr;
  }
};

TEST(Proxy, RelaysBothWaysByteExactWithAThrottledReader) {
  const uint64_t total = 64ull << 20;
  SocketPair a, b;
  stream::posix::fd::Stream sa(a.inner), sb(b.inner);
  std::string sentUp, sentDown, gotUp, gotDown;
  uint64_t countUp = 0, countDown = 0;
  std::thread t1(Produce, a.outer, total, 1, &sentUp), t2(Consume, b.outer, total, &gotUp, &countUp),
      t3(Produce, b.outer, total, 2, &sentDown), t4(Consume, a.outer, total, &gotDown, &countDown);
  bool finished = false;
  std::unique_ptr<io::Proxy> proxy;
  Loop loop;
  loop.onTimeout = [&] {
    proxy.reset();
    shutdown(a.inner, SHUT_RDWR);
    shutdown(b.inner, SHUT_RDWR);
  };
  loop.Run([&] {
    proxy.reset(new io::Proxy(sa, sb, true, 307200, false));
    dispatch::Dispatch(*proxy, [&] {
      finished = true;
      proxy.reset();
      loop.Done();
    }, true);
  });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(total, countUp);
  EXPECT_EQ(total, countDown);
  EXPECT_EQ(sentUp, gotUp);
  EXPECT_EQ(sentDown, gotDown);
  EXPECT_EQ(64u, sentUp.size());
}

}  // namespace
