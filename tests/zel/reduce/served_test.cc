// Change detection in the served program: zelserver-xdamage with reduce on
// (raw pixels, no router, no VP8) on a private Xvfb, a viewer from the test
// kit painting what arrives, xwd as the oracle of the screen. A small window
// that moves over a backdrop of its own colour changes only the tiles of its
// marker, so the update of its area goes out reduced to them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/kit/display.h"
#include "tests/server/support/serverprocess.h"
#include "tests/support/xtools.h"
#include "tests/support/xvfb.h"
#include "tests/zel/x11/xscreen.h"  // brings Xlib: last

namespace {

namespace kd = kit::display;
using common::graphics::Rectangle;

constexpr uint32_t kWidth = 640, kHeight = 480;

// Paints every primitive on a canvas and acknowledges it at once; true once
// the canvas equals the screen byte for byte (X bytes aside, which xwd and
// the canvas both carry as the server left them).
struct Painter {
  kit::Viewer& viewer;
  kd::Canvas canvas;
  std::string why;

  bool Pump(int ms) {
    viewer.Wire().Poll(ms);
    while (std::optional<kit::Bytes> m = viewer.Wire().Receive(kd::SIZE, 0)) {
      const std::optional<kd::Size> size = kd::ParseSizeAnnounce(*m);
      if (!size) return false;
      canvas.Resize(size->width, size->height);
    }
    while (std::optional<kit::Bytes> m = viewer.Wire().Receive(kd::PRIMITIVES, 0)) {
      const std::optional<kd::Primitive> p = kd::ParsePrimitive(*m);
      if (!p || p->code != kd::IMAGE || p->format != kd::RAW || !canvas.Apply(*p)) return false;
      if (!viewer.Wire().SendAcks({{p->id, 1}})) return false;
    }
    return true;
  }
  bool MatchScreen(int ms) {
    for (int waited = 0; waited <= ms; waited += 50) {
      if (!Pump(50)) {
        why = "a message that is not a raw image";
        return false;
      }
      const kit::XwdImage x = kit::XwdImage::Root();
      if (!x.Valid() || x.width != canvas.Width() || x.height != canvas.Height()) {
        why = "canvas " + std::to_string(canvas.Width()) + "x" + std::to_string(canvas.Height());
        continue;
      }
      uint64_t differing = 0;
      for (uint32_t y = 0; y < x.height; ++y)
        for (uint32_t px = 0; px < x.width; ++px)
          differing += (x.At32(px, y) & 0xFFFFFF) != (canvas.At(px, y) & 0xFFFFFF);
      why = std::to_string(differing) + " pixels differ";
      if (!differing) return true;
    }
    return false;
  }
};

TEST(ServedReduce, AMovedWindowGoesOutAsItsChangedTilesAndThePictureStaysExact) {
  kit::Xvfb x(kWidth, kHeight);
  ASSERT_TRUE(x.Running());
  kit::ScopedEnv display("DISPLAY", x.Name().c_str());
  kit::Drawer drawer;
  ASSERT_TRUE(drawer.Ready());
  ::Display* dpy = drawer.Get();
  const Window root = DefaultRootWindow(dpy);
  const unsigned long backdrop = 0x336699, marker = 0xFFCC00;
  const Window behind = XCreateSimpleWindow(dpy, root, 100, 100, 400, 300, 0, 0, backdrop);
  const Window mover = XCreateSimpleWindow(dpy, root, 150, 150, 80, 60, 0, 0, backdrop);
  const Window mark = XCreateSimpleWindow(dpy, mover, 60, 20, 16, 16, 0, 0, marker);
  for (Window w : {behind, mover, mark}) XMapWindow(dpy, w);
  drawer.Sync();

  const uint16_t port = kit::FreePort();
  ASSERT_NE(0, port);
  kit::ServerProcess server(
      {"-p", std::to_string(port), "--enable-reduce", "--disable-codecs", "--disable-vpx", "--disable-rca"}, x.Name());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(kit::WaitListening(port)) << server.Log();
  kit::Viewer viewer;
  ASSERT_TRUE(viewer.Open(port, kit::Viewer::Options(), kit::Viewer::DefaultServices()));
  Painter painter{viewer, {}, {}};
  ASSERT_TRUE(painter.MatchScreen(10000)) << painter.why;
  EXPECT_EQ(std::string::npos, server.Log().find("opt: reduced")) << server.Log();

  XMoveWindow(dpy, mover, 170, 150);
  drawer.Sync();
  EXPECT_TRUE(painter.MatchScreen(10000)) << painter.why;
  EXPECT_TRUE(server.WaitLog("opt: reduced")) << server.Log();
  // The marker's old and new tiles, nothing more of the window's 100 x 60.
  EXPECT_NE(std::string::npos, server.Log().find("-> +208+168 40x24")) << server.Log();

  // Moving it back restores pixels that were sent before: they go again,
  // since what was sent since then differs.
  XMoveWindow(dpy, mover, 150, 150);
  drawer.Sync();
  EXPECT_TRUE(painter.MatchScreen(10000)) << painter.why;
  viewer.Close();
  EXPECT_TRUE(server.Wait(20000));
  EXPECT_EQ(0, server.ExitStatus());
}

}  // namespace
