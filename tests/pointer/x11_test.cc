// The pointer's X back end on a private Xvfb, with real X clients as the
// oracle: xdotool reads the pointer's position, xev the buttons and the
// synthetic key events on its focused window. Messages go through the
// decoder as a viewer sends them.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "pointer/protocol/encode/pointer.h"
#include "pointer/x11/server/pointer.h"
#include "tests/kit/input.h"
#include "tests/kit/loop.h"
#include "tests/pointer/recorder.h"
#include "tests/support/wires.h"
#include "tests/support/xtools.h"
#include "tests/support/xvfbsuite.h"

namespace px = pointer::x11::server;
using pointer::protocol::encode::Pointer;

namespace {

// Decoder and back end as a session wires them, over a socket pair.
struct Rig {
  // Declaration order matters: the decoder reads from the wire and the back end takes the decoder
  // and the display, so each must be built after what it refers to. Destruction runs the other way
  // round.
  common::x11::XDisplay display;
  kit::ByteWire wire;
  Pointer decoder{*wire.bytes};
  px::Pointer backEnd{decoder, display};
  kit::PointerRecorder seen;

  Rig() {
    decoder.AttachNotify(seen);
    decoder.EnableEvents();
  }
  // Runs before any member is destroyed, so the decoder lets go of the recorder while both still
  // exist.
  ~Rig() { decoder.DetachNotify(seen); }
  // Sends the messages and returns once the recorder has seen as many new events. The target is
  // fixed before sending: with 1 event seen and 2 messages it is 3. A message that records no
  // event would make the wait fail, and a failed ASSERT here leaves Send, not the test that called
  // it.
  void Send(const std::vector<kit::Bytes>& messages) {
    const size_t want = seen.events.size() + messages.size();
    for (const kit::Bytes& m : messages) ASSERT_TRUE(wire.Raw(m));
    ASSERT_TRUE(kit::RunUntil([&] { return seen.events.size() >= want; }));
    // Waits until the server has handled the requests queued on this connection, as the tools that
    // check the result use connections of their own.
    XSync(display.GetDisplay(), False);
  }
};

// Gives {-1, -1} when the tool's output has no position, which equals none of the positions
// expected here.
std::pair<int, int> MouseLocation() {
  std::smatch m;
  const std::string out = kit::RunTool("xdotool", {"getmouselocation"});
  if (!std::regex_search(out, m, std::regex("x:(-?\\d+) y:(-?\\d+)"))) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// The screen size sets the limits the motion cases rely on: columns 0 to 319 and rows 0 to 239.
class PointerX11Test : public kit::XvfbSuite<320, 240> {};

TEST_F(PointerX11Test, MotionMovesThePointerWhereXdotoolSeesIt) {
  // The last case lies off the screen and is clamped on each axis by itself: 5000 becomes column
  // 319 and -30 becomes row 0.
  const struct {
    int x, y;
    std::pair<int, int> seen;
  } cases[] = {{100, 200, {100, 200}}, {0, 0, {0, 0}}, {319, 239, {319, 239}}, {5000, -30, {319, 0}}};
  kit::RunInLoop([&] {
    Rig rig;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
      rig.Send({kit::PointerMotion(c.x, c.y, 0x1F)});
      EXPECT_EQ(c.seen, MouseLocation());
    }
  });
}

TEST_F(PointerX11Test, OneButtonBitGivesOneXButtonAndOthersNothing) {
  kit::Xev xev;
  ASSERT_TRUE(xev.Ready()) << xev.Output();
  kit::RunInLoop([&] {
    Rig rig;
    // Puts the pointer at a known place first, so that the 300, 300 carried by the presses below
    // would show if a press moved it.
    rig.Send({kit::PointerMotion(10, 10)});
    // The first five values are single bits and give buttons 1 to 5. No bit, two bits, a bit above
    // 16 and all bits must give no event.
    for (uint8_t b : {1, 2, 4, 8, 16, 0, 3, 32, 255})
      rig.Send({kit::PointerButton(true, b, 300, 300), kit::PointerButton(false, b)});
  });
  ASSERT_TRUE(xev.WaitCount("ButtonRelease", 5));
  // Keeps reading after the fifth release, since a surplus event from the last four values could
  // arrive later and go unnoticed.
  xev.Collect(200);
  std::vector<int> pressed, released;
  for (const auto& e : xev.Events("ButtonPress")) pressed.push_back(e.button);
  for (const auto& e : xev.Events("ButtonRelease")) released.push_back(e.button);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), pressed) << xev.Output();
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), released);
  EXPECT_EQ((std::pair<int, int>{10, 10}), MouseLocation()) << "a press does not move the pointer";
}

TEST_F(PointerX11Test, KeyMessagesArriveAsSyntheticEventsToTheFocusWindow) {
  kit::Xev xev;
  ASSERT_TRUE(xev.Ready()) << xev.Output();
  // Kept outside the loop because the display goes away with the rig, while the events are
  // compared after that.
  unsigned long stamp = 0;
  kit::RunInLoop([&] {
    Rig rig;
    // Give the display a server time: a property change it is told about.
    Display* dpy = rig.display.GetDisplay();
    XSelectInput(dpy, DefaultRootWindow(dpy), PropertyChangeMask);
    // The selection must have reached the server before the tool changes the property, or no event
    // would bring the time.
    XSync(dpy, False);
    kit::RunTool("xprop", {"-root", "-f", "ZEL_POINTER_TEST", "32c", "-set", "ZEL_POINTER_TEST", "1"});
    ASSERT_TRUE(kit::RunUntil([&] { return rig.display.GetLastServerTime() != 0; }));
    stamp = rig.display.GetLastServerTime();
    // The third message is a press, so if it were sent on, the count of presses below would be 2.
    rig.Send({kit::PointerKey(true, 0x1, 38), kit::PointerKey(false, 0x4, 24), kit::PointerKey(true, 0, 300)});
    XSelectInput(dpy, DefaultRootWindow(dpy), NoEventMask);
  });
  ASSERT_TRUE(xev.WaitCount("KeyRelease", 1));
  xev.Collect(200);
  const auto presses = xev.Events("KeyPress");
  const auto releases = xev.Events("KeyRelease");
  ASSERT_EQ(1u, presses.size()) << "a key code above 255 is not sent\n" << xev.Output();
  ASSERT_EQ(1u, releases.size());
  for (const kit::XevEvent& e : {presses[0], releases[0]}) {
    EXPECT_TRUE(e.synthetic);
    EXPECT_EQ(xev.Window(), e.window);
    // Both events carry the last server time plus one: the first event does not advance the time
    // for the second.
    EXPECT_EQ(stamp + 1, e.time);
  }
  EXPECT_EQ(38, presses[0].keycode);
  EXPECT_EQ(0x1u, presses[0].state);
  EXPECT_EQ(24, releases[0].keycode);
  EXPECT_EQ(0x4u, releases[0].state);
}

// Global because an Xlib error handler is a plain function without a context argument.
int g_errors = 0;
int CountError(Display*, XErrorEvent*) {
  ++g_errors;
  return 0;
}

TEST_F(PointerX11Test, AFocusWindowThatVanishesIsNoErrorOfTheProcess) {
  // Another client moves the focus to windows it destroys at once, over and
  // over, while key messages arrive: some of their events are sent to a
  // window that has gone by then.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    // A connection of its own makes this thread a separate client to the server.
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_TRUE(dpy);
    while (!stop) {
      Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(dpy, w);
      // With this revert mode the focus falls back to the pointer root once the window is
      // destroyed, so the focus keeps switching between a short-lived window and the root.
      XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
      XDestroyWindow(dpy, w);
      // Sends the requests without waiting for an answer, which keeps the windows short-lived.
      XFlush(dpy);
    }
    // Lets errors of this connection arrive while the counting handler is still installed.
    XSync(dpy, False);
    XCloseDisplay(dpy);
  });
  g_errors = 0;
  // Xlib's default handler ends the process on a protocol error; this one counts instead. It is
  // process-wide and so serves both connections.
  XErrorHandler previous = XSetErrorHandler(CountError);
  kit::RunInLoop([&] {
    Rig rig;
    for (int i = 0; i < 300; ++i) rig.Send({kit::PointerKey(true, 0, 38), kit::PointerKey(false, 0, 38)});
  });
  stop = true;
  // The thread must be finished before the old handler returns, as its last XSync can still
  // deliver errors.
  other.join();
  XSetErrorHandler(previous);
  EXPECT_EQ(0, g_errors);
}

TEST(PointerButtons, OnlySingleBitsUpToSixteenNameAButton) {
  // Tries each value a byte can hold; no X server is needed for this mapping.
  for (unsigned b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // The result is the bit's position plus one: 4 is the third bit and gives 3. Values such as 0,
    // 3 and 32 give 0, meaning no button.
    const unsigned expected = b == 1 ? 1 : b == 2 ? 2 : b == 4 ? 3 : b == 8 ? 4 : b == 16 ? 5 : 0;
    EXPECT_EQ(expected, px::XButton(uint8_t(b)));
  }
}

}  // namespace
