// The stand-alone keyboard server on a loopback port: viewers connect as
// plain TCP clients and send framed keyboard messages; a recorder stands in
// for the back end, and one case has the X back end on a private Xvfb.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "keyboard/network/server/server.h"
#include "keyboard/x11/server/keyboard.h"
#include "tests/keyboard/recorder.h"
#include "tests/kit/input.h"
#include "tests/kit/loop.h"
#include "tests/support/xtools.h"
#include "tests/support/xvfbsuite.h"

using keyboard::network::server::BroadcastKeyboard;
typedef keyboard::network::server::Server KeyServer;
typedef std::vector<std::string> Lines;

namespace {

// A viewer's connection: framed messages written as they are.
struct Viewer {
  int fd;
  explicit Viewer(uint16_t port) : fd(kit::ConnectLoopback(port)) {}
  ~Viewer() { Close(); }
  bool Send(const kit::Bytes& message) { return SendRaw(kit::Frame(message)); }
  // MSG_NOSIGNAL turns a send to a connection the server has dropped into a false result instead
  // of a SIGPIPE that kills the test. A partly taken message counts as failure too.
  bool SendRaw(const kit::Bytes& b) { return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  void Close() {
    if (fd >= 0) close(fd);
    // Lets the destructor call this again after a case has already closed the viewer.
    fd = -1;
  }
};

TEST(KeyboardServer, EveryConnectionReachesTheOneObserverOnceAndIsCounted) {
  // A failed ASSERT inside the lambda returns only from the lambda, so the capture is still ended
  // below.
  testing::internal::CaptureStdout();
  kit::RunInLoop([&] {
    // Port 0 lets the system choose a free one; viewers ask the server which it was.
    KeyServer server(0);
    kit::KeyRecorder rec;
    server.AttachNotify(rec);
    Viewer a(server.GetPort());
    ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 1; }));
    Viewer b(server.GetPort());
    ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 2; }));
    ASSERT_TRUE(a.Send(kit::KeyDown(0, 38, 0x61)));
    // Nothing orders messages across two connections, so the second viewer sends only when the
    // first key has arrived.
    ASSERT_TRUE(kit::RunUntil([&] { return rec.events.size() == 1; }));
    ASSERT_TRUE(b.Send(kit::KeyDown(0, 39, 0x73)));
    ASSERT_TRUE(kit::RunUntil([&] { return rec.events.size() == 2; }));
    // Leaves time for a wrongly repeated event to show up before the exact comparison.
    kit::RunFor(20);
    EXPECT_EQ((Lines{"down 0 38 61", "down 0 39 73"}), rec.events);
    // The recorder is destroyed before the server, so it is detached while both still exist.
    server.DetachNotify(rec);
  });
  EXPECT_EQ("keyboard::network::server: connected 1\nkeyboard::network::server: connected 2\n",
            testing::internal::GetCapturedStdout());
}

TEST(KeyboardServer, EventsGoOnlyWhileAnObserverIsAttachedAndThenOnce) {
  testing::internal::CaptureStdout();
  kit::RunInLoop([&] {
    KeyServer server(0);
    kit::KeyRecorder rec;
    Viewer a(server.GetPort());
    ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 1; }));
    ASSERT_TRUE(a.Send(kit::KeySync(1)));
    // Gives the server time to read and drop the message. Attaching at once could let the first
    // sync still reach the recorder and make the expected list wrong.
    kit::RunFor(30);
    server.AttachNotify(rec);
    ASSERT_TRUE(a.Send(kit::KeySync(2)));
    ASSERT_TRUE(kit::RunUntil([&] { return rec.events.size() == 1; }));
    server.DetachNotify(rec);
    ASSERT_TRUE(a.Send(kit::KeySync(3)));
    // The same pause for the third sync, sent while nobody is attached.
    kit::RunFor(30);
    server.AttachNotify(rec);
    ASSERT_TRUE(a.Send(kit::KeySync(4)));
    ASSERT_TRUE(kit::RunUntil([&] { return rec.events.size() == 2; }));
    kit::RunFor(20);
    EXPECT_EQ((Lines{"sync 2", "sync 4"}), rec.events);
    server.DetachNotify(rec);
  });
  // The text does not matter here, but the capture has to be ended before another test can start
  // one.
  testing::internal::GetCapturedStdout();
}

TEST(KeyboardServer, AConnectionThatEndsIsDroppedAndTheOthersGoOn) {
  struct Case {
    const char* name;
    std::function<void(Viewer&)> end;
  };
  kit::Bytes tooLarge;
  // The length prefix claims one byte more than the limit and only a single byte follows, so the
  // server has to act on the declared length without waiting for the rest.
  kit::PutLe32(tooLarge, uint32_t(keyboard::protocol::MAX_MESSAGE_SIZE + 1));
  tooLarge.push_back(2);
  const Case cases[] = {
      {"closed", [](Viewer& v) { v.Close(); }},
      {"end marker", [](Viewer& v) { v.Send({}); }},
      {"malformed",
       [](Viewer& v) {
         // A key command with two body bytes, framed correctly, so only the decoder can object.
         v.Send({0, 1, 2});
       }},
      {"declares more than a keyboard message", [&](Viewer& v) { v.SendRaw(tooLarge); }},
      {"reset",
       [](Viewer& v) {
         linger l{1, 0};
         setsockopt(v.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         v.Close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    kit::RunInLoop([&] {
      KeyServer server(0);
      kit::KeyRecorder rec;
      server.AttachNotify(rec);
      Viewer a(server.GetPort()), b(server.GetPort());
      ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 2; }));
      c.end(a);
      ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 1; }));
      ASSERT_TRUE(b.Send(kit::KeyReset()));
      ASSERT_TRUE(kit::RunUntil([&] { return rec.events.size() == 1; }));
      // A newcomer after the loss brings the count from 1 back to 2, which is why "connected 2" is
      // expected twice in the output.
      Viewer d(server.GetPort());
      ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 2; }));
      ASSERT_TRUE(d.Send(kit::KeySync(9)));
      ASSERT_TRUE(kit::RunUntil([&] { return rec.events.size() == 2; }));
      EXPECT_EQ((Lines{"reset", "sync 9"}), rec.events);
      server.DetachNotify(rec);
    });
    EXPECT_EQ(
        "keyboard::network::server: connected 1\nkeyboard::network::server: connected 2\n"
        "keyboard::network::server: connected 2\n",
        testing::internal::GetCapturedStdout());
  }
}

void DetachAnother() {
  BroadcastKeyboard broadcast;
  kit::KeyRecorder attached, other;
  broadcast.AttachNotify(attached);
  broadcast.DetachNotify(other);
}

TEST(KeyboardServer, DetachingAnotherObserverIsABrokenInvariant) {
  // The statement runs in a child process, so its abort does not take the test run along; the
  // pattern is looked for in what the child writes to stderr.
  EXPECT_DEATH(DetachAnother(), "&notify == m_pNotify");
}

class KeyboardServerX11Test : public kit::XvfbSuite<320, 240> {};

TEST_F(KeyboardServerX11Test, EachKeyOfEitherConnectionReachesTheXServerOnce) {
  kit::Xev xev;
  // The X client must be up before any key is sent, or it would miss the first ones.
  ASSERT_TRUE(xev.Ready()) << xev.Output();
  testing::internal::CaptureStdout();
  kit::RunInLoop([&] {
    common::x11::XDisplay display;
    KeyServer server(0);
    // Given the server as its source of events, so no observer is attached by hand. Declared last
    // of the three, it is destroyed before the server and the display it uses.
    keyboard::x11::server::Keyboard backEnd(server, display, false);
    Viewer a(server.GetPort()), b(server.GetPort());
    ASSERT_TRUE(kit::RunUntil([&] { return server.Connections() == 2; }));
    ASSERT_TRUE(a.Send(kit::KeyDown(0, 38, 0x61)));
    ASSERT_TRUE(a.Send(kit::KeyUp(0, 38, 0x61)));
    ASSERT_TRUE(b.Send(kit::KeyDown(0, 40, 0x64)));
    ASSERT_TRUE(b.Send(kit::KeyUp(0, 40, 0x64)));
    ASSERT_TRUE(kit::RunUntil([&] {
      // Takes in what the client has printed so far, so each check of the condition counts fresh
      // output.
      xev.Collect(0);
      return xev.Events("KeyRelease").size() >= 2;
    }));
    // Extra time for duplicates: a key sent twice would give a list such as 38, 38, 40 and fail
    // the exact comparison.
    kit::RunFor(100);
  });
  testing::internal::GetCapturedStdout();
  xev.Collect(200);
  std::vector<int> pressed;
  for (const auto& e : xev.Events("KeyPress")) pressed.push_back(e.keycode);
  std::sort(pressed.begin(), pressed.end());  // the two connections race
  EXPECT_EQ((std::vector<int>{38, 40}), pressed);
  EXPECT_EQ(2u, xev.Events("KeyRelease").size());
}

}  // namespace
