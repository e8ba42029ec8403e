// Asynchronous operations: the status machine as one table, what reading the
// result gives in each status, and completions on a real loop (which run their
// callback, which delete their operation, and that none stays registered).
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "async/completion.h"
#include "async/op.h"
#include "tests/kit/loop.h"
#include "tests/support/fds.h"

namespace {

using async::IOp;

// Counts the signals instead of setting an event, so each row sees only its
// own call's.
class CountingOp : public async::Op<int> {
 public:
  waitable::WaitObject AsWaitObject() override { return m_event.AsWaitObject(); }
  int signals = 0;

 protected:
  void Signal() override { ++signals; }

 private:
  // Only gives AsWaitObject something to return; it is never set.
  waitable::FastEvent m_event;
};

// Indexes calls[] in the status table test, so both must keep the same order.
enum Call { START, CANCEL, ABANDON, COMPLETE };
// Indexes the names in Name, one string per value: NO_RESULT is 6 and gives "OpNoResult".
enum Raised { NONE, NOT_STARTED, STARTED_EX, COMPLETE_EX, CANCELLED_EX, ABANDONED_EX, NO_RESULT };

const char* Name(Raised r) {
  static const char* names[] = {"nothing",     "OpNotStarted", "OpStarted", "OpComplete",
                                "OpCancelled", "OpAbandoned",  "OpNoResult"};
  return names[r];
}

// Turns the exception into a value that a table row can hold. An exception of a type not listed
// here passes through to the test.
Raised Catch(const std::function<void()>& f) {
  try {
    f();
  } catch (const async::OpNotStartedException&) {
    return NOT_STARTED;
  } catch (const async::OpStartedException&) {
    return STARTED_EX;
  } catch (const async::OpCompleteException&) {
    return COMPLETE_EX;
  } catch (const async::OpCancelledException&) {
    return CANCELLED_EX;
  } catch (const async::OpAbandonedException&) {
    return ABANDONED_EX;
  } catch (const async::OpNoResultException&) {
    return NO_RESULT;
  }
  return NONE;
}

// Reaches the status from a new operation through its public calls. NEW needs no case, since the
// operation starts there.
void Bring(CountingOp& op, int status) {
  switch (status) {
    case IOp::STARTED:
      op.Start();
      break;
    case IOp::COMPLETE:
      op.Start();
      op.Complete(7);
      break;
    case IOp::CANCELLED:
      op.Cancel();
      break;
    case IOp::ABANDONED:
      op.Abandon();
      break;
  }
  // Completing already counted one signal. Without this reset, a row that expects 1 after starting
  // from COMPLETE would read 2.
  op.signals = 0;
}

TEST(AsyncOp, StatusMachineFollowsItsTable) {
  // Five statuses by four calls give the twenty rows. A late Complete on a cancelled or abandoned
  // operation raises nothing and leaves the status alone, while a second Cancel or Abandon raises.
  struct Row {
    int from;
    Call call;
    int to;
    Raised raised;
  } rows[] = {
      {IOp::NEW, START, IOp::STARTED, NONE},
      {IOp::STARTED, START, IOp::STARTED, STARTED_EX},
      {IOp::COMPLETE, START, IOp::COMPLETE, COMPLETE_EX},
      {IOp::CANCELLED, START, IOp::CANCELLED, CANCELLED_EX},
      {IOp::ABANDONED, START, IOp::ABANDONED, ABANDONED_EX},

      {IOp::NEW, CANCEL, IOp::CANCELLED, NONE},
      {IOp::STARTED, CANCEL, IOp::CANCELLED, NONE},
      {IOp::COMPLETE, CANCEL, IOp::COMPLETE, NONE},
      {IOp::CANCELLED, CANCEL, IOp::CANCELLED, CANCELLED_EX},
      {IOp::ABANDONED, CANCEL, IOp::ABANDONED, ABANDONED_EX},

      {IOp::NEW, ABANDON, IOp::ABANDONED, NONE},
      {IOp::STARTED, ABANDON, IOp::ABANDONED, NONE},
      {IOp::COMPLETE, ABANDON, IOp::ABANDONED, NONE},
      {IOp::CANCELLED, ABANDON, IOp::CANCELLED, CANCELLED_EX},
      {IOp::ABANDONED, ABANDON, IOp::ABANDONED, ABANDONED_EX},

      {IOp::NEW, COMPLETE, IOp::NEW, NOT_STARTED},
      {IOp::STARTED, COMPLETE, IOp::COMPLETE, NONE},
      {IOp::COMPLETE, COMPLETE, IOp::COMPLETE, COMPLETE_EX},
      {IOp::CANCELLED, COMPLETE, IOp::CANCELLED, NONE},
      {IOp::ABANDONED, COMPLETE, IOp::ABANDONED, NONE},
  };
  const char* calls[] = {"Start", "Cancel", "Abandon", "Complete"};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(calls[row.call]) + " in status " + std::to_string(row.from));
    CountingOp op;
    Bring(op, row.from);
    Raised raised = Catch([&] {
      switch (row.call) {
        case START:
          op.Start();
          break;
        case CANCEL:
          op.Cancel();
          break;
        case ABANDON:
          op.Abandon();
          break;
        case COMPLETE:
          op.Complete(9);
          break;
      }
    });
    // Compared by name so that a failure prints the exception and not an enum number.
    EXPECT_STREQ(Name(row.raised), Name(raised));
    // Checked after a raised exception as well: in each row that raises, the status must stay what
    // it was.
    EXPECT_EQ(row.to, op.GetStatus());
    // Every call that returns normally signals, except Start (nothing ended).
    EXPECT_EQ(raised == NONE && row.call != START ? 1 : 0, op.signals);
  }
}

TEST(AsyncOp, ReadingTheResultRethrowsWhyThereIsNone) {
  struct Row {
    const char* name;
    // Prepares the operation through its own calls. In the cancelled row the late 42 is dropped,
    // and in the abandoned row a result that was already there can no longer be read.
    std::function<void(CountingOp&)> prepare;
    Raised raised;
  } rows[] = {
      {"new", [](CountingOp&) {}, NOT_STARTED},
      {"started", [](CountingOp& op) { op.Start(); }, NO_RESULT},
      {"complete",
       [](CountingOp& op) {
         op.Start();
         op.Complete(42);
       },
       NONE},
      {"cancelled, answered later",
       [](CountingOp& op) {
         op.Start();
         op.Cancel();
         op.Complete(42);
       },
       CANCELLED_EX},
      {"abandoned after completing",
       [](CountingOp& op) {
         op.Start();
         op.Complete(42);
         op.Abandon();
       },
       ABANDONED_EX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CountingOp op;
    row.prepare(op);
    int value = 0;
    EXPECT_STREQ(Name(row.raised), Name(Catch([&] { value = op.GetResult(); })));
    // When GetResult raises, value keeps its 0, so it is compared only in the row that should
    // return.
    if (row.raised == NONE) {
      EXPECT_EQ(42, value);
    }
  }
}

// An event operation that says when it goes.
class TrackedOp : public async::EventOp<std::string> {
 public:
  explicit TrackedOp(bool* gone) : m_gone(gone) {}
  ~TrackedOp() override { *m_gone = true; }

 private:
  // Not owned. The flag must outlive the operation, which is deleted by its completion and not by
  // the test.
  bool* m_gone;
};

TEST(AsyncCompletion, CallbackRunsForCompleteAndCancelledButNotAbandoned) {
  struct Row {
    const char* name;
    std::function<void(TrackedOp&)> end;
    bool runs;
  } rows[] = {
      {"complete", [](TrackedOp& op) { op.Complete("data"); }, true},
      {"cancelled", [](TrackedOp& op) { op.Cancel(); }, true},
      {"abandoned", [](TrackedOp& op) { op.Abandon(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kit::RunInLoop([&] {
      bool gone = false;
      int runs = 0;
      auto op = std::make_unique<TrackedOp>(&gone);
      op->Start();
      // Taken before the move, after which op is empty. The reference stays usable until gone
      // turns true.
      TrackedOp& ref = *op;
      async::OnCompletion<TrackedOp>(std::move(op), [&](TrackedOp& done) {
        ++runs;
        EXPECT_EQ(&ref, &done);
        if (done.GetStatus() == IOp::COMPLETE) {
          EXPECT_EQ("data", done.GetResult());
        }
      });
      kit::Settle(3);
      EXPECT_EQ(0, runs) << "ran before the operation ended";
      EXPECT_FALSE(gone);
      row.end(ref);
      // Waits for the deletion and not for the callback, because an abandoned operation never runs
      // its callback. The deletion is the one sign that all three rows share.
      ASSERT_TRUE(kit::RunUntil([&] { return gone; }, 2000));
      EXPECT_EQ(row.runs ? 1 : 0, runs);
      // RunInLoop fails the test if the completion stayed registered.
    });
  }
}

TEST(AsyncCompletion, CallbackThatRaisesStillFreesTheCompletion) {
  bool gone = false;
  bool caught = false;
  kit::RunInLoop([&] {
    auto op = std::make_unique<TrackedOp>(&gone);
    op->Start();
    op->Complete("x");
    // An empty std::function throws bad_function_call when it is called, which makes it a callback
    // that raises. Nothing here deletes the completion: it has to free itself and the operation
    // even so.
    new async::OpCallbackCompletion(std::move(op), std::function<void()>());
    try {
      // The operation has already completed, so the callback runs during these loop turns and its
      // exception comes out of Settle.
      kit::Settle(3);
    } catch (const std::bad_function_call&) {
      caught = true;
    }
  });
  EXPECT_TRUE(caught);
  EXPECT_TRUE(gone);
}

TEST(AsyncCompletion, EventOperationHoldsOnePipeForItsLifetime) {
  const int before = kit::CountFds();
  bool gone = false;
  kit::RunInLoop([&] {
    auto op = std::make_unique<TrackedOp>(&gone);
    // A pipe takes two descriptors, one for each end. If 10 were open before, 12 are open here and
    // 10 again at the end.
    EXPECT_EQ(before + 2, kit::CountFds());
    op->Start();
    TrackedOp& ref = *op;
    new async::OpCompletion(std::move(op));
    // Abandoning ends the operation without a callback, so freeing it is all that remains, and
    // that must close both ends of the pipe.
    ref.Abandon();
    ASSERT_TRUE(kit::RunUntil([&] { return gone; }, 2000));
  });
  EXPECT_EQ(before, kit::CountFds());
}

}  // namespace
