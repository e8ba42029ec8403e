// 16 KiB bulk transfers through the whole of vantle-tusb: a kernel thread
// keeps 1 or 8 USB/IP submits in flight on the socket the stand-in vhci_hcd
// was given, the program's server (endpoint, bus, request engine) runs on
// the benchmark's thread exactly as in the program, over TCP on the loopback
// to a peer thread that answers every transfer request at once. Against it,
// in the same run, a loopback TCP echo of 16 KiB messages at the same depths.
// Each URB moves its 16 KiB across two sockets, as each echoed message does.
// Google Benchmark's CPU column is the benchmark thread's alone (the server,
// or the echo's client); cores_at_40MBps is what the server would spend to
// carry 40 MB/s, and x_echo the rate against the echo at the same depth.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/stream/fdstream.h"
#include "tests/kit/usbip.h"
#include "tests/kit/usbredir.h"
#include "tests/usb/usbip/standin.h"
#include "usb/usbip/server/bus.h"
#include "usb/usbip/server/server.h"

namespace {

namespace ur = kit::usbredir;
namespace ui = kit::usbip;

constexpr uint32_t TRANSFER = 16384;
// USB/IP header and submit body; the redirection header.
constexpr size_t USBIP_HEADER = 48;
constexpr size_t USBREDIR_HEADER = 12;
// Nothing either side sends comes near this.
constexpr size_t MAX_MESSAGE = 1 << 20;

// Blocking reads through one buffer, and whole writes.
class Wire {
 public:
  explicit Wire(int fd) : m_fd(fd), m_buffer(4 * MAX_MESSAGE) {}
  // The next n bytes, read as needed; null at the end of the stream.
  const uint8_t* Peek(size_t n) {
    while (m_tail - m_head < n) {
      if (m_buffer.size() - m_head < n) {
        memmove(m_buffer.data(), m_buffer.data() + m_head, m_tail - m_head);
        m_tail -= m_head;
        m_head = 0;
      }
      const ssize_t got = read(m_fd, m_buffer.data() + m_tail, m_buffer.size() - m_tail);
      if (got <= 0) return nullptr;
      m_tail += size_t(got);
    }
    return m_buffer.data() + m_head;
  }
  void Consume(size_t n) { m_head += n; }
  bool Write(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  }

 private:
  int m_fd;
  std::vector<uint8_t> m_buffer;
  size_t m_head = 0, m_tail = 0;
};

void StoreLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
}
void StoreBe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(uint8_t(v >> (24 - 8 * i)));
}
uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

class Listener {
 public:
  Listener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 4) != 0) abort();
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~Listener() { close(m_fd); }
  int Accept() {
    const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) NoDelay(fd);
    return fd;
  }
  uint16_t Port() const { return m_port; }

 private:
  int m_fd;
  uint16_t m_port;
};

// The viewer: takes the init request, offers one high-speed device and
// answers every transfer request as it arrives (IN with 16 KiB), until the
// program closes the connection.
void Peer(Listener& listener) {
  const int fd = listener.Accept();
  if (fd < 0) abort();
  Wire wire(fd);
  // The init request has no length of its own: the shortest prefix that
  // parses is the whole of it.
  ur::InitRequest request;
  size_t n = 20;
  for (;; ++n) {
    const uint8_t* p = wire.Peek(n);
    if (!p) abort();
    std::string prefix(reinterpret_cast<const char*>(p), n);
    if (ur::TakeInitRequest(prefix, request)) break;
  }
  wire.Consume(n);
  ur::DeviceIdentity device;
  device.deviceClass = 0xFF;
  device.vendor = 0x1234;
  device.product = 0x5678;
  device.bcdUSB = 0x0200;
  if (!wire.Write(ur::InitResponse(1, 0, 0) + ur::AddDevice(device))) abort();

  // The answers, with their message and request ids filled in per request.
  std::string answerIn =
      ur::Message(0, ur::TRANSFER_RSP, ur::TransferResponseBody(0, 0, 0, std::string(TRANSFER, 'i')));
  std::string answerOut = ur::Message(0, ur::TRANSFER_RSP, ur::TransferResponseBody(0, 0, 0, ""));
  for (;;) {
    const uint8_t* h = wire.Peek(USBREDIR_HEADER);
    if (!h) break;
    const uint32_t messageId = LoadLe32(h), function = LoadLe32(h + 4), length = LoadLe32(h + 8);
    if (length > MAX_MESSAGE) abort();
    const uint8_t* m = wire.Peek(USBREDIR_HEADER + length);
    if (!m) break;
    if (function == ur::TRANSFER_REQUEST && length >= 12) {
      const uint8_t* body = m + USBREDIR_HEADER;
      std::string& answer = (LoadLe32(body) & 0x80000000u) ? answerIn : answerOut;
      StoreLe32(answer, 0, messageId);
      StoreLe32(answer, USBREDIR_HEADER, LoadLe32(body + 8) & 0x7FFFFFFFu);
      wire.Consume(USBREDIR_HEADER + length);
      if (!wire.Write(answer)) break;
    } else {
      wire.Consume(USBREDIR_HEADER + length);
    }
  }
  close(fd);
}

// The kernel at the device's port: depth submits in flight until told to
// stop, then the rest answered. Every reply must be a full transfer.
class Kernel {
 public:
  std::atomic<uint64_t> completed{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> failed{false};

  Kernel(int fd, bool in, int depth, int wake) : m_fd(fd), m_in(in), m_depth(depth), m_wake(wake) {
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    m_thread = std::thread([this] { Run(); });
  }
  ~Kernel() { m_thread.join(); }

 private:
  void Run() {
    Wire wire(m_fd);
    ui::SubmitCmd c;
    c.direction = m_in ? 1 : 0;
    c.ep = m_in ? 1 : 2;
    c.flags = m_in ? 0x200 : 0;
    c.length = int32_t(TRANSFER);
    if (!m_in) c.data = std::string(TRANSFER, 'o');
    std::string submit = ui::Submit(c);
    uint32_t seqnum = 0;
    auto send = [&] {
      StoreBe32(submit, 4, ++seqnum);
      return wire.Write(submit);
    };
    int inFlight = 0;
    bool ok = true;
    for (; inFlight < m_depth && ok; ++inFlight) ok = send();
    while (ok && inFlight > 0) {
      const uint8_t* r = wire.Peek(USBIP_HEADER);
      if (!r || LoadBe32(r) != 3 || LoadBe32(r + 20) != 0 || LoadBe32(r + 24) != TRANSFER) break;
      const size_t size = USBIP_HEADER + (m_in ? TRANSFER : 0);
      if (!wire.Peek(size)) break;
      wire.Consume(size);
      completed.fetch_add(1, std::memory_order_release);
      if (stopping.load(std::memory_order_acquire))
        --inFlight;
      else
        ok = send();
    }
    failed = inFlight != 0;
    if (write(m_wake, "x", 1) != 1) abort();
  }

  int m_fd;
  bool m_in;
  int m_depth;
  int m_wake;
  std::thread m_thread;
};

struct Rates {
  uint64_t bytes = 0;
  double wall = 0, cpu = 0;
  double MBps() const { return double(bytes) / 1e6 / wall; }
};

// Echo rates by depth, for the USB/IP figures that follow them in the run.
std::map<int, double> g_echoMBps;

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

template <class F>
Rates Measure(benchmark::State& state, F&& run) {
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = ThreadCpuSeconds();
  run();
  Rates r;
  r.cpu = ThreadCpuSeconds() - cpu0;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  r.bytes = uint64_t(state.iterations()) * TRANSFER;
  return r;
}

void Report(benchmark::State& state, const Rates& r) {
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(r.bytes));
  state.counters["URBs_per_s"] = double(state.iterations()) / r.wall;
  state.counters["MB_per_s"] = r.MBps();
  state.counters["cpu_per_wall"] = r.cpu / r.wall;
  state.counters["cores_at_40MBps"] = r.cpu * 40e6 / double(r.bytes);
}

void BM_UsbipBulk(benchmark::State& state, bool in) {
  const int depth = int(state.range(0));
  Listener listener;
  std::thread peer([&] { Peer(listener); });
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) abort();
  Rates rates;
  bool failed = false;

  dispatch::QExecutorDispatcher d;
  d.SetInit([&] {
    usbiptest::StandInVhci vhci;
    zelutils::usb::server::Config config;
    config.usbPort = listener.Port();
    auto server = std::make_unique<usb::usbip::server::Server>(config, vhci);
    dispatch::DispatcherBase* loop = dispatch::DispatcherBase::Get();
    const usb::usbip::server::Device* device = nullptr;
    while (!(device = server->GetBus().Find(1)) || device->port < 0) loop->DispatchOnce();

    stream::posix::fd::InputStream wakeStream(wake[0]);
    bool woken = false;
    dispatch::Registration waking;
    waking.Add(wakeStream, [&] {
      char b;
      if (read(wake[0], &b, 1) != 1) abort();
      woken = true;
      waking.Remove();
    });
    {
      Kernel kernel(vhci.KernelFd(device->port), in, depth, wake[1]);
      rates = Measure(state, [&] {
        uint64_t target = 0;
        for (auto _ : state) {
          ++target;
          while (kernel.completed.load(std::memory_order_acquire) < target && !woken) loop->DispatchOnce();
          if (woken) break;
        }
      });
      kernel.stopping = true;
      while (!woken) loop->DispatchOnce();
      failed = kernel.failed || kernel.completed < uint64_t(state.iterations());
    }
    server.reset();
  });
  d.Dispatch();
  peer.join();
  close(wake[0]);
  close(wake[1]);
  if (failed) {
    state.SkipWithError("a transfer failed");
    return;
  }
  Report(state, rates);
  auto echo = g_echoMBps.find(depth);
  if (echo != g_echoMBps.end()) state.counters["x_echo"] = rates.MBps() / echo->second;
}

void BM_UsbipBulkIn(benchmark::State& state) { BM_UsbipBulk(state, true); }
void BM_UsbipBulkOut(benchmark::State& state) { BM_UsbipBulk(state, false); }

// The baseline: 16 KiB messages echoed over loopback TCP, depth in flight.
void BM_TcpEcho(benchmark::State& state) {
  const int depth = int(state.range(0));
  Listener listener;
  std::thread echo([&] {
    const int fd = listener.Accept();
    std::vector<char> b(65536);
    for (;;) {
      const ssize_t n = read(fd, b.data(), b.size());
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const ssize_t w = send(fd, b.data() + at, size_t(n - at), MSG_NOSIGNAL);
        if (w <= 0) break;
        at += w;
      }
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.Port());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  NoDelay(fd);
  Wire wire(fd);
  const std::string message(TRANSFER, 'e');
  for (int i = 0; i < depth; ++i) wire.Write(message);
  const Rates rates = Measure(state, [&] {
    for (auto _ : state) {
      if (!wire.Peek(TRANSFER)) abort();
      wire.Consume(TRANSFER);
      wire.Write(message);
    }
  });
  for (int i = 0; i < depth; ++i) {
    if (!wire.Peek(TRANSFER)) abort();
    wire.Consume(TRANSFER);
  }
  close(fd);
  echo.join();
  Report(state, rates);
  g_echoMBps[depth] = rates.MBps();
}

BENCHMARK(BM_TcpEcho)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsbipBulkIn)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsbipBulkOut)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
