// Pointer shapes on a private Xvfb: the root window's cursor, a named shape of
// the cursor theme or a client's own pixmap cursor, reaches the display below the capture
// as a definition (once per id) and a selection; an invisible pointer sends
// nothing.
// gtest first: Xlib's macros (None, Bool, ...) clash with its templates.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <string>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/support/xvfbsuite.h"
#include "tests/zel/x11/rig.h"
#include "tests/zel/x11/xscreen.h"

namespace {

using kit::DisplayCall;

class CursorXvfb : public kit::XvfbSuite<200, 150> {};

struct Seen {
  DisplayCall::Kind kind;
  zel::CursorId id;
  bool operator==(const Seen& o) const { return kind == o.kind && id == o.id; }
};

std::vector<Seen> CursorCalls(const kit::FakeDisplay& fake) {
  std::vector<Seen> seen;
  for (const DisplayCall& c : fake.Calls())
    if (c.kind == DisplayCall::Kind::CursorDefine || c.kind == DisplayCall::Kind::CursorSet)
      seen.push_back({c.kind, c.cursor});
  return seen;
}

const DisplayCall::Kind kDefine = DisplayCall::Kind::CursorDefine;
const DisplayCall::Kind kSet = DisplayCall::Kind::CursorSet;

// The root's cursor set the way xsetroot -cursor_name sets it (a shape of
// the cursor theme, named through XFixes), by a client that stays connected:
// Xvfb refuses other clients the image of a cursor whose creator has gone.
TEST_F(CursorXvfb, NamedShapesAreDefinedOnceAndSelectedEachTime) {
  kit::RunInLoop([&] {
    kit::CaptureRig rig;
    ASSERT_TRUE(rig.Primed());
    kit::Drawer drawer;
    ::Display* d = drawer.Get();
    const Cursor xterm = XCreateFontCursor(d, XC_xterm), leftPtr = XCreateFontCursor(d, XC_left_ptr);
    struct Step {
      const char* name;
      Cursor cursor;
      std::vector<Seen> calls;
    };
    const Step steps[] = {
        {"xterm", xterm, {{kDefine, 3}, {kSet, 3}}},
        {"left_ptr", leftPtr, {{kDefine, 1}, {kSet, 1}}},
        {"xterm again", xterm, {{kSet, 3}}},
        {"left_ptr again", leftPtr, {{kSet, 1}}},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      rig.fake.ClearCalls();
      XDefineCursor(d, DefaultRootWindow(d), s.cursor);
      drawer.Sync();
      ASSERT_TRUE(kit::RunUntil([&] { return !rig.fake.Calls(kSet).empty(); }));
      kit::RunFor(30);
      EXPECT_EQ(s.calls, CursorCalls(rig.fake));
      for (const DisplayCall& c : rig.fake.Calls(kDefine)) {
        EXPECT_GT(c.cursorExtent.width, 1u);
        EXPECT_EQ(uint64_t(c.cursorExtent.width) * c.cursorExtent.height, c.cursorPixels.size());
      }
    }
    // xsetroot's own shape outlives xsetroot, but the server refuses its
    // image to every client already connected: nothing is sent, nothing fails.
    rig.fake.ClearCalls();
    kit::RunTool("xsetroot", {"-cursor_name", "watch"});
    kit::RunFor(100);
    EXPECT_TRUE(CursorCalls(rig.fake).empty());
    XUndefineCursor(d, DefaultRootWindow(d));
    XFreeCursor(d, xterm);
    XFreeCursor(d, leftPtr);
    drawer.Sync();
  });
}

TEST_F(CursorXvfb, AnApplicationsOwnShapeIsSentAsItsPixelsAndAnInvisibleOneNotAtAll) {
  kit::RunInLoop([&] {
    kit::CaptureRig rig;
    ASSERT_TRUE(rig.Primed());
    kit::Drawer drawer;
    ::Display* d = drawer.Get();
    const Window root = DefaultRootWindow(d);
    // 8 × 4: the left half drawn in the foreground, the top row masked out.
    const unsigned char source[] = {0x0F, 0x0F, 0x0F, 0x0F};
    const unsigned char mask[] = {0x00, 0xFF, 0xFF, 0xFF};
    const Pixmap src = XCreateBitmapFromData(d, root, reinterpret_cast<const char*>(source), 8, 4);
    const Pixmap msk = XCreateBitmapFromData(d, root, reinterpret_cast<const char*>(mask), 8, 4);
    XColor fg{}, bg{};
    fg.red = fg.green = 0xFFFF;  // yellow
    bg.blue = 0xFFFF;            // blue
    const Cursor own = XCreatePixmapCursor(d, src, msk, &fg, &bg, 2, 3);
    XDefineCursor(d, root, own);
    drawer.Sync();
    ASSERT_TRUE(kit::RunUntil([&] { return !rig.fake.Calls(kSet).empty(); }));
    kit::RunFor(30);
    const std::vector<DisplayCall> defines = rig.fake.Calls(kDefine);
    ASSERT_EQ(1u, defines.size());
    const DisplayCall& def = defines[0];
    EXPECT_GE(def.cursor, zel::cursor::CURSOR_C_MIN);
    EXPECT_EQ((std::vector<Seen>{{kDefine, def.cursor}, {kSet, def.cursor}}), CursorCalls(rig.fake));
    ASSERT_EQ(common::graphics::Extent(8, 4), def.cursorExtent);
    EXPECT_EQ(common::graphics::Point(2, 3), def.hotspot);
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        // Alpha in the top byte, as XFixes gives it.
        const uint32_t expected = y == 0 ? 0x00000000u : x < 4 ? 0xFFFFFF00u : 0xFF0000FFu;
        EXPECT_EQ(expected, def.cursorPixels[y * 8 + x]);
      }

    // An invisible pointer: neither defined nor selected.
    rig.fake.ClearCalls();
    const unsigned char none[] = {0};
    const Pixmap blank = XCreateBitmapFromData(d, root, reinterpret_cast<const char*>(none), 1, 1);
    const Cursor invisible = XCreatePixmapCursor(d, blank, blank, &fg, &bg, 0, 0);
    XDefineCursor(d, root, invisible);
    drawer.Sync();
    kit::RunFor(100);
    EXPECT_TRUE(CursorCalls(rig.fake).empty());

    // Back to the application's shape: selected only.
    XDefineCursor(d, root, own);
    drawer.Sync();
    ASSERT_TRUE(kit::RunUntil([&] { return !rig.fake.Calls(kSet).empty(); }));
    EXPECT_EQ((std::vector<Seen>{{kSet, def.cursor}}), CursorCalls(rig.fake));

    XUndefineCursor(d, root);
    XFreeCursor(d, own);
    XFreeCursor(d, invisible);
    XFreePixmap(d, src);
    XFreePixmap(d, msk);
    XFreePixmap(d, blank);
    drawer.Sync();
  });
}

}  // namespace
