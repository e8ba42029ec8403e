// The stand-alone pointer server on a loopback port: viewers connect as plain
// TCP clients and write pointer messages; a recorder stands in for the back
// end, and one case has the X back end on a private Xvfb.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "pointer/network/server/server.h"
#include "pointer/x11/server/pointer.h"
#include "tests/kit/input.h"
#include "tests/kit/loop.h"
#include "tests/pointer/recorder.h"
#include "tests/support/xtools.h"
#include "tests/support/xvfbsuite.h"

// Runs the server in the test's own loop and talks to it through two loopback sockets, a and b.
// Bytes written to either socket are decoded per connection and reach the same observer, a
// recorder or the X back end. The tests wait until both connections are counted before they write,
// and wait for the events of one socket before using the other where the expected order depends on
// it.
typedef pointer::network::server::Server PointerServer;
typedef std::vector<std::string> Lines;

namespace {

kit::Bytes Cat(const kit::Bytes& a, const kit::Bytes& b) {
  kit::Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that would kill
// the test program. A partial send counts as failure too.
bool Write(int fd, const kit::Bytes& b) { return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }

TEST(PointerServer, TwoMessagesInOneSegmentGiveTwoCallsFromEitherConnection) {
  kit::RunInLoop([&] {
    // Port 0 lets the system pick a free port, which GetPort then gives to the clients.
    PointerServer server(0);
    kit::PointerRecorder rec;
    server.AttachNotify(rec);
    int a = kit::ConnectLoopback(server.GetPort()), b = kit::ConnectLoopback(server.GetPort());
    ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 2; }));
    ASSERT_TRUE(Write(a, Cat(kit::PointerMotion(1, 2), kit::PointerButton(true, 1))));
    ASSERT_TRUE(kit::RunUntil([&] { return rec.events.size() == 2; }));
    // A message split over two segments, behind a whole one.
    const kit::Bytes release = kit::PointerButton(false, 1);
    ASSERT_TRUE(Write(b, Cat(kit::PointerMotion(3, 4), kit::Bytes(release.begin(), release.begin() + 4))));
    // Time for the first 14 bytes to be read alone: the motion is complete, and four bytes of the
    // release wait for the other six.
    kit::RunFor(20);
    ASSERT_TRUE(Write(b, kit::Bytes(release.begin() + 4, release.end())));
    ASSERT_TRUE(kit::RunUntil([&] { return rec.events.size() == 4; }));
    kit::RunFor(20);
    EXPECT_EQ((Lines{"motion 1 2 0", "press 1", "motion 3 4 0", "release 1"}), rec.events);
    // rec is declared after server and so is destroyed first; it must be detached before that.
    server.DetachNotify(rec);
    close(a);
    close(b);
  });
}

TEST(PointerServer, AConnectionThatClosesIsDroppedAndTheOthersGoOn) {
  kit::RunInLoop([&] {
    PointerServer server(0);
    kit::PointerRecorder rec;
    int a = kit::ConnectLoopback(server.GetPort()), b = kit::ConnectLoopback(server.GetPort());
    ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 2; }));
    // Attached after both clients have connected, so the key event below also shows that existing
    // connections reach a later observer.
    server.AttachNotify(rec);
    close(a);
    ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 1; }));
    ASSERT_TRUE(Write(b, kit::PointerKey(true, 1, 38)));
    ASSERT_TRUE(kit::RunUntil([&] { return rec.events.size() == 1; }));
    EXPECT_EQ(Lines{"keypress 1 38"}, rec.events);
    server.DetachNotify(rec);
    close(b);
    ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 0; }));
  });
}

class PointerServerX11Test : public kit::XvfbSuite<320, 240> {};

TEST_F(PointerServerX11Test, ButtonsOfEitherConnectionReachTheXServer) {
  kit::Xev xev;
  // xev has to be ready before the first message, or it could miss the button events counted
  // below.
  ASSERT_TRUE(xev.Ready()) << xev.Output();
  kit::RunInLoop([&] {
    common::x11::XDisplay display;
    PointerServer server(0);
    pointer::x11::server::Pointer backEnd(server, display);
    int a = kit::ConnectLoopback(server.GetPort()), b = kit::ConnectLoopback(server.GetPort());
    ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 2; }));
    ASSERT_TRUE(Write(a, Cat(kit::PointerMotion(20, 20), kit::PointerButton(true, 1))));
    ASSERT_TRUE(Write(a, kit::PointerButton(false, 1)));
    // The release is the last message from a, so once it is seen the press has gone through too,
    // and b cannot get ahead of it.
    ASSERT_TRUE(kit::RunUntil([&] {
      xev.Collect(0);
      return xev.Events("ButtonRelease").size() == 1;
    }));
    ASSERT_TRUE(Write(b, Cat(kit::PointerButton(true, 4), kit::PointerButton(false, 4))));
    ASSERT_TRUE(kit::RunUntil([&] {
      xev.Collect(0);
      return xev.Events("ButtonRelease").size() == 2;
    }));
    close(a);
    close(b);
    ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 0; }));
  });
  xev.Collect(100);
  std::vector<int> pressed;
  for (const auto& e : xev.Events("ButtonPress")) pressed.push_back(e.button);
  // The value 4 sent by b arrives as X button 3, while 1 stays button 1.
  EXPECT_EQ((std::vector<int>{1, 3}), pressed);
}

}  // namespace
