// The single-CRTC back end on a private Xvfb started larger than any layout
// here, with X clients as oracles (xdpyinfo, xrandr, xprop) and a DPI script
// that records each start: the screen, the RandR monitors, the scale
// property, the DPI and how the program is started.
// gtest first: Xlib's macros (None, Bool, ...) clash with its templates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "multimon/x11/server/multimonitor.h"
#include "tests/kit/loop.h"
#include "tests/kit/multimon.h"
#include "tests/multimon/harness.h"
#include "tests/multimon/source.h"
#include "tests/multimon/xtools.h"
#include "tests/support/logcapture.h"
#include "tests/support/xvfbsuite.h"

namespace {

namespace km = kit::multimon;
using common::graphics::Rectangle;
using multimon::Monitor;
using multimon::MonitorList;
using multimon::x11::server::MultiMonitor;

const std::string SCRIPT = kit::DpiRecord::Script();

class MultiMonitorXvfb : public kit::XvfbSuite<3840, 1200> {
 protected:
  std::vector<std::string> Record(size_t n) { return m_record.WaitFor(n); }
  kit::DpiRecord m_record;
};

// The main road: the viewer's bytes on channel 15 to the X screen.
TEST_F(MultiMonitorXvfb, ViewerLayoutBecomesTheScreen) {
  kit::WithMonitorChannel([&](kit::MonitorChannel& c) {
    common::x11::XDisplay display;
    MultiMonitor backend(c.decoder, display, SCRIPT);
    ASSERT_TRUE(c.viewer.Send(
        km::CHANNEL, km::Layout({km::Screen("Left", 0, 0, 1920, 1080, true), km::Screen("", 1920, 0, 1280, 1024)}, [] {
          kit::Bytes b = km::Addition(150), second = km::Addition(100);
          b.insert(b.end(), second.begin(), second.end());
          return b;
        }())));
    ASSERT_TRUE(kit::RunUntil([&] { return kit::ScreenIs(display.GetDisplay(), 3200, 1080); }));

    EXPECT_NE(std::string::npos, kit::Run("xdpyinfo").find("dimensions:    3200x1080 pixels (846x285 millimeters)"));
    const std::string monitors = kit::Run("xrandr --listmonitors");
    EXPECT_NE(std::string::npos, monitors.find("Monitors: 2")) << monitors;
    EXPECT_NE(std::string::npos, monitors.find(" 0: *Left 1920/508x1080/285+0+0  screen")) << monitors;
    EXPECT_NE(std::string::npos, monitors.find(" 1: VantleMonitor_1 1280/338x1024/270+1920+0")) << monitors;
    EXPECT_EQ("_VantleScale(INTEGER) = 150, 100\n", kit::Run("xprop -root _VantleScale"));
    const std::vector<std::string> record = Record(1);
    ASSERT_EQ(1u, record.size());
    EXPECT_EQ(0u, record[0].find("96 ")) << record[0];
    // One start per layout: the back end is attached once.
    kit::RunFor(100);
    EXPECT_EQ(1u, m_record.Lines().size());
  });
}

struct ScaleCase {
  std::string name;
  std::vector<std::pair<bool, uint32_t>> monitors;  // primary, scale
  std::string property;
  unsigned dpi;
};

TEST_F(MultiMonitorXvfb, ScalePropertyAndDpi) {
  const std::vector<ScaleCase> cases = {
      {"primary at 150, other at 100", {{true, 150}, {false, 100}}, "150, 100", 96},
      {"primary listed second", {{false, 150}, {true, 100}}, "100, 150", 96},
      {"no primary: 100 is the start", {{false, 150}, {false, 125}}, "150, 125", 96},
      {"primary at 150, other at 125", {{true, 150}, {false, 125}}, "150, 125", 120},
      {"both at 150", {{true, 150}, {false, 150}}, "150, 150", 144},
      {"a scale below 25 % counts as 25", {{true, 10}}, "10", 24},
      {"a scale above 500 % counts as 500", {{true, 900}}, "900", 480},
      {"two primaries: the entry left over stays 0", {{true, 125}, {true, 150}}, "125, 0", 120},
  };
  kit::WithBackend<MultiMonitor>(SCRIPT, [&](MultiMonitor&, kit::LayoutSource& source, common::x11::XDisplay&) {
    EXPECT_EQ(1, source.attaches);
    size_t started = 0;
    for (const ScaleCase& c : cases) {
      SCOPED_TRACE(c.name);
      MonitorList list;
      for (size_t i = 0; i < c.monitors.size(); ++i) {
        const Rectangle r(int32_t(i) * 1024, 0, 1024, 768);
        list.Add(Monitor("", r, r, c.monitors[i].first, c.monitors[i].second));
      }
      source.Send(list);
      const std::vector<std::string> record = Record(++started);
      ASSERT_EQ(started, record.size());
      EXPECT_EQ(0u, record.back().find(std::to_string(c.dpi) + " ")) << record.back();
      EXPECT_EQ("_VantleScale(INTEGER) = " + c.property + "\n", kit::Run("xprop -root _VantleScale"));
    }
  });
}

// The program inherits no descriptor of the server (77 is open here without
// close-on-exec), reads nothing from the server's standard input, is not a
// child of the server, and leaves no zombie behind.
TEST_F(MultiMonitorXvfb, DpiProgramStartsDetachedAndIsReaped) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(77, dup2(p[0], 77));
  kit::WithBackend<MultiMonitor>(SCRIPT, [&](MultiMonitor&, kit::LayoutSource& source, common::x11::XDisplay&) {
    for (uint32_t i = 0; i < 5; ++i) {
      MonitorList list;
      list.Add(Monitor("", Rectangle(0, 0, 800 + 16 * i, 600), Rectangle(0, 0, 800, 600), true, 100));
      source.Send(list);
    }
  });
  const std::vector<std::string> record = Record(5);
  ASSERT_EQ(5u, record.size());
  for (const std::string& line : record) {
    EXPECT_NE(std::string::npos, line.find("96 fd77=closed stdin=/dev/null ")) << line;
    EXPECT_NE(line.substr(line.find("ppid=") + 5), std::to_string(getpid())) << line;
  }
  EXPECT_EQ(0, kit::CountZombieChildren());
  close(77);
  close(p[0]);
  close(p[1]);
}

TEST_F(MultiMonitorXvfb, ProgramThatCannotStartIsLoggedByItsChild) {
  kit::LogCapture log;
  kit::WithBackend<MultiMonitor>(
      "/nonexistent/set-dpi", [&](MultiMonitor&, kit::LayoutSource& source, common::x11::XDisplay&) {
        MonitorList list;
        list.Add(Monitor("", Rectangle(0, 0, 1024, 768), Rectangle(0, 0, 1024, 768), true, 125));
        source.Send(list);
      });
  std::string text;
  for (int i = 0; i < 500 && text.find("exec failed") == std::string::npos; ++i) {
    usleep(10000);
    text += log.Take();
  }
  EXPECT_NE(std::string::npos, text.find("Script: /nonexistent/set-dpi, dpi:120"));
  EXPECT_NE(std::string::npos, text.find("exec failed"));
  EXPECT_EQ(0, kit::CountZombieChildren());
}

// A layout the server cannot show fails on the CRTC; the screen and the
// CRTC are put back and the X errors stay inside the back end.
TEST_F(MultiMonitorXvfb, LayoutBeyondTheServerIsUndone) {
  kit::LogCapture log;
  kit::WithBackend<MultiMonitor>("", [&](MultiMonitor&, kit::LayoutSource& source, common::x11::XDisplay& display) {
    MonitorList small, large;
    small.Add(Monitor("S", Rectangle(0, 0, 1024, 768), Rectangle(0, 0, 1024, 768), true, 100));
    large.Add(Monitor("L", Rectangle(0, 0, 5000, 1000), Rectangle(0, 0, 5000, 1000), true, 100));
    source.Send(small);
    ASSERT_TRUE(kit::RunUntil([&] { return kit::ScreenIs(display.GetDisplay(), 1024, 768); }));
    // Too large for the server, and no monitor at all (a screen of 0x0).
    for (const MonitorList& layout : {large, MonitorList()}) {
      SCOPED_TRACE(layout.GetCount());
      source.Send(layout);
      kit::RunFor(50);
      EXPECT_TRUE(kit::ScreenIs(display.GetDisplay(), 1024, 768));
      EXPECT_NE(std::string::npos, kit::Run("xdpyinfo").find("dimensions:    1024x768 pixels"));
      EXPECT_NE(std::string::npos, kit::Run("xrandr").find("screen connected 1024x768+0+0"));
    }
  });
  const std::string text = log.Take();
  EXPECT_NE(std::string::npos, text.find("XRRSetCrtcConfig status")) << text;
  EXPECT_NE(std::string::npos, text.find("multimon.x11.server.MultiMonitor\tX major")) << text;
}

}  // namespace
