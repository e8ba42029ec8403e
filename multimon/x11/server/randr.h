// RandR steps shared by the two layout back ends, and the guards a layout's
// application runs under: X errors go to the back end's own handler until
// every reply is in, and the server grab is released on every way out.
// Private to the back ends, which keep Xlib and Xrandr to themselves.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "multimon/monitor.h"

namespace multimon {
namespace x11 {
namespace server {
namespace randr {

struct FreeResources {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct FreeCrtcInfo {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
struct FreeOutputInfo {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct FreeMonitors {
  void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};
typedef std::unique_ptr<XRRScreenResources, FreeResources> Resources;
typedef std::unique_ptr<XRRCrtcInfo, FreeCrtcInfo> CrtcInfo;
typedef std::unique_ptr<XRROutputInfo, FreeOutputInfo> OutputInfo;

// Installs handler in place of the process's X error handler. On leaving it
// waits for the replies to everything sent meanwhile, so their errors still
// reach handler, then puts the previous one back.
class ErrorTrap {
 public:
  ErrorTrap(Display* display, XErrorHandler handler);
  ~ErrorTrap();

 private:
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  Display* m_pDisplay;
  XErrorHandler m_previous;
};

// Holds the server grab from construction to destruction.
class ServerGrab {
 public:
  explicit ServerGrab(Display* display) : m_pDisplay(display) { XGrabServer(display); }
  ~ServerGrab() { XUngrabServer(m_pDisplay); }

 private:
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  Display* m_pDisplay;
};

// The error handler's log line under category; always 0 (handled).
int LogError(const char* category, XErrorEvent* event);

// The list's bounding rectangle, logged.
common::graphics::Rectangle GetRange(const MonitorList& list);
// Millimetres of a pixel size at 96 DPI, truncated.
common::graphics::Extent GetRangeMM(const common::graphics::Extent& pixels);
// The first mode of the resources with exactly that size, else None.
RRMode FindMode(const XRRScreenResources* resources, const common::graphics::Extent& size);
// Whether one of the output's own modes has that size: its id, else None.
RRMode FindOutputMode(const XRRScreenResources* resources, const XRROutputInfo* output,
                      const common::graphics::Extent& size);
// A mode "VantleMode_<w>x<h>" with all timings 0; None when creation fails.
RRMode CreateMode(Display* display, Window root, const common::graphics::Extent& size);
void DeleteMode(Display* display, RRMode mode);
// The active RandR monitors, each named by its atom, scale 100.
void GetCurrentMonitors(Display* display, Window root, MonitorList& list);
// Deletes every active RandR monitor, each logged as prefix and its name.
void DeleteCurrentMonitors(Display* display, Window root, const char* category, const char* prefix);
// The RandR name of monitor i: the viewer's, else "VantleMonitor_<i>".
std::string MonitorName(const MonitorList& list, size_t i);
// Describes monitor i on the root window with the given outputs (none when
// output is None); false when the description could not be allocated.
bool SetMonitor(Display* display, Window root, const MonitorList& list, size_t i, RROutput output);
// One value per monitor: the first primary's scale, then those of the
// monitors not marked primary in list order; entries left over are 0.
std::vector<uint32_t> GetScaleFactorData(const MonitorList& list);
// The applied layout's DPI handed to the program, when one is configured.
void SetDPI(const MonitorList& list, const std::string& program);

}  // namespace randr
}  // namespace server
}  // namespace x11
}  // namespace multimon
