// A full-screen update of a 1920x1080 Xvfb from the capture's damage event to
// the primitive rendered below it, against a bare XShmGetImage of the same
// screen; both after the same full-screen drawing by another client, which is
// not timed. The idle case measures the CPU the capture uses with no damage.
// Starts a private Xvfb and skips every case when it cannot.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "common/x11/xdisplaybase.h"
#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "zel/action/action.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/x11/damage/display.h"

namespace {

constexpr unsigned kWidth = 1920, kHeight = 1080;

// A private Xvfb for the whole run, DISPLAY pointing at it.
class PrivateXvfb {
 public:
  PrivateXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(fds[0]);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
      execlp("Xvfb", "Xvfb", "-noreset", "-nolisten", "tcp", "-screen", "0", screen.c_str(), "-displayfd", fd.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (m_pid > 0 && poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) {
      m_name = ":" + number;
      setenv("DISPLAY", m_name.c_str(), 1);
    }
  }
  ~PrivateXvfb() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  bool Running() const { return !m_name.empty(); }

 private:
  pid_t m_pid = -1;
  std::string m_name;
};

PrivateXvfb& Server() {
  static PrivateXvfb server;
  return server;
}

// Another client that damages the whole screen and waits until the server
// has drawn it and sent the damage.
class Painter {
 public:
  Painter() : m_pDisplay(XOpenDisplay(nullptr)) {
    if (m_pDisplay) m_gc = XCreateGC(m_pDisplay, DefaultRootWindow(m_pDisplay), 0, nullptr);
  }
  ~Painter() {
    if (!m_pDisplay) return;
    XFreeGC(m_pDisplay, m_gc);
    XCloseDisplay(m_pDisplay);
  }
  bool Ready() const { return m_pDisplay != nullptr; }
  void Paint() {
    XSetForeground(m_pDisplay, m_gc, m_colour += 0x010203);
    XFillRectangle(m_pDisplay, DefaultRootWindow(m_pDisplay), m_gc, 0, 0, kWidth, kHeight);
    XSync(m_pDisplay, False);
  }

 private:
  Display* m_pDisplay;
  GC m_gc = nullptr;
  unsigned long m_colour = 0;
};

// The display below the capture: takes every primitive, reads one pixel of
// it (as a consumer would start to) and answers at once.
class Sink : public zel::BaseDisplay {
 public:
  zel::IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  zel::IAction& AsAction() override { return m_action; }
  uint64_t renders = 0;
  uint32_t seen = 0;

 private:
  class Surface : public zel::DisplaySurface {
   public:
    explicit Surface(Sink& owner) : m_owner(owner) { m_ready.Set(); }
    void Attach(INotify&) override {}
    void Detach(INotify&) override {}
    void CursorDefine(zel::CursorId, const zel::cursor::Animation&) override {}
    void CursorSet(zel::CursorId) override {}
    zel::ISizeManager& AsSizeManager() override { return m_owner.m_sizes; }
    void Render(zel::IAction::Id id, const zel::ZEL& primitive) override {
      ++m_owner.renders;
      if (primitive.GetType() == zel::ZEL::Type::Blt) m_owner.seen += *primitive.AsBlt().Row(0);
      if (m_owner.m_action.Notify()) m_owner.m_action.Notify()->OnAction(id, 0);
    }
    int64_t TimeToReady() override { return 0; }
    waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

   private:
    Sink& m_owner;
    waitable::FastEvent m_ready;
  };
  class Sizes : public zel::SizeManager {
   public:
    void SurfaceResize(common::graphics::Extent) override {}
  };
  class Acks : public zel::Action {
   public:
    INotify* Notify() const { return m_pNotify; }
  };
  Surface m_surface{*this};
  Sizes m_sizes;
  Acks m_action;
};

// The capture on its own loop, driven a pass at a time.
struct CaptureLoop {
  dispatch::QExecutorDispatcher loop;
  std::unique_ptr<common::x11::XDisplay> x;
  Sink sink;
  std::unique_ptr<zel::x11::damage::Display> capture;

  CaptureLoop() {
    loop.SetInit([this] {
      x.reset(new common::x11::XDisplay);
      capture.reset(new zel::x11::damage::Display(&sink, *x, DefaultRootWindow(x->GetDisplay())));
    });
    loop.DispatchOnce();
    loop.UnsetInit();
    // The first frame (the server reports a new damage object's window whole).
    while (sink.renders == 0) loop.DispatchOnce();
  }
  ~CaptureLoop() {
    capture.reset();
    x.reset();
  }
};

void BM_BareShmGetImage(benchmark::State& state) {
  if (!Server().Running()) return state.SkipWithError("no X server: Xvfb did not start");
  Painter painter;
  Display* d = XOpenDisplay(nullptr);
  if (!d || !painter.Ready()) return state.SkipWithError("cannot open the X display");
  XShmSegmentInfo shm{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 32, ZPixmap, nullptr, &shm, kWidth, kHeight);
  shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  uint32_t seen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    painter.Paint();
    state.ResumeTiming();
    XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
    seen += *reinterpret_cast<uint32_t*>(image->data);
  }
  benchmark::DoNotOptimize(seen);
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
  XShmDetach(d, &shm);
  shmdt(shm.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);
  XCloseDisplay(d);
}
BENCHMARK(BM_BareShmGetImage)->Unit(benchmark::kMicrosecond);

void BM_CaptureToPrimitive(benchmark::State& state) {
  if (!Server().Running()) return state.SkipWithError("no X server: Xvfb did not start");
  Painter painter;
  if (!painter.Ready()) return state.SkipWithError("cannot open the X display");
  CaptureLoop c;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t before = c.sink.renders;
    painter.Paint();
    state.ResumeTiming();
    while (c.sink.renders == before) c.loop.DispatchOnce();
  }
  benchmark::DoNotOptimize(c.sink.seen);
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_CaptureToPrimitive)->Unit(benchmark::kMicrosecond);

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One second of an idle screen: the loop waits, the capture takes no CPU.
void BM_CaptureIdle(benchmark::State& state) {
  if (!Server().Running()) return state.SkipWithError("no X server: Xvfb did not start");
  CaptureLoop c;
  double cpu = 0;
  uint64_t passes = 0;
  for (auto _ : state) {
    waitable::Timer end;
    end.SetDelay(1000000000ull);
    bool over = false;
    dispatch::Registration r;
    const double start = CpuSeconds();
    // Registrations are made on the running loop.
    c.loop.SetInit([&] { r.AddOnce(end, [&] { over = true; }); });
    c.loop.DispatchOnce();
    c.loop.UnsetInit();
    ++passes;
    while (!over) {
      c.loop.DispatchOnce();
      ++passes;
    }
    cpu += CpuSeconds() - start;
  }
  state.counters["cpu_per_second"] = cpu / double(state.iterations());
  state.counters["passes_per_second"] = double(passes) / double(state.iterations());
}
BENCHMARK(BM_CaptureIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
