// A capture under test: the X connection as the loop's event source, a fake
// display below the capture recording what reaches it, and the capture over
// a window (the root unless told). Built inside kit::RunInLoop.
#pragma once

#include <X11/Xlib.h>

#include <vector>

#include "common/x11/xdisplaybase.h"
#include "tests/kit/loop.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/x11/damage/display.h"

namespace kit {

struct CaptureRig {
  common::x11::XDisplay x;
  FakeDisplay fake;
  zel::x11::damage::Display capture;

  explicit CaptureRig(Window window = 0)
      : capture(Capturing(fake), x, window ? window : DefaultRootWindow(x.GetDisplay())) {}

  ::Display* Dpy() const { return x.GetDisplay(); }
  std::vector<DisplayCall> Blts() const { return fake.Renders(); }
  bool WaitRenders(size_t n, unsigned timeoutMs = 5000) {
    return RunUntil([&] { return fake.Renders().size() >= n; }, timeoutMs);
  }
  // The X server reports a new damage object's whole window as damaged: the
  // first primitive is the whole window. Waits for it and forgets it.
  bool Primed() {
    const zel::Image& fb = capture.FrameBuffer();
    const common::graphics::Rectangle all(0, 0, fb.GetExtent().width, fb.GetExtent().height);
    if (!WaitRenders(1) || fake.Renders()[0].dst != all) return false;
    fake.ClearCalls();
    return true;
  }

 private:
  static FakeDisplay* Capturing(FakeDisplay& f) {
    f.SetCapture(true);
    return &f;
  }
};

// Whether every pixel of area lies in one of the rectangles.
inline bool Covers(const std::vector<DisplayCall>& calls, const common::graphics::Rectangle& area) {
  for (uint32_t y = 0; y < area.height; ++y)
    for (uint32_t x = 0; x < area.width; ++x) {
      const int64_t px = area.x + int64_t(x), py = area.y + int64_t(y);
      bool in = false;
      for (const DisplayCall& c : calls)
        in = in || (px >= c.dst.x && px < c.dst.x + int64_t(c.dst.width) && py >= c.dst.y &&
                    py < c.dst.y + int64_t(c.dst.height));
      if (!in) return false;
    }
  return true;
}

}  // namespace kit
