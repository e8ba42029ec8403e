// RandR steps shared by the two layout back ends; a layout is applied under
// the shared X error guard, reporting with LogError, and the server grab.
// Private to the back ends, which keep Xlib and Xrandr to themselves.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/x11/owners.h"
#include "multimon/monitor.h"

namespace multimon {
namespace x11 {
namespace server {
namespace randr {

using common::x11::randr::CrtcInfo;
using common::x11::randr::Monitors;
using common::x11::randr::OutputInfo;
using common::x11::randr::Resources;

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
