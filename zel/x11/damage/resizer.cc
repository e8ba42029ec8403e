#include "zel/x11/damage/resizer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "common/x11/owners.h"
#include "framework/logging/processlogfile.h"
#include "runtime/qel.h"
#include "zel/x11/damage/policy.h"
#include "zel/x11/damage/xerrors.h"

namespace zel {
namespace x11 {

using common::graphics::Extent;
using damage::LOG_CATEGORY;
using logging::ProcessLogFile;

struct DisplayResizer::State {
  ::Display* display;
  Window root;
  common::x11::randr::Resources m_pScreenResources;
  // The first CRTC as it was when the resizer was built.
  common::x11::randr::CrtcInfo m_pCrtcInfo;
  RRCrtc crtc = None;
  // The CRTC's own output: modes are added to it and it is what the CRTC is
  // switched on with.
  RROutput output = None;
  // The size of the CRTC's mode, 0 × 0 when it has none.
  Extent savedSize;
};

std::string DisplayResizer::ModeName(Extent size) {
  return MODE_PREFIX + std::to_string(size.width) + "x" + std::to_string(size.height);
}

Extent DisplayResizer::Millimetres(Extent pixels) {
  return Extent(unsigned(double(pixels.width) * 25.4 / 96), unsigned(double(pixels.height) * 25.4 / 96));
}

DisplayResizer::DisplayResizer(_XDisplay* display) : m_pState(new State) {
  m_pState->display = display;
  m_pState->root = DefaultRootWindow(display);
  GetScreenResources();
  XRRScreenResources* res = m_pState->m_pScreenResources.get();
  if (!res || res->ncrtc < 1) return;
  m_pState->crtc = res->crtcs[0];
  m_pState->m_pCrtcInfo.reset(XRRGetCrtcInfo(display, res, m_pState->crtc));
  const XRRCrtcInfo* info = m_pState->m_pCrtcInfo.get();
  if (!info || info->noutput < 1) return;
  m_pState->output = info->outputs[0];
  for (int i = 0; i < res->nmode; ++i)
    if (res->modes[i].id == info->mode) m_pState->savedSize = Extent(res->modes[i].width, res->modes[i].height);
}

DisplayResizer::~DisplayResizer() = default;

void DisplayResizer::GetScreenResources() {
  QEL_ASSERT_MSG(m_pState->m_pScreenResources == nullptr, "m_pScreenResources == nullptr");
  m_pState->m_pScreenResources.reset(XRRGetScreenResourcesCurrent(m_pState->display, m_pState->root));
}

void DisplayResizer::Refresh() {
  m_pState->m_pScreenResources.reset();
  GetScreenResources();
}

unsigned long DisplayResizer::LookupMode(const std::string& name) {
  const XRRScreenResources* res = m_pState->m_pScreenResources.get();
  if (!res) return None;
  for (int i = 0; i < res->nmode; ++i) {
    const XRRModeInfo& m = res->modes[i];
    if (name.size() == m.nameLength && name.compare(0, name.size(), m.name, m.nameLength) == 0) {
      ProcessLogFile::Debug(LOG_CATEGORY, "LookupMode name %s, %d, %d, id 0x%x", name.c_str(), int(m.width),
                            int(m.height), unsigned(m.id));
      return m.id;
    }
  }
  return None;
}

void DisplayResizer::CreateMode(const std::string& name, Extent size) {
  ProcessLogFile::Debug(LOG_CATEGORY, "CreateMode name %s, size %d, %d", name.c_str(), int(size.width),
                        int(size.height));
  XRRModeInfo info = {};
  info.width = size.width;
  info.height = size.height;
  // Xorg's drivers compare modes by their timings, not their names: had the
  // temporary mode the final one's (none), switching from one to the other
  // would change nothing and the CRTC would go on reporting the temporary.
  if (name == TEMP_MODE) {
    info.hTotal = size.width;
    info.vTotal = size.height;
  }
  std::string n = name;
  info.name = &n[0];
  info.nameLength = unsigned(n.size());
  XRRCreateMode(m_pState->display, m_pState->root, &info);
  Refresh();
  if (const RRMode id = LookupMode(name)) XRRAddOutputMode(m_pState->display, m_pState->output, id);
}

void DisplayResizer::DeleteMode(const std::string& name) {
  ProcessLogFile::Debug(LOG_CATEGORY, "DeleteMode name %s", name.c_str());
  const RRMode id = LookupMode(name);
  if (id == None) return;
  XRRDeleteOutputMode(m_pState->display, m_pState->output, id);
  XRRDestroyMode(m_pState->display, id);
  Refresh();
}

int DisplayResizer::SwitchToMode(const std::string& name) {
  ProcessLogFile::Debug(LOG_CATEGORY, "SwitchToMode name %s", name.c_str());
  RRMode id = None;
  RROutput* outputs = nullptr;
  int count = 0;
  if (!name.empty()) {
    id = LookupMode(name);
    outputs = &m_pState->output;
    count = 1;
  }
  XRRScreenResources* res = m_pState->m_pScreenResources.get();
  const Status status =
      res ? XRRSetCrtcConfig(m_pState->display, res, m_pState->crtc, CurrentTime, 0, 0, id, RR_Rotate_0, outputs, count)
          : Status(RRSetConfigFailed);
  ProcessLogFile::Debug(LOG_CATEGORY, "XRRSetCrtcConfig mode 0x%x, status %d", unsigned(id), int(status));
  // Later requests read the resources' time stamp, which the change moved on.
  Refresh();
  return int(status);
}

void DisplayResizer::RevertToDefault() {
  const XRRCrtcInfo* saved = m_pState->m_pCrtcInfo.get();
  const Extent size = m_pState->savedSize;
  ProcessLogFile::Debug(LOG_CATEGORY, "Revert mode size %d %d", int(size.width), int(size.height));
  SwitchToMode("");
  ProcessLogFile::Debug(LOG_CATEGORY, "Revert to screen size %d %d", int(size.width), int(size.height));
  const Extent mm = Millimetres(size);
  XRRSetScreenSize(m_pState->display, m_pState->root, int(size.width), int(size.height), int(mm.width), int(mm.height));
  if (XRRScreenResources* res = m_pState->m_pScreenResources.get())
    XRRSetCrtcConfig(m_pState->display, res, m_pState->crtc, CurrentTime, saved->x, saved->y, saved->mode,
                     saved->rotation, saved->outputs, saved->noutput);
  Refresh();
}

unsigned long DisplayResizer::CurrentCrtcMode() {
  XRRScreenResources* res = m_pState->m_pScreenResources.get();
  if (!res) return None;
  common::x11::randr::CrtcInfo info(XRRGetCrtcInfo(m_pState->display, res, m_pState->crtc));
  return info ? info->mode : None;
}

bool DisplayResizer::Resize(Extent size) {
  ::Display* const dpy = m_pState->display;
  const std::string name = ModeName(size);
  // Nothing to switch or to revert to: leave the screen alone.
  if (!m_pState->m_pScreenResources || m_pState->output == None || m_pState->savedSize.width == 0 ||
      m_pState->savedSize.height == 0) {
    ProcessLogFile::Debug(LOG_CATEGORY, "Resize %s: no CRTC showing an output in a mode", name.c_str());
    return false;
  }

  bool result = false;
  {
    damage::ErrorTrap trap(dpy);
    common::x11::ServerGrab grab(dpy);
    CreateMode(TEMP_MODE, size);
    SwitchToMode("");
    const Extent mm = Millimetres(size);
    ProcessLogFile::Debug(LOG_CATEGORY, "XRRSetScreenSize size %d %d, mmsize %d %d", int(size.width), int(size.height),
                          int(mm.width), int(mm.height));
    XRRSetScreenSize(dpy, m_pState->root, int(size.width), int(size.height), int(mm.width), int(mm.height));
    if (SwitchToMode(TEMP_MODE) != RRSetConfigSuccess) {
      RevertToDefault();
    } else {
      // A leftover of the same size, then the mode of the previous resize.
      DeleteMode(name);
      if (!m_strLastMode.empty()) {
        DeleteMode(m_strLastMode);
        m_strLastMode.clear();
      }
      CreateMode(name, size);
      if (SwitchToMode(name) == RRSetConfigSuccess) {
        m_strLastMode = name;
        int count = 0;
        common::x11::randr::Monitors monitors(XRRGetMonitors(dpy, m_pState->root, True, &count));
        for (int i = 0; monitors && i < count; ++i) XRRDeleteMonitor(dpy, m_pState->root, monitors.get()[i].name);
        result = true;
      } else {
        // The screen keeps the new size in the temporary mode.
        DeleteMode(name);
      }
    }
    // Deleting a mode a CRTC still shows would fail, or leave the CRTC dark.
    if (const RRMode temp = LookupMode(TEMP_MODE)) {
      if (CurrentCrtcMode() != temp) DeleteMode(TEMP_MODE);
    }
  }
  XSync(dpy, False);

  if (result) {
    // Xvfb cannot grow past its start size: the switch may succeed while the
    // screen keeps its old size.
    Window root;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    XGetGeometry(dpy, m_pState->root, &root, &x, &y, &w, &h, &border, &depth);
    if (w != size.width || h != size.height) {
      ProcessLogFile::Debug(LOG_CATEGORY, "Resize %s: the screen is %ux%u", name.c_str(), w, h);
      result = false;
    }
  }
  return result;
}

}  // namespace x11
}  // namespace zel
