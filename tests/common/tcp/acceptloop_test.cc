// The stand-alone servers' accept loop: connections handed out non-blocking,
// and a failed accept (no descriptor left) pauses accepting instead of
// finding the listening socket ready again in every pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/tcp/acceptloop.h"
#include "tests/kit/channels.h"
#include "tests/kit/loop.h"
#include "tests/support/fds.h"
#include "tests/support/logcapture.h"

namespace {

TEST(AcceptLoop, ConnectionsComeNonBlockingAndAFailedAcceptPausesAccepting) {
  kit::LogCapture log(2);
  kit::TestClock clock;
  kit::RunInLoop([&] {
    std::vector<std::unique_ptr<network::Connection>> taken;
    common::tcp::AcceptLoop loop(
        0, 10, [&](network::Connection&& c) { taken.emplace_back(new network::Connection(std::move(c))); },
        "test.AcceptLoop");
    const int first = kit::ConnectLoopback(loop.GetPort());
    ASSERT_TRUE(kit::RunUntil([&] { return taken.size() == 1; }));
    const int fd = taken[0]->GetBinding().GetSocket().GetDescriptor();
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    // No descriptor left for the next accept.
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    const int second = kit::ConnectLoopback(loop.GetPort());
    ASSERT_GE(second, 0);
    rlimit tight = saved;
    const int lowestFree = dup(0);
    close(lowestFree);
    tight.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    ASSERT_TRUE(kit::RunUntil([&] { return loop.IsPaused(); }));
    kit::Settle(10);  // the pending connection does not make every pass run the accept
    EXPECT_TRUE(loop.IsPaused());
    EXPECT_EQ(1u, taken.size());
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    clock.Advance(common::tcp::AcceptLoop::PAUSE_NS);
    ASSERT_TRUE(kit::RunUntil([&] { return taken.size() == 2; }));
    EXPECT_FALSE(loop.IsPaused());
    taken.clear();
    close(first);
    close(second);
  });
  EXPECT_NE(std::string::npos, log.TakeMessages().find("accept failed"));
}

}  // namespace
