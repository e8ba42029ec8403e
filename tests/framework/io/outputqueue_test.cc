// The output queue: whole messages in order through a stream that takes a
// few bytes at a time or none, no write for each message while the stream
// is stalled, a bound that refuses a message whole, and a failing stream
// that closes the queue once.
#include <algorithm>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "framework/io/outputqueue.h"
#include "tests/kit/loop.h"
#include "tests/kit/scripted.h"

namespace {

// Takes what its budget allows and would block once it is spent, as a full
// socket does; ready while there is budget.
class SlowOutput : public stream::IWaitableOutputStream {
 public:
  std::string taken;
  void Allow(uint64_t n) {
    m_budget += n;
    m_ready.Set();
  }
  uint64_t Write(const buffer::Buffer& b) override {
    if (m_budget == 0) throw stream::WouldBlockException();
    uint64_t n = std::min(m_budget, b.Size());
    taken.append(reinterpret_cast<const char*>(b.Data()), size_t(n));
    m_budget -= n;
    if (m_budget == 0) m_ready.Unset();
    return n;
  }
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

 private:
  uint64_t m_budget = 0;
  waitable::FastEvent m_ready;
};

bool SendText(io::OutputQueue& q, const std::string& s) { return q.Send(buffer::Buffer(s.data(), s.size())); }

TEST(OutputQueue, MessagesGoOutWholeAndInOrderThroughASlowStream) {
  kit::RunInLoop([] {
    SlowOutput out;
    out.Allow(3);
    io::OutputQueue q(out, 1024);
    ASSERT_TRUE(SendText(q, "first message;"));
    EXPECT_EQ("fir", out.taken) << "offered at once";
    ASSERT_TRUE(SendText(q, "second;"));
    kit::Settle(3);
    EXPECT_EQ("fir", out.taken);
    for (uint64_t step : {2, 2, 2, 2, 2, 1}) {
      out.Allow(step);
      kit::Settle(2);
    }
    EXPECT_EQ("first message;", out.taken);
    out.Allow(100);
    ASSERT_TRUE(kit::RunUntil([&] { return q.Queued() == 0; }));
    EXPECT_EQ("first message;second;", out.taken);
    // RunInLoop fails the test if the drained queue still waits for the stream.
  });
}

TEST(OutputQueue, MessagesBehindAStalledStreamWaitWithoutWritingAgain) {
  kit::RunInLoop([] {
    kit::ScriptOutput out;
    out.mode = kit::ScriptOutput::WOULD_BLOCK;
    io::OutputQueue q(out, 1024);
    ASSERT_TRUE(SendText(q, "one;"));
    EXPECT_EQ(1, out.writes) << "offered at once";
    std::string expected = "one;";
    for (int i = 0; i < 10; ++i) {
      const std::string message = "message " + std::to_string(i) + ";";
      ASSERT_TRUE(SendText(q, message));
      expected += message;
    }
    EXPECT_EQ(1, out.writes) << "behind waiting bytes the stalled stream is not tried again";
    out.mode = kit::ScriptOutput::TAKE;
    out.ready.Set();
    ASSERT_TRUE(kit::RunUntil([&] { return q.Queued() == 0; }));
    EXPECT_EQ(expected, out.taken);
    EXPECT_EQ(2, out.writes) << "one write once writable takes all that waited";
  });
}

TEST(OutputQueue, AMessagePastTheBoundIsRefusedWhole) {
  kit::RunInLoop([] {
    kit::ScriptOutput out;
    out.mode = kit::ScriptOutput::WOULD_BLOCK;
    io::OutputQueue q(out, 10);
    EXPECT_THROW(q.Send(3, [](uint8_t*) { throw std::runtime_error("refused value"); }), std::runtime_error);
    EXPECT_EQ(0u, q.Queued());
    EXPECT_TRUE(SendText(q, "123456"));
    EXPECT_FALSE(SendText(q, "abcde"));
    EXPECT_TRUE(SendText(q, "abcd"));
    EXPECT_EQ(10u, q.Queued());
    out.mode = kit::ScriptOutput::TAKE;
    out.ready.Set();
    ASSERT_TRUE(kit::RunUntil([&] { return q.Queued() == 0; }));
    EXPECT_EQ("123456abcd", out.taken);
    EXPECT_TRUE(SendText(q, "abcde"));
  });
}

TEST(OutputQueue, AFailingStreamClosesTheQueueOnce) {
  struct Row {
    kit::ScriptOutput::Mode mode;
    bool atOnce;
  } rows[] = {
      {kit::ScriptOutput::END, true},
      {kit::ScriptOutput::NETWORK_ERROR, true},
      {kit::ScriptOutput::END, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + (row.atOnce ? " at once" : " later"));
    kit::RunInLoop([&] {
      kit::ScriptOutput out;
      io::OutputQueue q(out, 1024);
      int failures = 0;
      q.SetOnFailed([&] { ++failures; });
      out.mode = row.atOnce ? row.mode : kit::ScriptOutput::WOULD_BLOCK;
      EXPECT_TRUE(SendText(q, "message"));
      if (!row.atOnce) {
        EXPECT_EQ(0, failures);
        out.mode = row.mode;
        out.ready.Set();
        ASSERT_TRUE(kit::RunUntil([&] { return failures > 0; }));
      }
      EXPECT_EQ(1, failures);
      EXPECT_TRUE(q.IsClosed());
      EXPECT_EQ(0u, q.Queued());
      EXPECT_FALSE(SendText(q, "more"));
      EXPECT_EQ(1, failures);
    });
  }
}

}  // namespace
