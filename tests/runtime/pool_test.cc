// Wait set: report order, suspension, timeouts and descriptor limits, over
// real pipes and socket pairs.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/pool.h"
#include "tests/support/fds.h"

namespace {

using kit::Pipe;

struct SetFixture : ::testing::Test {
  QELWaitSet set;
  // Initialising the set returns 1 on success, unlike the calls for adding and for safe events,
  // which return 0.
  void SetUp() override { ASSERT_EQ(1, QELWaitSetInit(&set)); }
  // Tests empty the set themselves before their wait objects go out of scope.
  void TearDown() override {
    EXPECT_EQ(0u, QELWaitSetGetSize(&set));
    QELWaitSetTerminate(&set);
  }
  // Waits once and returns the reported entries in order. The count goes in as the capacity and
  // comes out as the number reported. One slot more than the set has entries keeps the array from
  // being empty or running full.
  std::vector<QELWaitSetEntry*> Wait(bool block = true, QELRC* rcOut = nullptr) {
    std::vector<QELWaitSetEntry*> out(QELWaitSetGetSize(&set) + 1);
    size_t count = out.size();
    QELRC rc = QELWaitSetWait(&set, out.data(), &count, block);
    if (rcOut) *rcOut = rc;
    out.resize(count);
    return out;
  }
  // A blocking wait while another thread fills p after ms milliseconds.
  std::vector<QELWaitSetEntry*> WaitWhileFilledAfter(kit::Pipe& p, unsigned ms) {
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      p.Fill();
    });
    std::vector<QELWaitSetEntry*> got = Wait();
    // Joined even if the wait returned early, since the thread still uses the pipe.
    writer.join();
    return got;
  }
};

// A pipe whose read end waits in a set.
struct PipeWait {
  // The pipe comes first because the wait is set up on its read end. The set refers to the wait
  // and the entry in here, so it must be emptied or the entry removed before this object goes.
  Pipe p;
  QELPosixFdWait w;
  QELWaitSetEntry e;
  explicit PipeWait(QELWaitSet& set) {
    QELFdWaitInit(&w, QEL_WAIT_READ, p.r);
    EXPECT_EQ(0, QELWaitSetAdd(&set, &w.wait, &e));
  }
};

// A readable pipe, a due timer and a set event, added in that order.
struct ThreeReady {
  PipeWait fd;
  QELTimer t;
  QELEvent ev;
  QELWaitSetEntry eTimer, eEvent;
  explicit ThreeReady(QELWaitSet& set) : fd(set) {
    fd.p.Fill();
    QELTimerInit(&t);  // expiry 0: due at once
    QELFastEventInit(&ev);
    QELEventSet(&ev);
    EXPECT_EQ(0, QELWaitSetAdd(&set, &t.wait, &eTimer));
    EXPECT_EQ(0, QELWaitSetAdd(&set, &ev.wait, &eEvent));
  }
};

// Whole milliseconds, rounded down: 149.9 counts as 149.
uint64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(SetFixture, ReportOrderAcrossAllPools) {
  // Registered in scrambled order; the report must be: timers by expiry (equal
  // expiries in add order), events newest first, then readable, writable and
  // exceptional descriptors, each in registration order.
  Pipe p1, p2;
  p1.Fill();
  p2.Fill();
  int sp[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
  QELPosixFdWait read2, read1, write1, writeSock, exceptSock;
  QELFdWaitInit(&read2, QEL_WAIT_READ, p2.r);
  QELFdWaitInit(&read1, QEL_WAIT_READ, p1.r);
  QELFdWaitInit(&write1, QEL_WAIT_WRITE, p1.w);
  QELFdWaitInit(&writeSock, QEL_WAIT_WRITE, sp[0]);
  QELFdWaitInit(&exceptSock, QEL_WAIT_EXCEPT, sp[0]);
  // An out-of-band byte is what makes the other end report an exceptional condition.
  ASSERT_EQ(1, send(sp[1], "!", 1, MSG_OOB));

  QELTimer tLate, tEarlyA, tEarlyB;
  QELTimerInit(&tLate);
  QELTimerInit(&tEarlyA);
  QELTimerInit(&tEarlyB);
  // Expiries are points in time and not delays, so values this small lie in the past and the three
  // timers are due at once.
  QELTimerSetExpiry(&tLate, 2000);
  QELTimerSetExpiry(&tEarlyA, 1000);
  QELTimerSetExpiry(&tEarlyB, 1000);
  QELEvent evA, evB, evC, evUnset;
  QELFastEventInit(&evA);
  QELFastEventInit(&evB);
  QELFastEventInit(&evC);
  QELFastEventInit(&evUnset);
  QELEventSet(&evA);
  QELEventSet(&evB);
  QELEventSet(&evC);

  // The order of this table is the order of registration, and the report is derived from it: among
  // the readable ones read2 stands before read1, and evC was added after evB and evA. evUnset must
  // not appear.
  struct Reg {
    const char* name;
    _QELPosixWait* w;
  } regs[] = {
      {"exceptSock", &exceptSock.wait},
      {"writeSock", &writeSock.wait},
      {"read2", &read2.wait},
      {"evA", &evA.wait},
      {"tLate", &tLate.wait},
      {"write1", &write1.wait},
      {"tEarlyA", &tEarlyA.wait},
      {"evB", &evB.wait},
      {"read1", &read1.wait},
      {"evUnset", &evUnset.wait},
      {"evC", &evC.wait},
      {"tEarlyB", &tEarlyB.wait},
  };
  std::vector<QELWaitSetEntry> entries(std::size(regs));
  for (size_t i = 0; i < std::size(regs); ++i) ASSERT_EQ(0, QELWaitSetAdd(&set, regs[i].w, &entries[i]));
  ASSERT_EQ(std::size(regs), QELWaitSetGetSize(&set));

  // Turns a report into a string of names by comparing entry addresses, so one comparison covers
  // both content and order.
  auto names = [&](const std::vector<QELWaitSetEntry*>& got) {
    std::string s;
    for (auto* e : got)
      for (size_t i = 0; i < std::size(regs); ++i)
        if (e == &entries[i]) s += std::string(s.empty() ? "" : " ") + regs[i].name;
    return s;
  };
  const std::string expected = "tEarlyA tEarlyB tLate evC evB evA read2 read1 writeSock write1 exceptSock";
  EXPECT_EQ(expected, names(Wait()));
  // Level-triggered: nothing is suspend-on-ready, so the same report again.
  EXPECT_EQ(expected, names(Wait()));
  close(sp[0]);
  close(sp[1]);
  QELWaitSetEmpty(&set);
}

TEST_F(SetFixture, SuspendOnReadyReportsOnceUntilResumed) {
  ThreeReady r(set);
  QELWaitSetEntry &eFd = r.fd.e, &eTimer = r.eTimer, &eEvent = r.eEvent;
  // From now on each entry suspends itself when it is reported.
  for (auto* e : {&eFd, &eTimer, &eEvent}) QELWaitSetEntrySetSuspendOnReady(e, true);

  EXPECT_EQ(3u, Wait().size());
  for (auto* e : {&eFd, &eTimer, &eEvent}) EXPECT_TRUE(e->suspended);
  // All suspended though still ready: not reported again.
  EXPECT_TRUE(Wait(false).empty());

  // The timer is still due, so resuming it is enough for it to be reported again, and the other
  // two must stay silent.
  QELWaitSetEntryResume(&eTimer);
  auto got = Wait();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(&eTimer, got[0]);
  // The descriptor is resumed before the event, yet the event comes first below: the order follows
  // the pools and not the calls to resume.
  QELWaitSetEntryResume(&eFd);
  QELWaitSetEntryResume(&eEvent);
  got = Wait();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(&eEvent, got[0]);
  EXPECT_EQ(&eFd, got[1]);
  QELWaitSetEmpty(&set);
}

TEST_F(SetFixture, TimeoutRules) {
  // Nothing registered: returns at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Wait().empty());

  // Only a suspended event: nothing to wait for.
  QELEvent ev;
  QELFastEventInit(&ev);
  QELWaitSetEntry eEvent;
  ASSERT_EQ(0, QELWaitSetAdd(&set, &ev.wait, &eEvent));
  // A suspended entry cannot end a wait, so blocking on it alone would last forever. The wait has
  // to return at once instead.
  QELWaitSetEntrySuspend(&eEvent);
  EXPECT_TRUE(Wait().empty());
  EXPECT_LT(MsSince(start), 50u);

  // Not blocking with nothing ready: an empty report at once.
  PipeWait fd(set);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Wait(false).empty());
  EXPECT_LT(MsSince(start), 50u);

  // Bounded by the earliest timer.
  QELTimer t;
  QELTimerInit(&t);
  // 150 ms in nanoseconds from now.
  QELTimerSetExpiry(&t, QELTimeNow() + 150 * 1000000ull);
  QELWaitSetEntry eTimer;
  ASSERT_EQ(0, QELWaitSetAdd(&set, &t.wait, &eTimer));
  start = std::chrono::steady_clock::now();
  auto got = Wait();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(&eTimer, got[0]);
  // One millisecond less than the timer's 150, because the clock was started after the expiry had
  // been computed and the result is rounded down.
  EXPECT_GE(MsSince(start), 149u);
  EXPECT_LT(MsSince(start), 1000u);
  // The timer stays due, so if it were left in the set it would end the next wait at once.
  QELWaitSetRemove(&set, &eTimer);

  // Unlimited: returns only when the descriptor becomes ready.
  start = std::chrono::steady_clock::now();
  got = WaitWhileFilledAfter(fd.p, 200);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(&fd.e, got[0]);
  EXPECT_GE(MsSince(start), 190u);
  QELWaitSetEmpty(&set);
}

// CPU time of this thread alone, so other tests running beside it do not count.
uint64_t ThreadCpuMs() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

TEST_F(SetFixture, FarFutureTimerBoundsNoWait) {
  // 2^63 ns or more ahead (UINT64_MAX as "never"): alone it leaves nothing to
  // wait for; beside a descriptor the wait sleeps until the descriptor.
  const uint64_t kHalf = uint64_t(1) << 63;
  struct Case {
    const char* name;
    uint64_t expiry;
  } cases[] = {
      {"UINT64_MAX", UINT64_MAX},
      {"2^63 ahead", QELTimeNow() + kHalf + 1000000000u},
      {"2^63 and ten years ahead", QELTimeNow() + kHalf + 315360000ull * 1000000000u},
  };
  alarm(20);  // a spinning wait ends the binary instead of hanging it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QELTimer t;
    QELTimerInit(&t);
    QELTimerSetExpiry(&t, c.expiry);
    QELWaitSetEntry eTimer;
    ASSERT_EQ(0, QELWaitSetAdd(&set, &t.wait, &eTimer));
    auto start = std::chrono::steady_clock::now();
    // A value the call must overwrite with OK: finding nothing to wait for is no failure.
    QELRC rc = -99;
    EXPECT_TRUE(Wait(true, &rc).empty());
    EXPECT_EQ(QELRC_OK, rc);
    EXPECT_LT(MsSince(start), 50u);

    PipeWait fd(set);
    // The waiting happens on this thread, so its own CPU time is what tells sleeping from
    // spinning: a busy loop would use up most of the 150 ms, a sleep next to nothing.
    uint64_t cpu = ThreadCpuMs();
    auto got = WaitWhileFilledAfter(fd.p, 150);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(&fd.e, got[0]);
    EXPECT_LT(ThreadCpuMs() - cpu, 50u) << "the wait spun";
    // Timer, pipe and entries belong to this round of the loop and must leave the set before they
    // go out of scope.
    QELWaitSetEmpty(&set);
  }
  alarm(0);
}

TEST_F(SetFixture, CollectingTimersAndEventsLeavesTheDescriptorsAlone) {
  ThreeReady r(set);
  QELWaitSetEntry &eTimer = r.eTimer, &eEvent = r.eEvent;
  QELWaitSetEntry* out[3];
  // Room for three although two are expected, so a reported descriptor would show as a third
  // entry.
  size_t count = 3;
  EXPECT_EQ(QELRC_OK, QELWaitSetCollectTimersAndEvents(&set, out, &count));
  ASSERT_EQ(2u, count);
  EXPECT_EQ(&eTimer, out[0]);
  EXPECT_EQ(&eEvent, out[1]);
  // With two entries ready and room for one, the result says that more are waiting, and the count
  // stays within the capacity.
  count = 1;
  EXPECT_EQ(QELRC_MORE, QELWaitSetCollectTimersAndEvents(&set, out, &count));
  EXPECT_EQ(1u, count);
  // Collecting neither uses up nor suspends anything: the next wait still reports all three.
  EXPECT_EQ(3u, Wait().size());
  QELWaitSetEmpty(&set);
}

TEST_F(SetFixture, SignalDuringWaitIsNotAFailure) {
  struct sigaction sa = {};
  // The handler does nothing, but it must exist: the default action of SIGUSR1 would end the
  // process.
  sa.sa_handler = [](int) {};
  struct sigaction old;
  sigaction(SIGUSR1, &sa, &old);
  Pipe p;
  QELPosixFdWait rw;
  QELFdWaitInit(&rw, QEL_WAIT_READ, p.r);
  QELWaitSetEntry e;
  ASSERT_EQ(0, QELWaitSetAdd(&set, &rw.wait, &e));
  pthread_t self = pthread_self();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Aimed at the waiting thread, so that its wait is the one interrupted. The pipe is filled 100
    // ms later, which separates the signal from the real wake-up.
    pthread_kill(self, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.Fill();
  });
  QELRC rc;
  auto got = Wait(true, &rc);
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(0, rc);
  // An entry in the report means that the wait went on after the signal until the pipe was
  // readable, and did not return empty-handed.
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(&e, got[0]);
  QELWaitSetEmpty(&set);
}

// Both entries watch the same descriptor number, so suspending or removing one must not stop the
// watch that the other still needs.
TEST_F(SetFixture, TwoEntriesOnOneDescriptorKeepEachOtherArmed) {
  Pipe p;
  p.Fill();
  QELPosixFdWait a, b;
  QELFdWaitInit(&a, QEL_WAIT_READ, p.r);
  QELFdWaitInit(&b, QEL_WAIT_READ, p.r);
  QELWaitSetEntry ea, eb;
  ASSERT_EQ(0, QELWaitSetAdd(&set, &a.wait, &ea));
  ASSERT_EQ(0, QELWaitSetAdd(&set, &b.wait, &eb));
  QELWaitSetEntrySuspend(&ea);
  auto got = Wait(false);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(&eb, got[0]);
  QELWaitSetRemove(&set, &ea);
  got = Wait(false);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(&eb, got[0]);
  QELWaitSetEmpty(&set);
}

TEST_F(SetFixture, HighDescriptorFollowsRemoval) {
  Pipe p1, p2;
  // Sorted here, as nothing says which of the two pipes got the higher number.
  int lo = std::min(p1.r, p2.r), hi = std::max(p1.r, p2.r);
  QELPosixFdWait wlo, whi;
  QELFdWaitInit(&wlo, QEL_WAIT_READ, lo);
  QELFdWaitInit(&whi, QEL_WAIT_READ, hi);
  QELWaitSetEntry elo, ehi;
  ASSERT_EQ(0, QELWaitSetAdd(&set, &wlo.wait, &elo));
  ASSERT_EQ(0, QELWaitSetAdd(&set, &whi.wait, &ehi));
  EXPECT_EQ(hi, QELPosixFdPoolGetHighFd(&set.read));
  // Removing the highest must make the pool find the next one: hi, then lo, then -1 once it is
  // empty.
  QELWaitSetRemove(&set, &ehi);
  EXPECT_EQ(lo, QELPosixFdPoolGetHighFd(&set.read));
  QELWaitSetRemove(&set, &elo);
  EXPECT_EQ(-1, QELPosixFdPoolGetHighFd(&set.read));
  EXPECT_EQ(0u, QELWaitSetGetSize(&set));
}

TEST_F(SetFixture, DescriptorBeyondFdSetIsRefused) {
  Pipe p;
  int big = kit::DescriptorBeyondFdSet(p.r);
  if (big < 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  QELPosixFdWait w;
  QELFdWaitInit(&w, QEL_WAIT_READ, big);
  QELWaitSetEntry e;
  // An fd_set has a fixed number of places, and setting a bit beyond them would write outside it.
  // The entry is therefore refused and the set stays empty.
  EXPECT_LT(QELWaitSetAdd(&set, &w.wait, &e), 0);
  EXPECT_EQ(0u, QELWaitSetGetSize(&set));
  QELEvent bad;
  QELFastEventInit(&bad);
  // A type that belongs to no pool must be refused as well.
  bad.wait.type = 6;
  EXPECT_EQ(-7, QELWaitSetAdd(&set, &bad.wait, &e));
  close(big);
  QELWaitSetEmpty(&set);
}

TEST(SafeEvent, SetThriceDrainedByOneUnset) {
  QELEvent ev;
  ASSERT_EQ(0, QELSafeEventInit(&ev));
  EXPECT_TRUE(fcntl(ev.writeFd, F_GETFD) & FD_CLOEXEC);
  // Setting an event that is already set succeeds and does not add up.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, QELEventSet(&ev));
  QELWaitSet set;
  QELWaitSetInit(&set);
  QELWaitSetEntry e;
  ASSERT_EQ(0, QELWaitSetAdd(&set, &ev.wait, &e));
  QELWaitSetEntry* out[1];
  size_t count = 1;
  QELWaitSetWait(&set, out, &count, false);
  EXPECT_EQ(1u, count);
  // A single unset must take back all three earlier sets, so the next wait reports nothing.
  EXPECT_EQ(0, QELEventUnset(&ev));
  count = 1;
  QELWaitSetWait(&set, out, &count, false);
  EXPECT_EQ(0u, count);
  // A full pipe never blocks the setter: it is already set.
  for (int i = 0; i < 200000; ++i) ASSERT_EQ(0, QELEventSet(&ev));
  EXPECT_EQ(0, QELEventUnset(&ev));
  QELWaitSetRemove(&set, &e);
  QELWaitSetTerminate(&set);
  QELEventTerminate(&ev);
}

TEST(SafeEvent, SettingWithTheReadEndGoneFailsWithoutTheSignal) {
  struct sigaction dfl {
  }, old{};
  // The default action would kill the binary, so surviving the call shows that no SIGPIPE was
  // delivered.
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  QELEvent ev;
  ASSERT_EQ(0, QELSafeEventInit(&ev));
  close(ev.readFd);
  // Marks the read end as closed, so the number is not left in the event for the later terminate
  // call.
  ev.readFd = -1;
  // Any known value works: it must still be there after the failing call, whatever the write
  // inside did to errno.
  errno = EINTR;
  EXPECT_EQ(QELRC_FAILURE, QELEventSet(&ev));
  EXPECT_EQ(EINTR, errno) << "a setter in a signal handler keeps the errno it interrupted";
  sigset_t pending;
  sigpending(&pending);
  // The signal must not be left pending either, or it would strike as soon as it was unblocked.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  QELEventTerminate(&ev);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(SetFixture, FullArrayReportsMore) {
  // Both timers keep the expiry of 0 from their initialisation and are due at once, so even the
  // blocking wait below returns immediately.
  QELTimer t1, t2;
  QELTimerInit(&t1);
  QELTimerInit(&t2);
  QELWaitSetEntry e1, e2;
  QELWaitSetAdd(&set, &t1.wait, &e1);
  QELWaitSetAdd(&set, &t2.wait, &e2);
  QELWaitSetEntry* out[1];
  size_t count = 1;
  // Two entries are due but the array holds one. The positive result tells the caller to ask again
  // and is no error.
  EXPECT_EQ(2, QELWaitSetWait(&set, out, &count, true));
  EXPECT_EQ(1u, count);
  // Listing with a null array only counts.
  count = 0;
  EXPECT_EQ(0, QELWaitSetGetEntries(&set, nullptr, &count));
  EXPECT_EQ(2u, count);
  QELWaitSetEmpty(&set);
}

}  // namespace
