// 1000 key presses (a press and a release each) sent as a viewer's keyboard
// messages through the decoder and the X back end into a private Xvfb,
// against a bare loop of XTestFakeKeyEvent and XSync for the same presses in
// the same run. Hardware mode is the default; the universal keymap mode
// (argument 1) also reads the key's keysyms before each press.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/stream/packetized/packetized.h"
#include "common/x11/xdisplaybase.h"
#include "framework/dispatch/dispatch.h"
#include "framework/stream/fdstream.h"
#include "keyboard/protocol/encode/keyboard.h"
#include "keyboard/x11/server/keyboard.h"

namespace {

constexpr int kPresses = 1000;
constexpr unsigned kCode = 38;

// A private Xvfb for the whole run, named in DISPLAY.
struct Server {
  pid_t pid = -1;
  Server() {
    int fds[2];
    if (pipe(fds)) abort();
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24", "-displayfd", fd.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char number[16] = {};
    if (read(fds[0], number, sizeof number - 1) <= 0) abort();
    close(fds[0]);
    setenv("DISPLAY", (":" + std::to_string(atoi(number))).c_str(), 1);
  }
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

void BM_BareXTestAndXSync(benchmark::State& state) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) abort();
  for (auto _ : state) {
    for (int i = 0; i < kPresses; ++i) {
      XTestFakeKeyEvent(dpy, kCode, True, 0);
      XSync(dpy, False);
      XTestFakeKeyEvent(dpy, kCode, False, 0);
      XSync(dpy, False);
    }
  }
  XCloseDisplay(dpy);
  state.SetItemsProcessed(int64_t(state.iterations()) * kPresses);
}

struct Counter : keyboard::IKeyboard::INotify {
  int events = 0;
  void OnKeyDown(const uint32_t&, const keyboard::KeyCode&, const uint32_t&) override { ++events; }
  void OnKeyUp(const uint32_t&, const keyboard::KeyCode&, const uint32_t&) override { ++events; }
  void OnCharInput(const string::unicode::utf32::String&) override {}
  void OnSyncKeyboard(const uint32_t&) override {}
  void OnReset() override {}
};

// One key message as the viewer frames it: length, command, flags, code, keysym.
void Put(std::vector<uint8_t>& out, uint8_t command) {
  const uint32_t fields[] = {13, 0, kCode, 0x61};
  for (int f = 0; f < 4; ++f) {
    if (f == 1) out.push_back(command);
    for (int b = 0; b < 4; ++b) out.push_back(uint8_t(fields[f] >> (8 * b)));
  }
}

void BM_DecoderAndXBackEnd(benchmark::State& state) {
  std::vector<uint8_t> presses;
  for (int i = 0; i < kPresses; ++i) {
    Put(presses, keyboard::protocol::CMD_KEY_DOWN);
    Put(presses, keyboard::protocol::CMD_KEY_UP);
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds)) abort();
  int size = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  dispatch::QExecutorDispatcher loop;
  loop.SetInit([&] {
    common::x11::XDisplay display;
    stream::posix::fd::Stream bytes(fds[0]);
    stream::packetized::Stream packets(bytes);
    keyboard::protocol::encode::Keyboard decoder(packets);
    keyboard::x11::server::Keyboard backEnd(decoder, display, state.range(0) == 1, "/nonexistent");
    Counter counter;
    decoder.AttachNotify(counter);
    decoder.EnableEvents();
    for (auto _ : state) {
      counter.events = 0;
      for (size_t at = 0; at < presses.size();) {
        const ssize_t n = write(fds[1], presses.data() + at, presses.size() - at);
        if (n > 0) at += size_t(n);
        loop.DispatchOnce();
      }
      while (counter.events < 2 * kPresses) loop.DispatchOnce();
    }
    decoder.DetachNotify(counter);
  });
  loop.Dispatch();
  close(fds[0]);
  close(fds[1]);
  state.SetItemsProcessed(int64_t(state.iterations()) * kPresses);
}

// Alternating, so that both see the same server and machine load.
BENCHMARK(BM_BareXTestAndXSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DecoderAndXBackEnd)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareXTestAndXSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DecoderAndXBackEnd)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DecoderAndXBackEnd)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  Server server;
  (void)server;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
