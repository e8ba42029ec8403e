// Screen sizes: a viewer's size request through the capture to the resizer
// and back as the new size and a whole frame, on Xorg with the dummy driver
// (16 outputs) and on Xvfb (which can only shrink), with xrandr and xdpyinfo
// as the oracle; invalid requests; screen changes made by another client;
// and a capture whose window went away stopping alone.
// gtest first: Xlib's macros (None, Bool, ...) clash with its templates.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/support/xdummysuite.h"
#include "tests/support/xvfbsuite.h"
#include "tests/zel/x11/rig.h"
#include "tests/zel/x11/xscreen.h"
#include "zel/x11/damage/resizer.h"

namespace {

using common::graphics::Extent;
using common::graphics::Rectangle;
using kit::CaptureRig;
using kit::DisplayCall;

// The screen as xdpyinfo tells it: "1366x700 pixels (361x185 millimeters)".
std::string Dimensions() {
  static const std::regex line(R"(dimensions:\s+(\d+x\d+ pixels \(\d+x\d+ millimeters\)))");
  std::smatch m;
  const std::string info = kit::RunTool("xdpyinfo", {});
  return std::regex_search(info, m, line) ? m[1].str() : "";
}

// The names of every mode xrandr --verbose lists, and the current one.
struct Modes {
  std::vector<std::string> names;
  std::string current;
};
Modes ListModes() {
  Modes modes;
  static const std::regex mode(R"(^\s+(\S+) \(0x[0-9a-f]+\).*)");
  std::istringstream in(kit::RunTool("xrandr", {"--verbose"}));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, mode)) continue;
    modes.names.push_back(m[1].str());
    if (line.find("*current") != std::string::npos) modes.current = m[1].str();
  }
  return modes;
}
size_t Count(const Modes& modes, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& name : modes.names) n += name.compare(0, prefix.size(), prefix) == 0;
  return n;
}

std::string Size(Extent e) { return std::to_string(e.width) + "x" + std::to_string(e.height); }

// Moves the test clock on in debounce steps until the capture has told the
// display below a size and sent a frame of it, or time is up.
bool FollowResize(CaptureRig& rig, kit::TestClock& clock, Extent size) {
  auto done = [&] {
    const std::vector<DisplayCall> resizes = rig.fake.Calls(DisplayCall::Kind::SurfaceResize);
    const std::vector<DisplayCall> blts = rig.Blts();
    return !resizes.empty() && resizes.back().size == size && !blts.empty() &&
           blts.back().dst == Rectangle(0, 0, size.width, size.height);
  };
  for (int i = 0; i < 50 && !done(); ++i) {
    clock.AdvanceMs(100);
    kit::RunFor(20);
  }
  return done();
}

class ResizeXdummy : public kit::XdummySuite {};

TEST_F(ResizeXdummy, AViewersSizeBecomesTheScreenInItsOwnMode) {
  struct Case {
    Extent size;
    const char* dimensions;
  };
  const Case cases[] = {
      {Extent(1366, 700), "1366x700 pixels (361x185 millimeters)"},
      {Extent(1920, 1080), "1920x1080 pixels (508x285 millimeters)"},
      {Extent(1024, 768), "1024x768 pixels (270x203 millimeters)"},
  };
  kit::TestClock clock;
  kit::RunInLoop([&] {
    CaptureRig rig;
    ASSERT_TRUE(rig.Primed());
    for (const Case& c : cases) {
      SCOPED_TRACE(Size(c.size));
      rig.fake.ClearCalls();
      rig.fake.RequestSize(c.size);
      ASSERT_TRUE(FollowResize(rig, clock, c.size));
      EXPECT_EQ(c.dimensions, Dimensions());
      const Modes modes = ListModes();
      EXPECT_EQ("Vantle_" + Size(c.size), modes.current);
      // The previous resize's mode went, and no temporary one is left.
      EXPECT_EQ(1u, Count(modes, "Vantle_"));
      EXPECT_EQ(0u, Count(modes, "VantleTemp_"));
      EXPECT_EQ(c.size, rig.capture.FrameBuffer().GetExtent());
      EXPECT_EQ(c.size.width, rig.capture.FrameBuffer().GetStride());
      // Told once; from then on every primitive lies in the new screen, the
      // first of them the whole of it.
      const std::vector<DisplayCall>& calls = rig.fake.Calls();
      ASSERT_EQ(1u, rig.fake.Calls(DisplayCall::Kind::SurfaceResize).size());
      size_t at = 0;
      while (calls[at].kind != DisplayCall::Kind::SurfaceResize) ++at;
      ASSERT_LT(at + 1, calls.size());
      EXPECT_EQ(Rectangle(0, 0, c.size.width, c.size.height), calls[at + 1].dst);
      for (size_t i = at + 1; i < calls.size(); ++i) {
        EXPECT_LE(calls[i].dst.x + calls[i].dst.width, c.size.width);
        EXPECT_LE(calls[i].dst.y + calls[i].dst.height, c.size.height);
      }
    }
  });
}

TEST_F(ResizeXdummy, AResizeRemovesMonitorsAndALeftoverModeOfItsSize) {
  kit::TestClock clock;
  kit::RunInLoop([&] {
    CaptureRig rig;
    ASSERT_TRUE(rig.Primed());
    kit::RunTool("xrandr", {"--setmonitor", "TestMonitor", "800/211x600/158+0+0", "none"});
    ASSERT_NE(std::string::npos, kit::RunTool("xrandr", {"--listmonitors"}).find("TestMonitor"));
    // A mode of the size asked for, left by someone else.
    kit::RunTool("xrandr", {"--newmode", "Vantle_1280x720", "0", "1280", "0", "0", "0", "720", "0", "0", "0"});
    kit::RunTool("xrandr", {"--addmode", "DUMMY0", "Vantle_1280x720"});
    ASSERT_EQ(1u, Count(ListModes(), "Vantle_1280x720"));

    rig.fake.ClearCalls();
    rig.fake.RequestSize(Extent(1280, 720));
    ASSERT_TRUE(FollowResize(rig, clock, Extent(1280, 720)));
    EXPECT_EQ(std::string::npos, kit::RunTool("xrandr", {"--listmonitors"}).find("TestMonitor"));
    const Modes modes = ListModes();
    EXPECT_EQ("Vantle_1280x720", modes.current);
    EXPECT_EQ(1u, Count(modes, "Vantle_"));
    EXPECT_EQ(0u, Count(modes, "VantleTemp_"));
  });
}

TEST_F(ResizeXdummy, InvalidSizesChangeNothing) {
  kit::TestClock clock;
  kit::LogCapture log(3);
  kit::RunInLoop([&] {
    CaptureRig rig;
    ASSERT_TRUE(rig.Primed());
    const std::string before = Dimensions();
    const Modes modesBefore = ListModes();
    for (const Extent size : {Extent(0, 700), Extent(700, 0), Extent(40000, 700), Extent(16384, 16384)}) {
      SCOPED_TRACE(Size(size));
      rig.fake.RequestSize(size);
      for (int i = 0; i < 3; ++i) {
        clock.AdvanceMs(100);
        kit::RunFor(20);
      }
      EXPECT_EQ(before, Dimensions());
      EXPECT_EQ(modesBefore.names, ListModes().names);
      EXPECT_TRUE(rig.fake.Calls().empty());
      EXPECT_NE(std::string::npos, log.TakeMessages().find("size request " + Size(size) + " ignored"));
    }
  });
}

TEST_F(ResizeXdummy, AScreenChangeByAnotherClientIsFollowed) {
  kit::TestClock clock;
  kit::RunInLoop([&] {
    CaptureRig rig;
    ASSERT_TRUE(rig.Primed());
    const Extent start = rig.capture.GetSize();
    kit::RunTool("xrandr", {"--output", "DUMMY0", "--mode", "800x600"});
    ASSERT_TRUE(FollowResize(rig, clock, Extent(800, 600)));
    EXPECT_EQ(Extent(800, 600), rig.capture.FrameBuffer().GetExtent());
    // The new image is the screen: what another client draws there arrives.
    kit::RunFor(30);
    rig.fake.ClearCalls();
    kit::Drawer drawer;
    drawer.Fill(Rectangle(700, 500, 100, 100), 0xABCDEF);
    drawer.Sync();
    ASSERT_TRUE(kit::RunUntil([&] { return kit::Covers(rig.Blts(), Rectangle(700, 500, 100, 100)); }));
    EXPECT_EQ(0xABCDEFu, rig.capture.FrameBuffer().AsBuffer().Data()[599 * 800 + 799] & 0xFFFFFF);
    rig.fake.ClearCalls();
    kit::RunTool("xrandr", {"--output", "DUMMY0", "--mode", Size(start)});
    ASSERT_TRUE(FollowResize(rig, clock, start));
  });
}

TEST_F(ResizeXdummy, TheResizerFailsCleanlyWithoutACrtcShowingAMode) {
  kit::RunInLoop([&] {
    common::x11::XDisplay x;
    ::Display* d = x.GetDisplay();
    const Modes before = ListModes();
    kit::RunTool("xrandr", {"--output", "DUMMY0", "--off"});
    {
      zel::x11::DisplayResizer resizer(d);
      EXPECT_FALSE(resizer.Resize(Extent(1000, 700)));
    }
    EXPECT_EQ(0u, Count(ListModes(), "VantleTemp_"));
    kit::RunTool("xrandr", {"--output", "DUMMY0", "--mode", before.current});
    EXPECT_EQ(before.current, ListModes().current);
  });
}

class ResizeXvfb : public kit::XvfbSuite<1024, 768> {};

TEST_F(ResizeXvfb, XvfbShrinksToAViewersSizeAndGrowsBackButNotPastItsStart) {
  kit::TestClock clock;
  kit::RunInLoop([&] {
    CaptureRig rig;
    ASSERT_TRUE(rig.Primed());
    rig.fake.RequestSize(Extent(800, 600));
    ASSERT_TRUE(FollowResize(rig, clock, Extent(800, 600)));
    EXPECT_EQ("800x600 pixels (211x158 millimeters)", Dimensions());

    rig.fake.ClearCalls();
    rig.fake.RequestSize(Extent(1600, 1200));
    for (int i = 0; i < 5; ++i) {
      clock.AdvanceMs(100);
      kit::RunFor(20);
    }
    EXPECT_TRUE(rig.fake.Calls(DisplayCall::Kind::SurfaceResize).empty());
    EXPECT_EQ("800x600 pixels (211x158 millimeters)", Dimensions());

    rig.fake.RequestSize(Extent(1024, 768));
    ASSERT_TRUE(FollowResize(rig, clock, Extent(1024, 768)));
    EXPECT_EQ(Extent(1024, 768), rig.capture.GetSize());
  });
}

TEST_F(ResizeXvfb, ACaptureWhoseWindowWentStopsAloneAndTellsItsOwner) {
  kit::TestClock clock;
  kit::LogCapture log(1);
  kit::RunInLoop([&] {
    kit::Drawer drawer;
    const Window w = XCreateSimpleWindow(drawer.Get(), DefaultRootWindow(drawer.Get()), 0, 0, 64, 48, 0, 0, 0);
    XMapWindow(drawer.Get(), w);
    drawer.Sync();
    CaptureRig rig(w);
    ASSERT_TRUE(rig.Primed());
    int failures = 0;
    rig.capture.SetFailureHandler([&] { ++failures; });
    // Any change of the screen's size makes the capture take its resources
    // again once the change has settled; the window goes meanwhile.
    ASSERT_TRUE(zel::x11::DisplayResizer(drawer.Get()).Resize(Extent(1000, 700)));
    kit::RunFor(30);
    XDestroyWindow(drawer.Get(), w);
    drawer.Sync();
    for (int i = 0; i < 5 && failures == 0; ++i) {
      clock.AdvanceMs(100);
      kit::RunFor(20);
    }
    EXPECT_EQ(1, failures);
    EXPECT_TRUE(rig.capture.Failed());
    EXPECT_NE(std::string::npos, log.TakeMessages().find("capture stopped after a screen change"));
    // It stays stopped: nothing more reaches the display below.
    rig.fake.ClearCalls();
    rig.fake.RequestSize(Extent(64, 48));
    drawer.Fill(Rectangle(0, 0, 10, 10), 0x111111);
    drawer.Sync();
    clock.AdvanceMs(200);
    kit::RunFor(30);
    EXPECT_TRUE(rig.fake.Calls().empty());
    EXPECT_EQ(1, failures);
    EXPECT_TRUE(zel::x11::DisplayResizer(drawer.Get()).Resize(Extent(1024, 768)));
  });
}

}  // namespace
