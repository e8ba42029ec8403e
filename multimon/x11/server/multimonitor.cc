/*
 * Applies a monitor layout to an X screen that a single CRTC shows as a whole. The constructor
 * attaches to the layout source and registers for RandR screen events; after that the source calls
 * OnMonitors, which replaces the RandR monitors, fits screen and CRTC to the bounding box and then
 * publishes scales and DPI. Those changes run under an error trap and a server grab, so a failing
 * request is logged and the sequence goes on. OnEvent feeds size changes back into Xlib's screen
 * data, which the rollback in OnMonitors reads. Source and display are held by reference and must
 * outlive the object.
 */
#include "multimon/x11/server/multimonitor.h"

#include <X11/Xatom.h>

#include "common/x11/ignoreerrors.h"
#include "common/x11/xdisplaybase.h"
#include "framework/logging/processlogfile.h"
#include "multimon/x11/server/randr.h"

namespace multimon {
namespace x11 {
namespace server {

namespace {

using logging::ProcessLogFile;

const char* const CATEGORY = "multimon.x11.server.MultiMonitor";
const char* const CATEGORY_INITIALISE = "multimon.x11.server.MultiMonitor.Initialise";
const char* const CATEGORY_ON_MONITORS = "multimon.x11.server.MultiMonitor.OnMonitors";
const char* const CATEGORY_ON_SET = "multimon.x11.server.MultiMonitor.OnSetMonitors";

int LogIgnored(Display*, XErrorEvent* event) { return randr::LogError(CATEGORY, event); }

}  // namespace

// Hands the display's events to the back end; kept apart so that the public
// header needs no Xlib.
class MultiMonitor::EventHandler final : public common::x11::XDisplayBase::IEventHandler {
 public:
  explicit EventHandler(MultiMonitor& owner) : m_owner(owner) {}
  bool OnEvent(XEvent& event) override { return m_owner.OnEvent(event); }

 private:
  MultiMonitor& m_owner;
};

MultiMonitor::MultiMonitor(IMultiMonitor& source, common::x11::XDisplayBase& display, std::string dpiProgram)
    : m_source(source),
      m_display(display),
      m_dpiProgram(std::move(dpiProgram)),
      m_pEventHandler(new EventHandler(*this)) {
  m_source.AttachNotify(*this);
  Initialise();
}

MultiMonitor::~MultiMonitor() {
  // X events stop first, then layouts. Both calls still use the display and the source, so neither
  // may be destroyed before this object.
  Terminate();
  m_source.DetachNotify(*this);
}

void MultiMonitor::Initialise() {
  if (m_initialised) return;
  // Set before the checks, so a failed query is final: a later call returns at once and does not
  // try again.
  m_initialised = true;
  Display* d = m_display.GetDisplay();
  int errorBase = 0, major = 0, minor = 0;
  if (!d || !XRRQueryExtension(d, &m_eventBase, &errorBase) || !XRRQueryVersion(d, &major, &minor)) {
    ProcessLogFile::Error(CATEGORY_INITIALISE, "%s", "RandR extension missing");
    return;
  }
  // Any major version from 2 on counts as having everything. Version 1.4, for example, sets the
  // first three flags and leaves m_has15 false, so the method gives up below without listening.
  if (major >= 2) {
    m_has12 = m_has13 = m_has14 = m_has15 = true;
  } else if (major == 1) {
    m_has12 = minor >= 2;
    m_has13 = minor >= 3;
    m_has14 = minor >= 4;
    m_has15 = minor >= 5;
  }
  ProcessLogFile::DebugVerbose(CATEGORY_INITIALISE, "RandR extension has 1.2 %d, has 1.3 %d, has 1.4 %d, has 1.5 %d",
                               int(m_has12), int(m_has13), int(m_has14), int(m_has15));
  if (!m_has15) {
    ProcessLogFile::Error(CATEGORY_INITIALISE, "%s", "RandR extension is not 1.5 capable");
    return;
  }
  // The flush sends the selection now; otherwise it would sit in Xlib's output buffer until some
  // later request.
  XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
  XFlush(d);
  m_display.AddEventHandler(m_pEventHandler.get());
  m_listening = true;
}

void MultiMonitor::Terminate() {
  // Does nothing when Initialise gave up or on a second call, so the handler is removed once for
  // the one time it was added.
  if (!m_listening) return;
  m_display.RemoveEventHandler(m_pEventHandler.get());
  m_listening = false;
}

bool MultiMonitor::OnEvent(XEvent& event) {
  if (event.type == m_eventBase + RRScreenChangeNotify) {
    ProcessLogFile::DebugVerbose("multimon.x11.server.MultiMonitor.OnEvent", "RRScreenChangeNotify: type %d",
                                 event.type);
    // Without this, DisplayWidth and DisplayHeight would go on returning the size from before the
    // change.
    XRRUpdateConfiguration(&event);
  }
  return true;
}

void MultiMonitor::OnMonitors(const MonitorList& list) {
  Display* d = m_display.GetDisplay();
  if (!d) return;
  const Window root = DefaultRootWindow(d);
  const common::graphics::Rectangle range = randr::GetRange(list);
  const common::graphics::Extent rangeMM = randr::GetRangeMM(range.Size());
  ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "count %zu", list.GetCount());
  for (const Monitor& m : list) LogMonitor("multimon.server.x11.MultiMonitor.OnMonitors", m);

  randr::Resources resources(XRRGetScreenResources(d, root));
  if (!resources) {
    ProcessLogFile::DebugVerbose(CATEGORY_ON_SET, "%s", "Cannot get XRR screen resources");
    return;
  }
  // Released in reverse: ungrab, wait for the replies, restore the handler,
  // then the resources are freed.
  common::x11::IgnoreErrors trap(d, LogIgnored);
  common::x11::ServerGrab grab(d);

  randr::DeleteCurrentMonitors(d, root, CATEGORY_ON_SET, "XRRDeleterMonitor ");
  // There is one real output to show, so the first monitor gets it and the others are described
  // without outputs. Clients still see them as separate monitors inside the one picture.
  const RROutput firstOutput = resources->noutput > 0 ? resources->outputs[0] : None;
  for (size_t i = 0; i < list.GetCount(); ++i) {
    const Monitor& m = list[i];
    if (!randr::SetMonitor(d, root, list, i, i == 0 ? firstOutput : None)) {
      ProcessLogFile::DebugVerbose(CATEGORY_ON_SET, "%s", "Cannot allocate XRR monitor");
      continue;
    }
    ProcessLogFile::DebugVerbose(
        CATEGORY_ON_SET, "XRRSetMonitor %s, %d %d %u %u, primary %d, desktop scale factor %u%%",
        randr::MonitorName(list, i).c_str(), m.rect.x, m.rect.y, m.rect.width, m.rect.height, int(m.primary), m.scale);
  }

  // The CRTC's state before the change. It supplies rotation and outputs for the new
  // configuration, and position and mode for the way back if that fails.
  const RRCrtc crtc = resources->ncrtc > 0 ? resources->crtcs[0] : None;
  randr::CrtcInfo info(crtc != None ? XRRGetCrtcInfo(d, resources.get(), crtc) : nullptr);
  if (!info) {
    ProcessLogFile::Warning(CATEGORY_ON_SET, "XRRGetCrtcInfo failed for id %lx", crtc);
    XRRSetScreenSize(d, root, int(range.width), int(range.height), int(rangeMM.width), int(rangeMM.height));
  } else {
    RRMode mode = randr::FindMode(resources.get(), range.Size());
    if (mode == None) mode = randr::CreateMode(d, root, range.Size());
    // Two 1920x1080 monitors side by side need one mode of 3840x1080. If the CRTC already shows
    // that mode, as when only scales or names changed, screen and CRTC are left alone.
    if (mode != None && mode != info->mode) {
      // The CRTC goes off first because the X server refuses a screen size that an active CRTC
      // does not fit into. The mode must then be on the output's list before a CRTC can show it
      // there, so XRRAddOutputMode comes ahead of the second configuration.
      XRRSetCrtcConfig(d, resources.get(), crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
      XRRSetScreenSize(d, root, int(range.width), int(range.height), int(rangeMM.width), int(rangeMM.height));
      if (firstOutput != None) XRRAddOutputMode(d, firstOutput, mode);
      const Status status = XRRSetCrtcConfig(d, resources.get(), crtc, CurrentTime, range.x, range.y, mode,
                                             info->rotation, info->outputs, info->noutput);
      if (status != Success) {
        ProcessLogFile::DebugVerbose(CATEGORY_ON_SET, "XRRSetCrtcConfig status %d", int(status));
        // Xlib's screen data changes only when OnEvent handles the screen-change event, so these
        // macros still give the size from before the resize. The screen is restored first, then
        // the CRTC with its saved mode.
        const int screen = DefaultScreen(d);
        XRRSetScreenSize(d, root, DisplayWidth(d, screen), DisplayHeight(d, screen), DisplayWidthMM(d, screen),
                         DisplayHeightMM(d, screen));
        XRRSetCrtcConfig(d, resources.get(), crtc, CurrentTime, info->x, info->y, info->mode, info->rotation,
                         info->outputs, info->noutput);
      } else if (info->mode != None) {
        // The replaced mode leaves the output before it is destroyed, since the server refuses to
        // destroy a mode that is still in use. Without this cleanup each new layout size would
        // leave another mode behind.
        if (firstOutput != None) XRRDeleteOutputMode(d, firstOutput, info->mode);
        randr::DeleteMode(d, info->mode);
      }
    }
  }
  SetScaleFactorRootProperty(list);
  // Still under the server grab. A program that connects to this display is served only after the
  // ungrab, which works because nothing here waits for it to finish.
  randr::SetDPI(list, m_dpiProgram);
}

void MultiMonitor::SetScaleFactorRootProperty(const MonitorList& list) {
  const char* const category = "multimon.x11.server.MultiMonitor.SetScaleFactorRootProperty";
  Display* d = m_display.GetDisplay();
  ProcessLogFile::Debug(category, "Setting %s property on root window", PROPERTY_VANTLE_SCALE);
  const std::vector<uint32_t> data = randr::GetScaleFactorData(list);
  // Format 32 data is an array of longs on the client side.
  std::vector<long> values(data.begin(), data.end());
  const int result =
      XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, PROPERTY_VANTLE_SCALE, False), XA_INTEGER, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
  // Xlib answers 1 for every request sent; errors arrive at the handler.
  if (result == 0) ProcessLogFile::Error(category, "XChangeProperty fails with %d", result);
}

}  // namespace server
}  // namespace x11
}  // namespace multimon
