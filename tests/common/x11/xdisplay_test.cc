// The X connection as an event source, against a private Xvfb: delivery per
// pass under the yield limit, events already in Xlib's queue, handler order
// and timestamps.
// gtest first: Xlib's macros (None, Bool, ...) clash with its templates.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "tests/kit/loop.h"
#include "tests/support/xvfbsuite.h"

using common::x11::XDisplay;
using common::x11::XDisplayBase;

namespace {

class XDisplayTest : public kit::XvfbSuite<64, 64> {};

// Counts loop passes: asked once before every wait.
struct PassCounter : dispatch::DispatcherBase::IPrepareHook {
  int passes = 0;
  void OnPrepareWait() override { ++passes; }
};

struct Recorder : XDisplayBase::IEventHandler {
  PassCounter* counter = nullptr;
  bool result = true;
  std::vector<int> types;
  std::vector<int> passes;
  std::function<void()> after;
  bool OnEvent(XEvent& e) override {
    types.push_back(e.type);
    passes.push_back(counter ? counter->passes : 0);
    if (after) after();
    return result;
  }
};

// A window of the connection under test that reports property changes, and a
// second client that changes them.
struct PropertyPeer {
  Display* other = XOpenDisplay(nullptr);
  Window window = 0;
  Atom atom = 0;
  explicit PropertyPeer(Display* mine) {
    window = XCreateSimpleWindow(mine, DefaultRootWindow(mine), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(mine, window, PropertyChangeMask);
    XSync(mine, False);
    atom = XInternAtom(other, "ZEL_TEST_PROP", False);
  }
  ~PropertyPeer() {
    if (other) XCloseDisplay(other);
  }
  // Produces n PropertyNotify events on the connection under test and waits
  // until the server has sent them.
  void Change(int n) {
    for (int i = 0; i < n; ++i)
      XChangeProperty(other, window, atom, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&i), 1);
    XSync(other, False);
  }
};

TEST_F(XDisplayTest, NoServerThrowsNoDisplayWithCodeMinus9) {
  kit::ScopedEnv none("DISPLAY", ":65000");
  try {
    XDisplay display;
    FAIL() << "opened a display that does not exist";
  } catch (const XDisplay::NoDisplayException& e) {
    EXPECT_EQ(-9, e.GetCode());
  }
}

struct YieldCase {
  const char* limit;  // COMMON_X11_EVENTS_YIELD_LIMIT, null for unset
  int events;
  std::vector<int> perPass;  // events delivered in consecutive passes
};

TEST_F(XDisplayTest, YieldLimitSpreadsAQueuedBurstOverPasses) {
  const YieldCase cases[] = {
      {"1", 5, {1, 1, 1, 1, 1}}, {nullptr, 40, {32, 8}}, {"0", 3, {1, 1, 1}}, {"junk", 2, {1, 1}}, {"7", 7, {7}},
  };
  for (const YieldCase& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "unset");
    kit::ScopedEnv limit("COMMON_X11_EVENTS_YIELD_LIMIT", c.limit);
    Recorder rec;
    PassCounter counter;
    rec.counter = &counter;
    kit::RunInLoop([&] {
      dispatch::DispatcherBase::Get()->AddPrepareHook(&counter);
      {
        XDisplay display;
        PropertyPeer peer(display.GetDisplay());
        EXPECT_NE(nullptr, peer.other);
        display.AddEventHandler(&rec);
        peer.Change(c.events);
        // The round trip pulls every event into Xlib's queue: the socket has
        // nothing left to report, so only the resume event brings them.
        XSync(display.GetDisplay(), False);
        EXPECT_TRUE(kit::RunUntil([&] { return int(rec.types.size()) == c.events; }));
        display.RemoveEventHandler(&rec);
      }
      dispatch::DispatcherBase::Get()->RemovePrepareHook(&counter);
    });
    ASSERT_EQ(size_t(c.events), rec.types.size());
    std::vector<int> perPass;
    for (size_t i = 0; i < rec.passes.size(); ++i) {
      if (i == 0 || rec.passes[i] != rec.passes[i - 1])
        perPass.push_back(1);
      else
        ++perPass.back();
    }
    EXPECT_EQ(c.perPass, perPass);
    for (size_t i = 1; i < rec.passes.size(); ++i) EXPECT_LE(rec.passes[i] - rec.passes[i - 1], 1);
    for (int t : rec.types) EXPECT_EQ(PropertyNotify, t);
  }
}

TEST_F(XDisplayTest, EventsPulledInByAnotherRoundTripAreNotStranded) {
  // An action of another component makes a round trip after the events
  // arrived; the loop must still deliver them though the socket is quiet.
  Recorder rec;
  kit::RunInLoop([&] {
    XDisplay display;
    PropertyPeer peer(display.GetDisplay());
    display.AddEventHandler(&rec);
    waitable::Timer later;
    later.SetDelay(50000000);
    dispatch::Registration roundTrip;
    roundTrip.AddOnce(later, [&] {
      peer.Change(1);
      XSync(display.GetDisplay(), False);
    });
    EXPECT_TRUE(kit::RunUntil([&] { return !rec.types.empty(); }));
    display.RemoveEventHandler(&rec);
  });
  EXPECT_EQ(1u, rec.types.size());
}

TEST_F(XDisplayTest, HandlersInOrderUntilOneReturnsFalse) {
  Recorder first, second, third;
  second.result = false;
  kit::RunInLoop([&] {
    XDisplay display;
    PropertyPeer peer(display.GetDisplay());
    display.AddEventHandler(&first);
    display.AddEventHandler(&second);
    display.AddEventHandler(&third);
    // Removing a later handler from inside delivery is safe.
    first.after = [&] { display.RemoveEventHandler(&third); };
    peer.Change(2);
    EXPECT_TRUE(kit::RunUntil([&] { return second.types.size() == 2; }));
    display.RemoveEventHandler(&first);
    display.RemoveEventHandler(&second);
  });
  EXPECT_EQ(2u, first.types.size());
  EXPECT_EQ(2u, second.types.size());
  EXPECT_EQ(0u, third.types.size());
}

TEST_F(XDisplayTest, LastServerTimeFromTimestampedEventsOnly) {
  Time afterReal = 0, afterSynthetic = 0, afterClientMessage = 0;
  kit::RunInLoop([&] {
    XDisplay display;
    EXPECT_EQ(0u, display.GetLastServerTime());
    PropertyPeer peer(display.GetDisplay());
    Recorder rec;
    display.AddEventHandler(&rec);
    rec.after = [&] {
      if (rec.types.size() == 1) {
        afterReal = display.GetLastServerTime();
        // A synthetic PropertyNotify stamped 0, then a ClientMessage.
        XEvent e{};
        e.xproperty.type = PropertyNotify;
        e.xproperty.window = peer.window;
        e.xproperty.atom = peer.atom;
        e.xproperty.time = 0;
        XSendEvent(peer.other, peer.window, False, PropertyChangeMask, &e);
        XEvent m{};
        m.xclient.type = ClientMessage;
        m.xclient.window = peer.window;
        m.xclient.message_type = peer.atom;
        m.xclient.format = 32;
        XSendEvent(peer.other, peer.window, False, NoEventMask, &m);
        XSync(peer.other, False);
      } else if (rec.types.size() == 2) {
        afterSynthetic = display.GetLastServerTime();
      } else {
        afterClientMessage = display.GetLastServerTime();
      }
    };
    peer.Change(1);
    EXPECT_TRUE(kit::RunUntil([&] { return rec.types.size() == 3; }));
    display.RemoveEventHandler(&rec);
  });
  EXPECT_NE(0u, afterReal);
  EXPECT_EQ(afterReal, afterSynthetic);
  EXPECT_EQ(afterReal, afterClientMessage);
}

}  // namespace
