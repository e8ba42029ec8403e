// Clipboard transfers of 1 MiB and 20 MiB on a private Xvfb, each way
// through the bridge, against the same data moved between two X clients
// (xclip -i, then xclip -o) in the same run:
//   ViewerToX  the viewer owns the clipboard; an xclip -o run asks, the viewer
//              answers with one SetData, timed until xclip has written it all;
//   XToViewer  an xclip -i run takes the clipboard; the viewer is told, asks
//              for the formats and the data, timed until the SetData is in;
//   XClip      xclip -i takes the clipboard, xclip -o reads it.
// Every run includes starting one xclip and its X connection set-up.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "clipboard/protocol/common/clipboard.h"
#include "clipboard/x11/common/clipboard.h"
#include "common/mux/mux.h"
#include "common/mux/queued/packetizedoutputstream.h"
#include "common/x11/xdisplaybase.h"
#include "framework/dispatch/dispatch.h"
#include "framework/stream/fdstream.h"
#include "framework/waitable/waitable.h"
#include "tests/support/spawn.h"
#include "tests/support/xvfb.h"

namespace {

constexpr uint8_t kChannel = 12;
const char* const kOutput = "/tmp/zel-clipboard-bench.out";

std::string InputFile(size_t size) {
  std::string path = "/tmp/zel-clipboard-bench-" + std::to_string(size);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = char('a' + (i * 7 + i / 4099) % 26);
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data.data(), 1, size, f) != size) abort();
  fclose(f);
  return path;
}

// One pass of the loop, waiting at most 1 ms.
void Pass() {
  waitable::Timer timer;
  timer.SetDelay(1000000);
  bool fired = false;
  dispatch::DispatcherBase::EntryPtr e = dispatch::Dispatch(
      timer, [&fired] { fired = true; }, true);
  dispatch::DispatcherBase::Get()->DispatchOnce();
  if (!fired) dispatch::Undispatch(e);
}

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The viewer's end of the socket pair, driven from the loop's thread: a
// packet is a 32-bit length, the channel id and the message.
class Viewer {
 public:
  explicit Viewer(int fd) : m_fd(fd) {}
  void Send(const std::string& message) {
    std::string packet;
    Put32(packet, uint32_t(message.size() + 1));
    packet.push_back(char(kChannel));
    packet += message;
    for (size_t done = 0; done < packet.size();) {
      ssize_t n = send(m_fd, packet.data() + done, packet.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0)
        done += size_t(n);
      else if (n < 0 && (errno == EAGAIN || errno == EINTR))
        Pass();
      else
        abort();
    }
  }
  // The next clipboard message: its id and, for SetData, the data's size.
  std::pair<uint8_t, uint64_t> Receive() {
    for (;;) {
      if (m_in.size() - m_at >= 4) {
        const uint64_t n = Get32(&m_in[m_at]);
        if (m_in.size() - m_at - 4 >= n) {
          const uint8_t* p = &m_in[m_at + 4];
          std::pair<uint8_t, uint64_t> m(p[1], 0);
          if (m.first == 6) m.second = Get32(p + 6);
          m_at += 4 + size_t(n);
          if (m_at == m_in.size()) m_in.clear(), m_at = 0;
          return m;
        }
      }
      const size_t old = m_in.size();
      m_in.resize(old + (1 << 20));
      ssize_t r = recv(m_fd, &m_in[old], 1 << 20, MSG_DONTWAIT);
      m_in.resize(old + (r > 0 ? size_t(r) : 0));
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) abort();
      if (r < 0) Pass();
    }
  }
  // The next message of this id; the owner announcements other X clients
  // cause on the way (AcquireOwner, ReleaseOwner, Changed) are passed over.
  std::pair<uint8_t, uint64_t> Await(uint8_t id) {
    for (;;) {
      std::pair<uint8_t, uint64_t> m = Receive();
      if (m.first == id) return m;
      if (m.first > 2) {
        fprintf(stderr, "expected message %u, got %u\n", id, m.first);
        abort();
      }
    }
  }

 private:
  int m_fd;
  std::vector<uint8_t> m_in;
  size_t m_at = 0;
};

std::string GetData(const std::string& name) {
  std::string m(1, char(5));
  Put32(m, uint32_t(name.size()));
  return m + name;
}

std::string SetData(const std::string& data) {
  std::string m(1, char(6));
  Put32(m, 3);
  Put32(m, uint32_t(data.size()));
  Put32(m, uint32_t(data.size()));
  return m + data;
}

// A session's clipboard service with the viewer on the other end.
struct Session {
  int fds[2];
  std::unique_ptr<common::x11::XDisplay> display;
  std::unique_ptr<stream::posix::fd::Stream> link;
  std::unique_ptr<common::mux::Mux> mux;
  std::unique_ptr<common::mux::Stream> channel;
  std::unique_ptr<common::mux::queued::PacketizedStream> queued;
  std::unique_ptr<clipboard::protocol::common::Clipboard> endpoint;
  std::unique_ptr<clipboard::x11::common::Clipboard> bridge;
  std::unique_ptr<Viewer> viewer;
  Session() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds)) abort();
    display.reset(new common::x11::XDisplay());
    link.reset(new stream::posix::fd::Stream(fds[0]));
    mux.reset(new common::mux::Mux(*link));
    channel.reset(new common::mux::Stream(*mux, kChannel));
    queued.reset(new common::mux::queued::PacketizedStream(*channel));
    endpoint.reset(new clipboard::protocol::common::Clipboard(*queued));
    bridge.reset(new clipboard::x11::common::Clipboard(*display, clipboard::Config()));
    endpoint->EnableEvents();
    bridge->AttachSubClipboard(endpoint.get());
    viewer.reset(new Viewer(fds[1]));
  }
  ~Session() {
    bridge->DetachSubClipboard();
    bridge.reset();
    endpoint.reset();
    queued.reset();
    channel.reset();
    mux.reset();
    link.reset();
    display.reset();
    close(fds[0]);
    close(fds[1]);
  }
};

Session* g_session = nullptr;

// Waits for a process with the loop running.
void Finish(kit::Process& p) {
  while (!p.Poll()) Pass();
}

int OutputFd() { return open(kOutput, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

void CheckOutput(size_t size) {
  struct stat st;
  if (stat(kOutput, &st) != 0 || size_t(st.st_size) != size) {
    fprintf(stderr, "xclip wrote %lld bytes, not %zu\n", (long long)st.st_size, size);
    abort();
  }
}

kit::Process Start(const std::vector<std::string>& args, int out = kit::kDevNull) {
  kit::SpawnSpec spec;
  spec.program = "xclip";
  spec.args = args;
  spec.stdoutFd = out;
  spec.stderrFd = kit::kDevNull;
  kit::Process p;
  if (!p.Start(spec)) abort();
  return p;
}

void ViewerToX(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const std::string answer = SetData(std::string(size, 'v'));
  Session& s = *g_session;
  s.viewer->Send(std::string(1, char(0)));  // AcquireOwner
  for (int i = 0; i < 50; ++i) Pass();
  for (auto _ : state) {
    int out = OutputFd();
    kit::Process paste = Start({"-o", "-selection", "clipboard"}, out);
    close(out);
    s.viewer->Await(5);  // GetData
    s.viewer->Send(answer);
    Finish(paste);
    state.PauseTiming();
    CheckOutput(size);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void XToViewer(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const std::string input = InputFile(size);
  Session& s = *g_session;
  for (auto _ : state) {
    kit::Process owner = Start({"-i", "-quiet", "-selection", "clipboard", input});
    s.viewer->Await(0);                       // AcquireOwner
    s.viewer->Send(std::string(1, char(3)));  // GetFormats
    s.viewer->Await(4);
    s.viewer->Send(GetData("VANTLE_UTF8"));
    std::pair<uint8_t, uint64_t> m = s.viewer->Await(6);
    state.PauseTiming();
    if (m.second != size) abort();
    owner.Kill();
    s.viewer->Await(1);  // ReleaseOwner
    state.ResumeTiming();
  }
  unlink(input.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// Blocks until CLIPBOARD has an owner other than none, on its own connection.
struct OwnerWatch {
  Display* d = XOpenDisplay(nullptr);
  int eventBase = 0;
  OwnerWatch() {
    int errorBase, major = 1, minor = 0;
    if (!d || !XFixesQueryExtension(d, &eventBase, &errorBase)) abort();
    XFixesQueryVersion(d, &major, &minor);
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), XInternAtom(d, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(d, False);
  }
  ~OwnerWatch() { XCloseDisplay(d); }
  void WaitForOwner() {
    for (;;) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == eventBase + XFixesSelectionNotify && reinterpret_cast<XFixesSelectionNotifyEvent&>(e).owner) return;
    }
  }
};

void XClip(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const std::string input = InputFile(size);
  OwnerWatch watch;
  for (auto _ : state) {
    kit::Process owner = Start({"-i", "-quiet", "-selection", "clipboard", input});
    watch.WaitForOwner();
    int out = OutputFd();
    kit::Process paste = Start({"-o", "-selection", "clipboard"}, out);
    close(out);
    paste.Wait(-1);
    state.PauseTiming();
    CheckOutput(size);
    owner.Kill();
    state.ResumeTiming();
  }
  unlink(input.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

BENCHMARK(XClip)->Arg(1 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ViewerToX)->Arg(1 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XToViewer)->Arg(1 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kit::Xvfb server(64, 64);
  if (!server.Running()) {
    fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", server.Name().c_str(), 1);
  dispatch::QExecutorDispatcher d;
  d.SetInit([] {
    Session s;
    g_session = &s;
    benchmark::RunSpecifiedBenchmarks();
    g_session = nullptr;
  });
  d.Dispatch();
  unlink(kOutput);
  return 0;
}
