/*
 * Holds the RandR steps the layout back ends are built from: measuring a layout, finding or making
 * a mode of a given size, listing, deleting and describing RandR monitors, and turning scales into
 * property data and a DPI. The functions keep no state; each works on the display, resources or
 * list it is given. Those that change the server mostly send requests without checking the
 * outcome, so errors reach whatever X error handler the caller has installed. Modes are looked up
 * before one is created, and a mode has to be off its outputs before DeleteMode.
 */
#include "multimon/x11/server/randr.h"

#include <X11/Xatom.h>

#include <string>

#include "framework/logging/processlogfile.h"
#include "multimon/x11/server/dpiprogram.h"

namespace multimon {
namespace x11 {
namespace server {
namespace randr {

namespace {

using logging::ProcessLogFile;

const char* const MODE_PREFIX = "VantleMode_";
const char* const MONITOR_PREFIX = "VantleMonitor_";

}  // namespace

int LogError(const char* category, XErrorEvent* event) {
  // For an extension request the major code is the extension's opcode and the minor code tells
  // which of its requests failed.
  ProcessLogFile::DebugVerbose(category, "X major %d, minor %d, error %d", int(event->request_code),
                               int(event->minor_code), int(event->error_code));
  return 0;
}

common::graphics::Rectangle GetRange(const MonitorList& list) {
  const common::graphics::Rectangle range = list.GetRange();
  ProcessLogFile::DebugVerbose("multimon.x11.server.MultiMonitor.GetRange", "range: %d %d %u %u", range.x, range.y,
                               range.width, range.height);
  return range;
}

// Widening to 64 bits keeps the product from wrapping, which 32 bits would do above 16909320
// pixels. 1920x1080 gives 508x285: 1080 * 254 / 960 is 285.75 and the fraction is dropped.
common::graphics::Extent GetRangeMM(const common::graphics::Extent& pixels) {
  // 25.4 mm per inch at 96 pixels per inch, in integers.
  return common::graphics::Extent(uint32_t(uint64_t(pixels.width) * 254 / 960),
                                  uint32_t(uint64_t(pixels.height) * 254 / 960));
}

RRMode FindMode(const XRRScreenResources* resources, const common::graphics::Extent& size) {
  for (int i = 0; i < resources->nmode; ++i) {
    const XRRModeInfo& mode = resources->modes[i];
    // Size alone decides; refresh rate and timings are not compared.
    if (mode.width == size.width && mode.height == size.height) {
      ProcessLogFile::DebugVerbose("multimon.x11.server.MultiMonitor.FindMode", "found mode %lx", mode.id);
      return mode.id;
    }
  }
  return None;
}

RRMode FindOutputMode(const XRRScreenResources* resources, const XRROutputInfo* output,
                      const common::graphics::Extent& size) {
  // The output lists only mode ids, so each is looked up in the resources for its size. With the
  // output's list as the outer loop, its order decides between two modes of equal size.
  for (int i = 0; i < output->nmode; ++i)
    for (int j = 0; j < resources->nmode; ++j) {
      const XRRModeInfo& mode = resources->modes[j];
      if (mode.id == output->modes[i] && mode.width == size.width && mode.height == size.height) return mode.id;
    }
  return None;
}

RRMode CreateMode(Display* display, Window root, const common::graphics::Extent& size) {
  const char* const category = "multimon.x11.server.MultiMonitor.CreateMode";
  std::string name = MODE_PREFIX + std::to_string(size.width) + "x" + std::to_string(size.height);
  XRRModeInfo info = {};
  info.width = size.width;
  info.height = size.height;
  // XRRModeInfo borrows the characters, so name has to stay alive and unchanged until
  // XRRCreateMode has returned. A mode name can exist once per server, which is why callers search
  // for a mode of that size first.
  info.name = &name[0];
  info.nameLength = (unsigned int)name.size();
  const RRMode id = XRRCreateMode(display, root, &info);
  ProcessLogFile::DebugVerbose(category, "name %s, id %lx", name.c_str(), id);
  if (id == None) ProcessLogFile::Error(category, "XRRCreateMode failed: name %s", name.c_str());
  return id;
}

void DeleteMode(Display* display, RRMode mode) {
  ProcessLogFile::DebugVerbose("multimon.x11.server.MultiMonitor.DeleteMode", "id %lx", mode);
  // The server rejects this while a CRTC or an output still uses the mode; callers switch the CRTC
  // away and take the mode off the output beforehand.
  XRRDestroyMode(display, mode);
}

void GetCurrentMonitors(Display* display, Window root, MonitorList& list) {
  const char* const category = "multimon.x11.server.MultiMonitor.GetCurrentMonitors";
  list.Clear();
  int count = 0;
  Monitors monitors(XRRGetMonitors(display, root, True, &count));
  // A count of -1 means the request failed; the list, cleared above, then stays empty. The loop
  // also tests the pointer, so a null result with another count is not read.
  if (count == -1) {
    ProcessLogFile::DebugVerbose(category, "%s", "Cannot retrieve any monitors");
    return;
  }
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& info = monitors.get()[i];
    std::string name;
    if (char* atomName = XGetAtomName(display, info.name)) {
      name = atomName;
      XFree(atomName);
    }
    const common::graphics::Rectangle rect(info.x, info.y, uint32_t(info.width), uint32_t(info.height));
    // RandR reports no scale, hence the fixed 100. The name stays empty if the atom could not be
    // resolved.
    Monitor m(name, rect, rect, info.primary != 0, 100);
    LogMonitor(category, m);
    list.Add(std::move(m));
  }
}

void DeleteCurrentMonitors(Display* display, Window root, const char* category, const char* prefix) {
  MonitorList current;
  // Works from a copy taken before the first deletion, so removing monitors does not disturb the
  // loop. Interning the name again yields the atom it was read from.
  GetCurrentMonitors(display, root, current);
  for (const Monitor& m : current) {
    ProcessLogFile::DebugVerbose(category, "%s%s", prefix, m.name.c_str());
    XRRDeleteMonitor(display, root, XInternAtom(display, m.name.c_str(), False));
  }
}

std::string MonitorName(const MonitorList& list, size_t i) {
  return list[i].name.empty() ? MONITOR_PREFIX + std::to_string(i) : list[i].name;
}

bool SetMonitor(Display* display, Window root, const MonitorList& list, size_t i, RROutput output) {
  // Room for the outputs is part of the allocation, so the count given here must match what is
  // stored below: one slot is filled with an output, none without.
  XRRMonitorInfo* info = XRRAllocateMonitor(display, output != None ? 1 : 0);
  if (!info) return false;
  const Monitor& m = list[i];
  const common::graphics::Extent mm = GetRangeMM(m.rect.Size());
  info->name = XInternAtom(display, MonitorName(list, i).c_str(), False);
  info->primary = m.primary ? True : False;
  info->automatic = False;
  info->x = m.rect.x;
  info->y = m.rect.y;
  info->width = int(m.rect.width);
  info->height = int(m.rect.height);
  info->mwidth = int(mm.width);
  info->mheight = int(mm.height);
  if (output != None) info->outputs[0] = output;
  XRRSetMonitor(display, root, info);
  XRRFreeMonitors(info);
  return true;
}

std::vector<uint32_t> GetScaleFactorData(const MonitorList& list) {
  // Scales of 100, 150 (primary) and 200 become 150, 100, 200. A second monitor marked primary is
  // in neither group: 150 (primary), 125 (primary) and 100 become 150, 100, 0. Each monitor adds
  // at most one value, so next stays within the vector.
  std::vector<uint32_t> data(list.GetCount(), 0);
  size_t next = 0;
  const Monitor* primary = nullptr;
  for (const Monitor& m : list)
    if (m.primary) {
      primary = &m;
      break;
    }
  if (primary) data[next++] = primary->scale;
  for (const Monitor& m : list)
    if (!m.primary) data[next++] = m.scale;
  return data;
}

void SetDPI(const MonitorList& list, const std::string& program) {
  const char* const category = "multimon.x11.server.MultiMonitor.SetDPI";
  // Scales of 150 for the primary and 125 for another monitor give 125 % and so a DPI of 120. The
  // value is logged even when no program is configured.
  const uint32_t dpi = ComputeDpi(list);
  ProcessLogFile::Debug(category, "Script: %s, dpi:%u", program.c_str(), dpi);
  if (!program.empty()) StartDpiProgram(program, dpi, category);
}

}  // namespace randr
}  // namespace server
}  // namespace x11
}  // namespace multimon
