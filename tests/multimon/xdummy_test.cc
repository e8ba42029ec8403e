// The multi-CRTC back end on a private Xorg with the dummy driver (sixteen
// CRTCs and outputs), with xrandr and xdpyinfo as oracles and the DPI
// script counting applications: CRTC i on output i, the primary output,
// per-output scales, the rejections, re-applying after a foreign change
// (once, and at most a few times in a row) and the GNOME repaint.
// gtest first: Xlib's macros (None, Bool, ...) clash with its templates.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "multimon/x11/server/xdummy.h"
#include "tests/kit/loop.h"
#include "tests/multimon/source.h"
#include "tests/multimon/xtools.h"
#include "tests/support/logcapture.h"
#include "tests/support/xdummysuite.h"

namespace {

using common::graphics::Rectangle;
using multimon::Monitor;
using multimon::MonitorList;
using multimon::x11::server::XDummy;

Monitor Mon(const std::string& name, int32_t x, int32_t y, uint32_t w, uint32_t h, bool primary, uint32_t scale) {
  return Monitor(name, Rectangle(x, y, w, h), Rectangle(x, y, w, h), primary, scale);
}

MonitorList Layout(const std::vector<Monitor>& monitors) {
  MonitorList list;
  for (const Monitor& m : monitors) list.Add(m);
  return list;
}

const MonitorList TWO =
    Layout({Mon("Left", 0, 0, 1920, 1080, false, 150), Mon("Right", 1920, 0, 1280, 1024, true, 100)});

class MultiMonitorXdummy : public kit::XdummySuite {
 protected:
  typedef std::function<void(XDummy&, kit::LayoutSource&, common::x11::XDisplay&)> Body;
  // A back end with the DPI script; with TWO applied first when asked.
  void WithXDummy(const Body& body, bool applyTwo = true) {
    kit::WithBackend<XDummy>(
        kit::DpiRecord::Script(), [&](XDummy& backend, kit::LayoutSource& source, common::x11::XDisplay& display) {
          if (applyTwo) {
            source.Send(TWO);
            ASSERT_TRUE(kit::RunUntil([&] { return kit::ScreenIs(display.GetDisplay(), 3200, 1080); }));
            ASSERT_EQ(1u, m_record.WaitFor(1).size());
            kit::RunFor(50);
          }
          body(backend, source, display);
        });
  }
  kit::DpiRecord m_record;
};

// xrandr's block for one output: its line and the indented lines below it.
std::string OutputBlock(const std::string& verbose, const std::string& output) {
  const size_t at = verbose.find("\n" + output + " ");
  if (at == std::string::npos) return "";
  size_t end = at + 1;
  while ((end = verbose.find('\n', end)) != std::string::npos && end + 1 < verbose.size() &&
         (verbose[end + 1] == '\t' || verbose[end + 1] == ' '))
    ++end;
  return verbose.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// The value of an output block's line "\t<key>: <value>", or "" without one.
std::string Field(const std::string& block, const std::string& key) {
  const size_t at = block.find("\t" + key + ":");
  if (at == std::string::npos) return "";
  const size_t from = block.find_first_not_of(' ', at + key.size() + 2);
  std::string value = block.substr(from, block.find('\n', from) - from);
  return value.substr(0, value.find_last_not_of(' ') + 1);
}

struct OutputState {
  std::string output, line, scale;
};

// Each output shows its monitor, carries its scale and is driven by its own
// CRTC: the dummy driver gives output i the one possible CRTC i, so the
// current CRTC equals the possible one (xrandr counts CRTCs in the server's
// order, which puts the primary output's first).
void ExpectOutputs(const std::vector<OutputState>& outputs, const std::string& off) {
  const std::string verbose = kit::Run("xrandr --current --verbose");
  for (const OutputState& e : outputs) {
    SCOPED_TRACE(e.output);
    const std::string block = OutputBlock(verbose, e.output);
    EXPECT_EQ(0u, block.find(e.line)) << block;
    EXPECT_NE("", Field(block, "CRTC")) << block;
    EXPECT_EQ(Field(block, "CRTCs"), Field(block, "CRTC")) << block;
    EXPECT_EQ(e.scale, Field(block, "_VantleScale")) << block;
  }
  EXPECT_EQ("", Field(OutputBlock(verbose, off), "CRTC")) << "the next CRTC stays off";
}

// What xrandr reports without probing, to show that nothing changed.
std::string ScreenState() { return kit::Run("xrandr --current --verbose") + kit::Run("xrandr --listmonitors"); }

TEST_F(MultiMonitorXdummy, EachMonitorOnItsOwnCrtcAndOutput) {
  WithXDummy(
      [&](XDummy&, kit::LayoutSource& source, common::x11::XDisplay& display) {
        EXPECT_EQ(1, source.attaches);
        source.Send(Layout({Mon("Left", 0, 0, 1920, 1080, false, 150), Mon("Right", 1920, 0, 1280, 1024, true, 100),
                            Mon("", 3200, 0, 800, 600, false, 125)}));
        ASSERT_TRUE(kit::RunUntil([&] { return kit::ScreenIs(display.GetDisplay(), 4000, 1080); }));

        ExpectOutputs({{"DUMMY0", "DUMMY0 connected 1920x1080+0+0", "150"},
                       {"DUMMY1", "DUMMY1 connected primary 1280x1024+1920+0", "100"},
                       {"DUMMY2", "DUMMY2 connected 800x600+3200+0", "125"}},
                      "DUMMY3");
        const std::string monitors = kit::Run("xrandr --listmonitors");
        EXPECT_NE(std::string::npos, monitors.find("Monitors: 3")) << monitors;
        EXPECT_NE(std::string::npos, monitors.find(" 0: *Right 1280/338x1024/270+1920+0  DUMMY1")) << monitors;
        EXPECT_NE(std::string::npos, monitors.find("Left 1920/508x1080/285+0+0  DUMMY0")) << monitors;
        EXPECT_NE(std::string::npos, monitors.find("VantleMonitor_2 800/211x600/158+3200+0  DUMMY2")) << monitors;
        EXPECT_NE(std::string::npos,
                  kit::Run("xdpyinfo").find("dimensions:    4000x1080 pixels (1058x285 millimeters)"));

        // Applied once: the screen changes of its own application start nothing.
        ASSERT_EQ(1u, m_record.WaitFor(1).size());
        EXPECT_EQ(0u, m_record.Lines()[0].find("96 "));
        kit::RunFor(200);
        EXPECT_EQ(1u, m_record.Lines().size());

        // With the second output primary the server lists its CRTC first; the
        // next layout still puts every monitor on its own output's CRTC.
        source.Send(Layout({Mon("", 0, 0, 1024, 768, true, 200), Mon("", 1024, 0, 1024, 768, false, 100)}));
        ASSERT_TRUE(kit::RunUntil([&] { return kit::ScreenIs(display.GetDisplay(), 2048, 768); }));
        ExpectOutputs({{"DUMMY0", "DUMMY0 connected primary 1024x768+0+0", "200"},
                       {"DUMMY1", "DUMMY1 connected 1024x768+1024+0", "100"}},
                      "DUMMY2");
      },
      false);
}

TEST_F(MultiMonitorXdummy, LayoutsTheScreenCannotHoldAreRejectedWhole) {
  std::vector<Monitor> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(Mon("", i * 100, 0, 100, 100, i == 0, 100));
  struct Case {
    std::string name;
    MonitorList layout;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"more monitors than CRTCs", Layout(seventeen), "Screen only supports 16 monitors but 17 monitors requested"},
      {"a range left of the origin",
       Layout({Mon("", -1280, 0, 1280, 1024, false, 100), Mon("", 0, 0, 1920, 1080, true, 100)}),
       "New screen extent of 3200x1080 does not fit between the minimum screen extent of 64x64 and the maximum "
       "screen extent of "},
      {"a range below the origin", Layout({Mon("", 0, 10, 640, 480, true, 100)}),
       "New screen extent of 640x480 does not fit between"},
      {"no monitor", Layout({}), "New screen extent of 0x0 does not fit between"},
  };
  kit::LogCapture log;
  WithXDummy([&](XDummy& backend, kit::LayoutSource& source, common::x11::XDisplay&) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string before = ScreenState();
      log.Take();
      source.Send(c.layout);
      kit::RunFor(50);
      EXPECT_NE(std::string::npos, log.Take().find(c.error));
      EXPECT_EQ(before, ScreenState());
      EXPECT_TRUE(backend.GetLastLayout() == TWO);
    }
    EXPECT_EQ(1u, m_record.Lines().size());
  });
}

// Another client resizes the screen: the layout is back shortly after, once.
// A change that keeps the requested size is left alone.
TEST_F(MultiMonitorXdummy, ForeignResizeIsUndoneOnce) {
  WithXDummy([&](XDummy&, kit::LayoutSource&, common::x11::XDisplay& display) {
    const std::string monitors = kit::Run("xrandr --listmonitors");

    kit::Run("xrandr --fb 1024x768");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        kit::RunUntil([&] { return kit::ScreenIs(display.GetDisplay(), 3200, 1080) && m_record.Lines().size() == 2; }));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(ms.count(), 500) << "re-applied after " << ms.count() << " ms";
    EXPECT_EQ(monitors, kit::Run("xrandr --listmonitors"));
    ExpectOutputs({{"DUMMY0", "DUMMY0 connected 1920x1080+0+0", "150"},
                   {"DUMMY1", "DUMMY1 connected primary 1280x1024+1920+0", "100"}},
                  "DUMMY2");
    kit::RunFor(200);
    EXPECT_EQ(2u, m_record.Lines().size());

    kit::Run("xrandr --fb 3200x1080 --output DUMMY1 --off");
    kit::RunFor(200);
    EXPECT_EQ(2u, m_record.Lines().size()) << "the requested size is still there";
  });
}

// A client that keeps changing the screen back wins after a few rounds
// instead of fighting for ever; a quiet spell gives the layout new rounds.
TEST_F(MultiMonitorXdummy, ReapplyingYieldsAfterAFewRoundsInARow) {
  kit::LogCapture log;
  kit::TestClock clock;
  WithXDummy([&](XDummy&, kit::LayoutSource&, common::x11::XDisplay& display) {
    for (size_t round = 1; round <= XDummy::REINSTATE_LIMIT; ++round) {
      SCOPED_TRACE(round);
      kit::Run("xrandr --fb 1024x768");
      ASSERT_TRUE(kit::RunUntil(
          [&] { return kit::ScreenIs(display.GetDisplay(), 3200, 1080) && m_record.Lines().size() == 1 + round; }));
    }
    kit::Run("xrandr --fb 1024x768");
    kit::RunFor(200);
    EXPECT_TRUE(kit::ScreenIs(display.GetDisplay(), 1024, 768));
    EXPECT_EQ(1u + XDummy::REINSTATE_LIMIT, m_record.Lines().size());
    EXPECT_NE(std::string::npos, log.Take().find("Screen changed by another client after 3 re-applied layouts"));

    clock.Advance(XDummy::REINSTATE_WINDOW_NS + 1000000000ull);
    kit::Run("xrandr --fb 1024x700");
    EXPECT_TRUE(kit::RunUntil([&] {
      return kit::ScreenIs(display.GetDisplay(), 3200, 1080) && m_record.Lines().size() == 2 + XDummy::REINSTATE_LIMIT;
    }));
  });
}

// One second after a layout on a GNOME desktop a window over the whole
// screen is mapped and destroyed; elsewhere nothing is, also when the window
// manager's check window is already gone.
TEST_F(MultiMonitorXdummy, GnomeDesktopIsRepaintedASecondAfterALayout) {
  struct Case {
    std::string name;
    const char* wmName;  // null: the check names a window that does not exist
    bool refresh;
  };
  const std::vector<Case> cases = {
      {"GNOME Shell", "GNOME Shell", true},
      {"another window manager", "Openbox", false},
      {"a check window that is gone", nullptr, false},
  };
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  const Window root = DefaultRootWindow(other);
  const Atom check = XInternAtom(other, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom name = XInternAtom(other, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(other, "UTF8_STRING", False);
  XSelectInput(other, root, SubstructureNotifyMask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window wm = XCreateSimpleWindow(other, root, 0, 0, 1, 1, 0, 0, 0);
    if (c.wmName) {
      XChangeProperty(other, wm, name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(c.wmName),
                      int(strlen(c.wmName)));
    } else {
      XDestroyWindow(other, wm);
    }
    const unsigned long value = wm;
    XChangeProperty(other, root, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value),
                    1);
    XSync(other, False);
    // Forget the events so far (the check window's own).
    while (XPending(other)) {
      XEvent e;
      XNextEvent(other, &e);
    }
    bool created = false, mapped = false, destroyed = false;
    Window refresh = 0;
    auto poll = [&] {
      while (XPending(other)) {
        XEvent e;
        XNextEvent(other, &e);
        if (e.type == CreateNotify && e.xcreatewindow.override_redirect && e.xcreatewindow.width == 1024 &&
            e.xcreatewindow.height == 768) {
          created = true;
          refresh = e.xcreatewindow.window;
        }
        if (e.type == MapNotify && e.xmap.window == refresh && refresh) mapped = true;
        if (e.type == DestroyNotify && e.xdestroywindow.window == refresh && refresh) destroyed = true;
      }
      return destroyed;
    };
    kit::TestClock clock;
    kit::WithBackend<XDummy>("", [&](XDummy&, kit::LayoutSource& source, common::x11::XDisplay&) {
      source.Send(Layout({Mon("", 0, 0, 1024, 768, true, 100)}));
      kit::RunFor(50);
      EXPECT_FALSE(poll()) << "no repaint before the second is up";
      EXPECT_FALSE(created);
      clock.AdvanceMs(1000);
      EXPECT_EQ(c.refresh, kit::RunUntil(poll, c.refresh ? 5000 : 200));
      EXPECT_EQ(c.refresh, created && mapped);
    });
    if (c.wmName) XDestroyWindow(other, wm);
  }
  XDeleteProperty(other, root, check);
  XCloseDisplay(other);
}

}  // namespace
