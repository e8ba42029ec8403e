// The served desktop from one viewer's side, with the default stages: the
// built zelserver-xdamage (plain TCP, no token) on a private 1920x1080 Xvfb
// where another X client keeps changing a 640x480 area.
//   Throughput  updates of the area delivered per second (each acknowledged
//               at once), and the server's CPU time per update;
//   Latency     from the drawing call (XFillRectangle, XFlush) to the last
//               byte of the first update of that area reaching the viewer,
//               with the screen idle in between; median and 95th percentile.
// The figures are reported as counters; there is no baseline in the run.
// ZEL_SESSION_BENCH_ARGS adds options to the program (stages to compare).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/kit/handshake.h"
#include "tests/support/spawn.h"
#include "tests/support/xvfb.h"
#include "tests/zel/x11/xscreen.h"  // brings Xlib: last

namespace {

typedef std::chrono::steady_clock Clock;
const uint32_t AREA_X = 640, AREA_Y = 300, AREA_W = 640, AREA_H = 480;

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

bool ReadLeb(const std::string& m, size_t& at, uint32_t& v) {
  v = 0;
  for (int i = 0; i < 5 && at < m.size(); ++i) {
    uint8_t b = uint8_t(m[at++]);
    v |= uint32_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The viewer: handshake, then packets of channel messages; primitives on
// channel 1 are acknowledged on channel 2 as they arrive.
class Viewer {
 public:
  bool Connect(uint16_t port) {
    for (int i = 0; i < 500 && m_fd < 0; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        m_fd = fd;
        break;
      }
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_fd < 0) return false;
    // Display revision 1 with VP8 accepted; nothing else.
    kit::handshake::Response response;
    return kit::handshake::Handshake(m_fd, {{kit::handshake::SVC_ZEL, {kit::handshake::DisplayRevision(0x10)}}},
                                     response, 10000);
  }
  ~Viewer() {
    if (m_fd >= 0) close(m_fd);
  }

  // Reads until a primitive touching the area has arrived whole, or timeoutMs.
  // Every primitive is acknowledged.
  bool NextUpdate(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::string payload;
      if (!NextPacket(payload, deadline)) return false;
      if (payload.size() < 2 || payload[0] != 1) continue;
      size_t at = 1;
      uint32_t id, x, y, w, h;
      if (!ReadLeb(payload, at, id) || ++at > payload.size() || !ReadLeb(payload, at, x) || !ReadLeb(payload, at, y) ||
          !ReadLeb(payload, at, w) || !ReadLeb(payload, at, h))
        continue;
      std::string ack;
      Put32(ack, 9);
      ack.push_back(2);
      Put32(ack, id);
      Put32(ack, 1);
      send(m_fd, ack.data(), ack.size(), MSG_NOSIGNAL);
      ++m_primitives;
      m_bytes += payload.size();
      if (x < AREA_X + AREA_W && x + w > AREA_X && y < AREA_Y + AREA_H && y + h > AREA_Y) return true;
    }
  }
  // Takes everything that arrives within ms.
  void Drain(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (NextUpdate(int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()))) {
    }
  }
  uint64_t Primitives() const { return m_primitives; }
  uint64_t Bytes() const { return m_bytes; }

 private:
  bool NextPacket(std::string& payload, Clock::time_point deadline) {
    for (;;) {
      if (m_in.size() >= 4) {
        const uint32_t len = Get32(reinterpret_cast<const uint8_t*>(m_in.data()));
        if (m_in.size() >= 4 + size_t(len)) {
          payload = m_in.substr(4, len);
          m_in.erase(0, 4 + size_t(len));
          return true;
        }
      }
      const long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) return false;
      char buf[1 << 16];
      ssize_t got = recv(m_fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      m_in.append(buf, size_t(got));
    }
  }

  int m_fd = -1;
  std::string m_in;
  uint64_t m_primitives = 0, m_bytes = 0;
};

// A frame of the area from the other X client: bands of colour that move
// with n, so every pixel row changes; flushed at once.
void Frame(kit::Drawer& d, unsigned n) {
  for (unsigned band = 0; band < 8; ++band)
    d.Fill(common::graphics::Rectangle(int32_t(AREA_X), int32_t(AREA_Y + band * (AREA_H / 8)), AREA_W, AREA_H / 8),
           (n * 2654435761u + band * 40503u) & 0xFFFFFF);
  XFlush(d.Get());
}

// User and system time of a process in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The X server and the program for the whole run.
struct Served {
  kit::Xvfb x{1920, 1080};
  uint16_t port = FreePort();
  kit::Process server;
  std::unique_ptr<Viewer> viewer;
  std::unique_ptr<kit::Drawer> drawer;
  bool ok = false;
  Served() {
    if (!x.Running()) return;
    setenv("DISPLAY", x.Name().c_str(), 1);
    kit::SpawnSpec spec;
    spec.program = ZELSERVER_XDAMAGE;
    spec.args = {"-p", std::to_string(port), "--disable-ssl", "--disable-autoexit", "-l", "/tmp"};
    // Options of the program to compare, one word each ("--disable-vpx").
    if (const char* extra = getenv("ZEL_SESSION_BENCH_ARGS")) {
      std::istringstream words(extra);
      for (std::string w; words >> w;) spec.args.push_back(w);
    }
    spec.env = {{"DISPLAY", x.Name().c_str()}};
    if (!server.Start(spec)) return;
    viewer.reset(new Viewer());
    drawer.reset(new kit::Drawer());
    ok = viewer->Connect(port) && drawer->Ready();
    if (ok) viewer->Drain(1000);  // the first frame
  }
  ~Served() { server.Signal(SIGTERM), server.Wait(10000); }
};

Served& Get() {
  static Served s;
  return s;
}

void Throughput(benchmark::State& state) {
  Served& s = Get();
  if (!s.ok) return state.SkipWithError("no X server or no server");
  unsigned n = 0;
  uint64_t updates = 0;
  double cpu = 0, seconds = 0;
  for (auto _ : state) {
    const uint64_t before = s.viewer->Primitives();
    const double cpuBefore = CpuSeconds(s.server.Pid());
    const auto start = Clock::now();
    // The area changes continuously; the viewer takes what comes.
    while (Clock::now() - start < std::chrono::seconds(5)) {
      Frame(*s.drawer, ++n);
      s.viewer->NextUpdate(5);
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += CpuSeconds(s.server.Pid()) - cpuBefore;
    updates += s.viewer->Primitives() - before;
  }
  state.counters["updates_per_s"] = double(updates) / seconds;
  state.counters["cpu_ms_per_update"] = updates ? cpu * 1000 / double(updates) : 0;
  state.counters["server_cpu_percent"] = cpu * 100 / seconds;
}

void Latency(benchmark::State& state) {
  Served& s = Get();
  if (!s.ok) return state.SkipWithError("no X server or no server");
  std::vector<double> ms;
  unsigned n = 1000;
  for (auto _ : state) {
    for (int i = 0; i < 60; ++i) {
      s.viewer->Drain(150);  // idle: nothing in flight
      const auto start = Clock::now();
      Frame(*s.drawer, ++n);
      if (!s.viewer->NextUpdate(5000)) return state.SkipWithError("no update arrived");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
}

BENCHMARK(Throughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Latency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
