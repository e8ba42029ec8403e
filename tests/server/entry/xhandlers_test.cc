// The X error handler: the Fatal line, the metrics close, the hand-over to
// the handler it replaced, on a real protocol error from a private Xvfb.
#include <gtest/gtest.h>

#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "framework/logging/processlogfile.h"
#include "server/entry/runfiles.h"
#include "tests/support/xvfb.h"

namespace xd = zelutils::server::xdamage;

namespace {

// Provokes a real X protocol error and checks that the installed handler logs it, closes the
// metrics file and calls the handler that was there before. Previous stands in for that earlier
// handler and records its calls in these globals, which the test reads after XSync.
int g_previousCalls = 0;
unsigned char g_previousCode = 0;
int Previous(Display*, XErrorEvent* e) {
  ++g_previousCalls;
  g_previousCode = e->error_code;
  // Xlib ignores the value an error handler returns.
  return 0;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(XHandlersTest, ProtocolErrorLogsClosesMetricsAndHandsOver) {
  kit::Xvfb x(64, 64);
  ASSERT_TRUE(x.Running());
  char tmpl[] = "/tmp/zel-xh-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  xd::g_strLogPath = xd::RunFilePath(dir, ".log");
  std::string metrics = xd::RunFilePath(dir, ".metrics");
  {
    logging::ProcessLogFile log(xd::g_strLogPath, 1);
    ASSERT_TRUE(xd::OpenMetrics(metrics));
    // Previous must be set first: installed afterwards, it would replace the handler under test
    // instead of being called by it.
    XSetErrorHandler(Previous);
    xd::InstallXErrorHandlers();
    Display* d = XOpenDisplay(x.Name().c_str());
    ASSERT_NE(nullptr, d);
    XDestroyWindow(d, 0x7fffff);  // no such window
    // XDestroyWindow only queues the request. XSync sends it and waits for the server, so the
    // error has been handled before the checks.
    XSync(d, False);
    EXPECT_EQ(1, g_previousCalls);
    EXPECT_EQ(BadWindow, g_previousCode);
    EXPECT_FALSE(xd::MetricsOpen());
    XCloseDisplay(d);
  }
  std::string log = Slurp(xd::g_strLogPath);
  // DestroyWindow is core request 4 with minor code 0, and BadWindow is error 3; the serial number
  // between them is left open.
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-9]+\\.[0-9]{9} F zelutils\\.server\\.xdamage\\.ErrorHandler\t"
                                               "Request 4\\.0 [0-9]+ failed with error code: 3\n")))
      << log;
  std::string m = Slurp(metrics);
  EXPECT_TRUE(std::regex_match(m, std::regex("[0-9]+\topen\t0\n[0-9]+\tclose\t0\n"))) << m;
  unlink(xd::g_strLogPath.c_str());
  unlink(metrics.c_str());
  rmdir(dir.c_str());
}

}  // namespace
