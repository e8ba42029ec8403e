// Loop passes with many idle descriptors against a bare pselect loop, and posts
// through the loop against a plain deque of std::function.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "framework/dispatch/dispatch.h"

namespace {

// With the ready pipe this makes 501 pipes, or 1002 descriptors. An fd_set holds only numbers
// below FD_SETSIZE, 1024 on Linux, so there is little room to raise it.
constexpr int kIdle = 500;

struct Pipes {
  std::vector<int> fds;  // read, write pairs
  int readyRead = -1, readyWrite = -1;
  Pipes() {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // Raises the soft limit only, and only where the hard limit allows 1100; otherwise a pipe call
    // may fail and abort the run.
    if (rl.rlim_cur < 1100 && rl.rlim_max >= 1100) {
      rl.rlim_cur = 1100;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    for (int i = 0; i < kIdle; ++i) {
      int p[2];
      if (pipe(p) != 0) abort();
      fds.push_back(p[0]);
      fds.push_back(p[1]);
    }
    int p[2];
    if (pipe(p) != 0) abort();
    readyRead = p[0];
    readyWrite = p[1];
    if (write(readyWrite, "x", 1) != 1) abort();  // never drained: always readable
  }
  ~Pipes() {
    for (int fd : fds) close(fd);
    close(readyRead);
    close(readyWrite);
  }
};

void BM_LoopPass(benchmark::State& state) {
  Pipes pipes;
  // Sized up front, since the loop is handed pointers to the elements and a reallocation would
  // leave them dangling.
  std::vector<QELPosixFdWait> waits(kIdle + 1);
  uint64_t ran = 0;
  dispatch::QExecutorDispatcher d;
  d.SetInit([&] {
    for (int i = 0; i < kIdle; ++i) {
      // An even index is a read end: pipe 3 has fds[6] for reading and fds[7] for writing. The
      // write end stays open and unused, so the descriptor shows neither data nor end of file.
      QELFdWaitInit(&waits[i], QEL_WAIT_READ, pipes.fds[2 * i]);
      dispatch::Dispatch(&waits[i].wait, [] {});
    }
    QELFdWaitInit(&waits[kIdle], QEL_WAIT_READ, pipes.readyRead);
    dispatch::Dispatch(&waits[kIdle].wait, [&] { ++ran; });
  });
  d.DispatchOnce();
  d.UnsetInit();
  for (auto _ : state) d.DispatchOnce();
  d.SetInit([&] { d.RemoveAll(); });
  state.SetItemsProcessed(int64_t(ran));
}
BENCHMARK(BM_LoopPass);

void BM_BarePselect(benchmark::State& state) {
  Pipes pipes;
  fd_set set;
  FD_ZERO(&set);
  int high = pipes.readyRead;
  for (int i = 0; i < kIdle; ++i) {
    FD_SET(pipes.fds[2 * i], &set);
    if (pipes.fds[2 * i] > high) high = pipes.fds[2 * i];
  }
  FD_SET(pipes.readyRead, &set);
  uint64_t ran = 0;
  for (auto _ : state) {
    // pselect overwrites its sets with the ready descriptors, so each pass starts from a fresh
    // copy.
    fd_set rs = set, ws, es;
    FD_ZERO(&ws);
    FD_ZERO(&es);
    // The null timeout sets no limit on the wait, but the byte left in the ready pipe makes the
    // call return at once.
    if (pselect(high + 1, &rs, &ws, &es, nullptr, nullptr) > 0 && FD_ISSET(pipes.readyRead, &rs)) ++ran;
  }
  state.SetItemsProcessed(int64_t(ran));
}
BENCHMARK(BM_BarePselect);

// Posts per pass: a batch is posted, then one pass (or drain) runs it.
void BM_LoopPosts(benchmark::State& state) {
  const int kBatch = int(state.range(0));
  uint64_t ran = 0;
  dispatch::QExecutorDispatcher d;
  std::function<void()> action = [&ran] { ++ran; };
  // The free Dispatch names no dispatcher, so the timed loop runs inside d's init.
  d.SetInit([&] {
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) dispatch::Dispatch(waitable::READY, action, true);
      d.DispatchOnce();
    }
  });
  d.Dispatch();
  state.SetItemsProcessed(int64_t(ran));
}
BENCHMARK(BM_LoopPosts)->Arg(10)->Arg(100)->Arg(1000);

void BM_DequePosts(benchmark::State& state) {
  const int kBatch = int(state.range(0));
  uint64_t ran = 0;
  std::deque<std::function<void()>> queue;
  std::function<void()> action = [&ran] { ++ran; };
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.push_back(action);
    while (!queue.empty()) {
      // Moved out and popped before the call, so an action that pushed to the queue would not
      // disturb the one running.
      std::function<void()> f = std::move(queue.front());
      queue.pop_front();
      f();
    }
  }
  state.SetItemsProcessed(int64_t(ran));
}
BENCHMARK(BM_DequePosts)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
