// The loop's queue of deferred actions: first in, first out across the growth
// and wrap-around of its ring, and nothing run by queueing or clearing.
#include <gtest/gtest.h>

#include <string>

#include "framework/util/qexecutor.h"

namespace {

TEST(QExecutor, FirstInFirstOutAcrossGrowthAndWrapAround) {
  util::QExecutor q;
  std::string ran;
  int next = 0, expected = 0;
  // Interleaved queueing and taking moves the ring's head, so growth happens
  // with the queued actions wrapped round the end.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 50 + 40 * round; ++i) {
      int n = next++;
      q.Execute([&ran, n] { ran = std::to_string(n); });
    }
    for (int i = 0; i < 30; ++i) {
      q.Take()();
      ASSERT_EQ(std::to_string(expected++), ran);
    }
  }
  EXPECT_EQ(size_t(next - expected), q.Count());
  while (!q.Empty()) {
    q.Take()();
    ASSERT_EQ(std::to_string(expected++), ran);
  }
  EXPECT_EQ(next, expected);
}

TEST(QExecutor, ClearDropsWithoutRunning) {
  util::QExecutor q;
  bool ran = false;
  std::function<void()> f = [&] { ran = true; };
  for (int i = 0; i < 100; ++i) q.Execute(f);
  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_FALSE(ran);
}

}  // namespace
