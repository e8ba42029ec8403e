// The X back ends' error guard on a private Xvfb: only the errors of requests
// made under it are dropped; older and later ones reach the handler before it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <vector>

#include "common/x11/ignoreerrors.h"
#include "tests/support/xvfbsuite.h"

namespace {

std::vector<unsigned long> g_seen;  // serials the outer handler saw
int Outer(Display*, XErrorEvent* e) {
  g_seen.push_back(e->serial);
  return 0;
}

class IgnoreErrorsTest : public kit::XvfbSuite<64, 64> {};

TEST_F(IgnoreErrorsTest, OnlyTheGuardedRequestsLoseTheirErrors) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  g_seen.clear();
  XErrorHandler before = XSetErrorHandler(Outer);
  const Window bogus = 0x7FFFFFF;
  const unsigned long early = NextRequest(dpy);
  XMapWindow(dpy, bogus);  // not yet answered when the guard starts
  {
    common::x11::IgnoreErrors outer(dpy);
    XMapWindow(dpy, bogus);
    {
      common::x11::IgnoreErrors inner(dpy);
      XUnmapWindow(dpy, bogus);
    }
    XMapWindow(dpy, bogus);
  }
  EXPECT_EQ(Outer, XSetErrorHandler(Outer)) << "the outer handler is back";
  const unsigned long late = NextRequest(dpy);
  XMapWindow(dpy, bogus);
  XSync(dpy, False);
  EXPECT_EQ((std::vector<unsigned long>{early, late}), g_seen);
  XSetErrorHandler(before);
  XCloseDisplay(dpy);
}

std::vector<unsigned long> g_reported;  // serials the guard's report heard
int Report(Display*, XErrorEvent* e) {
  g_reported.push_back(e->serial);
  return 0;
}

TEST_F(IgnoreErrorsTest, AGuardThatDoesNotWaitDropsOnlyWhatArrivedWhileItLived) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  g_seen.clear();
  g_reported.clear();
  XErrorHandler before = XSetErrorHandler(Outer);
  const Window bogus = 0x7FFFFFF;
  unsigned long roundTrip = 0, unanswered = 0;
  {
    common::x11::IgnoreErrors guard(dpy, Report, false);
    unanswered = NextRequest(dpy);
    XMapWindow(dpy, bogus);  // answered before the round trip below is
    roundTrip = NextRequest(dpy);
    Window root;
    int x, y;
    unsigned w, h, b, d;
    EXPECT_FALSE(XGetGeometry(dpy, bogus, &root, &x, &y, &w, &h, &b, &d));
  }
  // Both errors were in when the round trip returned; later ones go on.
  EXPECT_EQ((std::vector<unsigned long>{unanswered, roundTrip}), g_reported);
  const unsigned long late = NextRequest(dpy);
  { common::x11::IgnoreErrors guard(dpy, Report, false); }
  XMapWindow(dpy, bogus);
  XSync(dpy, False);
  EXPECT_EQ((std::vector<unsigned long>{late}), g_seen);
  XSetErrorHandler(before);
  XCloseDisplay(dpy);
}

}  // namespace
