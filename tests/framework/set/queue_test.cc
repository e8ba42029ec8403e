// Waitable queues: the six events after every operation of a sequence, the
// exceptions that leave queue and events unchanged, and the NotEmpty event
// driving a real event loop.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/buffer/buffer.h"
#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/set/queue.h"
#include "tests/kit/loop.h"

namespace {

typedef set::WaitableQueue<int> Q;

// POPIF_YES calls PopIf with a test that the oldest element passes, POPIF_NO with one that no
// element passes.
enum Op { PUSH, POP, POPIF_YES, POPIF_NO, PEEK };
enum Raise { NONE, FULL, EMPTY, NOELEMENT };

// Events as a string in the order E N F n L H (upper case: set, '.' unset).
std::string Events(Q& q) {
  std::string s;
  s += q.Empty().IsSet() ? 'E' : '.';
  s += q.NotEmpty().IsSet() ? 'N' : '.';
  s += q.Full().IsSet() ? 'F' : '.';
  s += q.NotFull().IsSet() ? 'n' : '.';
  s += q.LowMark().IsSet() ? 'L' : '.';
  s += q.HighMark().IsSet() ? 'H' : '.';
  return s;
}

struct Step {
  Op op;
  Raise raise;
  uint64_t length;     // after the step
  const char* events;  // after the step
};

struct Case {
  const char* name;
  // Capacity 0 means unbounded. The low mark event is set while the length is at or below low, the
  // high one while it is at or above high. With low 1 and high 3, length 1 gives L, length 2
  // neither and length 3 H, the same on the way up and down.
  uint64_t capacity, low, high;
  // Expected before any step, when the length is 0; a high mark of 0 is therefore already set.
  const char* initial;
  std::vector<Step> steps;
};

// Replays each row's steps on a fresh queue and compares the exception, the length and all six
// events after every step. Steps that raise repeat the length and events of the step before, which
// proves that a refused operation changes nothing.
TEST(WaitableQueue, EventsFollowTheLength) {
  const uint64_t OFF = set::NO_MARK;
  Case cases[] = {
      {"unbounded, no marks",
       0,
       OFF,
       OFF,
       "E..n..",
       {{PUSH, NONE, 1, ".N.n.."},
        {PUSH, NONE, 2, ".N.n.."},
        {POP, NONE, 1, ".N.n.."},
        {POP, NONE, 0, "E..n.."},
        {POP, EMPTY, 0, "E..n.."},
        {PEEK, EMPTY, 0, "E..n.."},
        {POPIF_YES, EMPTY, 0, "E..n.."}}},
      {"capacity 2",
       2,
       OFF,
       OFF,
       "E..n..",
       {{PUSH, NONE, 1, ".N.n.."},
        {PUSH, NONE, 2, ".NF..."},
        {PUSH, FULL, 2, ".NF..."},
        {POP, NONE, 1, ".N.n.."},
        {PUSH, NONE, 2, ".NF..."},
        {POPIF_NO, NOELEMENT, 2, ".NF..."},
        {POPIF_YES, NONE, 1, ".N.n.."},
        {POP, NONE, 0, "E..n.."}}},
      {"capacity 1", 1, OFF, OFF, "E..n..", {{PUSH, NONE, 1, ".NF..."}, {POP, NONE, 0, "E..n.."}}},
      {"high 3, low 1",
       0,
       1,
       3,
       "E..nL.",
       {{PUSH, NONE, 1, ".N.nL."},
        {PUSH, NONE, 2, ".N.n.."},
        {PUSH, NONE, 3, ".N.n.H"},
        {PUSH, NONE, 4, ".N.n.H"},
        {POP, NONE, 3, ".N.n.H"},
        {POP, NONE, 2, ".N.n.."},
        {POP, NONE, 1, ".N.nL."},
        {PUSH, NONE, 2, ".N.n.."},
        {POP, NONE, 1, ".N.nL."},
        {POP, NONE, 0, "E..nL."}}},
      {"high 0 is reached at once, low 0",
       2,
       0,
       0,
       "E..nLH",
       {{PUSH, NONE, 1, ".N.n.H"},
        {PUSH, NONE, 2, ".NF..H"},
        {PUSH, FULL, 2, ".NF..H"},
        {POP, NONE, 1, ".N.n.H"},
        {POP, NONE, 0, "E..nLH"}}},
      {"marks at the capacity",
       2,
       2,
       2,
       "E..nL.",
       {{PUSH, NONE, 1, ".N.nL."},
        {PUSH, NONE, 2, ".NF.LH"},
        {POPIF_NO, NOELEMENT, 2, ".NF.LH"},
        {POP, NONE, 1, ".N.nL."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Q q(c.capacity, c.low, c.high);
    EXPECT_EQ(c.capacity, q.Capacity());
    EXPECT_EQ(c.initial, Events(q));
    // Pushed values count up from 100, and oldest follows the value at the head. In the capacity 2
    // case 100 and 101 go in, 102 is refused, 100 comes out, and 102 is then pushed again.
    int next = 100, oldest = 100;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      Raise raised = NONE;
      try {
        switch (s.op) {
          case PUSH:
            q.Push(next++);
            break;
          case POP:
            EXPECT_EQ(oldest, q.Pop());
            // Skipped when Pop throws, so on an empty queue oldest still names the next value to
            // be pushed.
            ++oldest;
            break;
          case POPIF_YES:
            EXPECT_EQ(oldest, q.PopIf([&](const int& v) { return v == oldest; }));
            ++oldest;
            break;
          case POPIF_NO:
            q.PopIf([](const int&) { return false; });
            break;
          case PEEK:
            EXPECT_EQ(oldest, q.Peek());
            break;
        }
      } catch (const set::FullException&) {
        raised = FULL;
        --next;  // not queued: its value comes again
      } catch (const set::EmptyException&) {
        raised = EMPTY;
      } catch (const set::NoElementException&) {
        raised = NOELEMENT;
      }
      // Reached after an exception too, since the handlers above only record which one it was.
      EXPECT_EQ(s.raise, raised);
      EXPECT_EQ(s.length, q.Length());
      EXPECT_EQ(s.events, Events(q));
    }
  }
}

TEST(Queue, FirstInFirstOut) {
  set::Queue<std::string> q(3);
  std::string moved = "two";
  q.Push(std::string("one"));
  // Pushes a copy, so moved still holds its text for the next push, which gives it away.
  q.Push(moved);
  q.Push(std::move(moved));
  EXPECT_THROW(q.Push("four"), set::FullException);
  EXPECT_EQ("one", q.Peek());
  // Returns the same element as the Peek above, which must have left it in the queue.
  EXPECT_EQ("one", q.Pop());
  EXPECT_EQ("two", q.Pop());
  EXPECT_EQ("two", q.Pop());
  EXPECT_THROW(q.Peek(), set::EmptyException);
}

TEST(WaitableQueue, NotEmptyDrivesTheLoop) {
  // A consumer registered on NotEmpty runs once per pass while elements are
  // queued and stops when the queue is drained: no action runs on an empty
  // queue.
  set::WaitableQueue<buffer::HeapBuffer*> q(16);
  std::vector<uint64_t> seen;
  int emptyRuns = 0;
  // Declared after q so that it is destroyed first, as it is registered on an event belonging to
  // q.
  dispatch::Registration consumer;
  kit::RunInLoop([&] {
    consumer.Add(q.NotEmpty(), [&] {
      // Counts a run without elements before Pop, which would throw on an empty queue.
      if (q.Length() == 0) ++emptyRuns;
      buffer::HeapBuffer* b = q.Pop();
      seen.push_back(b->Size());
      delete b;
      // The third buffer is the last one, so the consumer withdraws its registration from inside
      // its own action.
      if (seen.size() == 3) consumer.Remove();
    });
    dispatch::Dispatch(
        waitable::READY,
        [&] {
          // Two elements are queued in one action and the third in another that is dispatched from
          // it, so the consumer meets both a backlog and a later arrival.
          for (uint64_t n : {1, 2}) q.Push(new buffer::HeapBuffer(n));
          dispatch::Dispatch(
              waitable::READY, [&] { q.Push(new buffer::HeapBuffer(3)); }, true);
        },
        true);
  });
  // Each buffer's size is its identity, so this checks order as well as completeness.
  EXPECT_EQ(std::vector<uint64_t>({1, 2, 3}), seen);
  EXPECT_EQ(0, emptyRuns);
  EXPECT_EQ(0u, q.Length());
}

}  // namespace
