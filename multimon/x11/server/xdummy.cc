/*
 * Applies a layout to an X screen with several CRTCs and outputs, giving each monitor an output
 * and CRTC of its own, and defends it against other clients. Viewer layouts come in through
 * OnMonitors and repeats through OnMonitorChangeEvent; both end in Apply, which checks the layout
 * first and then rebuilds the configuration under an error trap and a server grab. Apply records
 * the layout and the request serial it ended at, and OnEvent compares later screen changes with
 * them. A foreign resize schedules a delayed repeat, up to a limit. Under GNOME a second timer
 * makes the clients repaint.
 */
#include "multimon/x11/server/xdummy.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/x11/ignoreerrors.h"
#include "common/x11/xdisplaybase.h"
#include "framework/logging/processlogfile.h"
#include "multimon/x11/server/randr.h"
#include "runtime/qel.h"

namespace multimon {
namespace x11 {
namespace server {

namespace {

using logging::ProcessLogFile;

const char* const CATEGORY = "multimon.x11.server.XDummy";
const char* const CATEGORY_ON_MONITORS = "multimon.x11.server.XDummy.OnMonitors";

int LogIgnored(Display*, XErrorEvent* event) { return randr::LogError(CATEGORY, event); }

// Each output of the layout gets the scale of the monitor it shows. RandR
// monitors that do not match the layout just applied (another client's,
// several outputs, an output the layout does not use) are skipped.
void SetScaleFactorOutputProperty(Display* d, Window root, const MonitorList& list,
                                  const XRRScreenResources* resources) {
  const char* const category = "multimon.x11.server.XDummy.SetScaleFactorOutputProperty";
  int count = 0;
  // Reads back what the server now holds instead of trusting the requests sent before, so a
  // monitor that was not accepted gets no property through this loop.
  randr::Monitors monitors(XRRGetMonitors(d, root, True, &count));
  if (count == -1) {
    ProcessLogFile::DebugVerbose(category, "%s", "Cannot retrieve any monitors");
    return;
  }
  const Atom property = XInternAtom(d, MultiMonitor::PROPERTY_VANTLE_SCALE, False);
  for (int k = 0; monitors && k < count; ++k) {
    const XRRMonitorInfo& m = monitors.get()[k];
    if (m.noutput != 1) {
      ProcessLogFile::Error(category, "RandR monitor %d has %d outputs; its scale is not set", k, m.noutput);
      continue;
    }
    // Apply puts monitor i on output i, so the index of the matching output is also the index of
    // the scale. The bound on noutput keeps the search inside the array when the layout is longer
    // than the output list; reaching the end means no match.
    size_t i = 0;
    while (i < list.GetCount() && (int(i) >= resources->noutput || resources->outputs[i] != m.outputs[0])) ++i;
    if (i == list.GetCount()) {
      ProcessLogFile::Error(category,
                            "RandR monitor %d on output 0x%lx is not part of the layout; its scale is not set", k,
                            m.outputs[0]);
      continue;
    }
    // Xlib takes format 32 data as longs, so the address of a 32-bit integer would make it read
    // too far on 64-bit systems.
    const long scale = long(list[i].scale);
    ProcessLogFile::Debug(category, "Setting %s property on output 0x%lx, scale %ld%%",
                          MultiMonitor::PROPERTY_VANTLE_SCALE, m.outputs[0], scale);
    XRRChangeOutputProperty(d, m.outputs[0], property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&scale), 1);
  }
  monitors.reset();
  // Waits until the server has handled the property requests, so that their errors arrive while
  // the caller's trap is still installed.
  XSync(d, False);
}

// Whether the window manager calls itself GNOME. Runs under the back end's
// error handler: the window named on the root may be gone already.
bool IsGnomeDesktop(Display* d) {
  const char* const category = "multimon.x11.server.XDummy.IsGnomeDesktop";
  common::x11::IgnoreErrors trap(d, LogIgnored);
  bool gnome = false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Follows the EWMH convention: the root window's property names a window owned by the window
  // manager, and that window carries the manager's name. The length of 1 is in 32-bit units,
  // enough for one window id.
  int result = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                  False, XA_WINDOW, &type, &format, &items, &after, &data);
  ProcessLogFile::DebugVerbose(category, "_NET_SUPPORTING_WM_CHECK result: %d", result);
  if (result == Success && type == XA_WINDOW && format == 32 && items == 1 && data) {
    // Format 32 items arrive as unsigned longs whatever their size on the wire.
    const Window wm = Window(reinterpret_cast<unsigned long*>(data)[0]);
    XFree(data);
    // Cleared because data is passed to a second query and freed again at the end; a query that
    // fails without storing a pointer would otherwise lead to a double free.
    data = nullptr;
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    // Lengths count 32-bit units, so up to 4096 bytes of the name are read. If the window has
    // vanished, the result is not Success and the answer stays false.
    result = XGetWindowProperty(d, wm, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type, &format,
                                &items, &after, &data);
    ProcessLogFile::DebugVerbose(category, "XGetWindowProperty result: %d", result);
    if (result == Success && type == utf8 && format == 8 && data) {
      // Xlib ends property data with a zero byte of its own.
      const char* name = reinterpret_cast<const char*>(data);
      ProcessLogFile::DebugVerbose(category, "window name: %s", name);
      gnome = strstr(name, "GNOME") != nullptr;
    }
  }
  if (data) XFree(data);
  ProcessLogFile::DebugVerbose(category, "returns %d", int(gnome));
  return gnome;
}

}  // namespace

XDummy::XDummy(IMultiMonitor& source, common::x11::XDisplayBase& display, std::string dpiProgram)
    : MultiMonitor(source, display, std::move(dpiProgram)) {}

XDummy::~XDummy() {
  // Both timer callbacks capture this, so they are cancelled before the members they use go away.
  m_reinstate.Remove();
  m_refresh.Remove();
}

// Decides whether a screen change needs an answer. Events that arrive before any layout was
// applied, during an application or with a serial below m_appliedSerial are passed over: with 500
// recorded, an event of serial 499 is ignored and one of serial 500 is examined. What remains is
// compared with the wanted size and answered by a delayed repeat unless the limit is reached.
bool XDummy::OnEvent(XEvent& event) {
  if (event.type != GetEventBase() + RRScreenChangeNotify) return true;
  const XRRScreenChangeNotifyEvent& change = reinterpret_cast<const XRRScreenChangeNotifyEvent&>(event);
  ProcessLogFile::DebugVerbose("multimon.x11.server.XDummy.OnEvent",
                               "RRScreenChangeNotify: type %d, width %d, height %d", event.type, change.width,
                               change.height);
  // Comes before the early returns, so Xlib's screen size also follows the changes this object
  // made itself.
  XRRUpdateConfiguration(&event);
  // Changes made before the last application ended are its own or were
  // overwritten by it.
  if (m_lastLayout.Empty() || m_applying || change.serial < m_appliedSerial) return true;
  // Only the overall size is compared. Another client that moves monitors around without resizing
  // the screen is not answered.
  const common::graphics::Rectangle range = m_lastLayout.GetRange();
  if (uint32_t(change.width) == range.width && uint32_t(change.height) == range.height) return true;
  ProcessLogFile::DebugVerbose("multimon.x11.server.XDummy.OnEvent",
                               "Screen size does not match requested: width %d, height %d", int(range.width),
                               int(range.height));
  // Enough quiet time since the last repeat ends the streak, so the count starts again from zero.
  if (QELTimeNow() - m_lastReinstate > REINSTATE_WINDOW_NS) {
    m_reinstates = 0;
    m_yielded = false;
  }
  // Without a limit, two clients that each insist on their own size would resize the screen
  // forever. m_yielded keeps the warning to one per streak.
  if (m_reinstates >= REINSTATE_LIMIT) {
    if (!m_yielded)
      ProcessLogFile::Warning("multimon.x11.server.XDummy.OnEvent",
                              "Screen changed by another client after %u re-applied layouts; leaving it as it is",
                              m_reinstates);
    m_yielded = true;
    return true;
  }
  // Replaces a repeat that is still waiting, so a burst of changes leads to one repeat, timed from
  // the last of them.
  m_reinstate.Remove();
  m_reinstateTimer.SetDelay(REINSTATE_DELAY_NS);
  m_reinstate.AddOnce(m_reinstateTimer, [this] { OnMonitorChangeEvent(); });
  return true;
}

void XDummy::OnMonitorChangeEvent() {
  ProcessLogFile::DebugVerbose("multimon.x11.server.XDummy.OnMonitorChangeEvent", "%s", "Re-instate our monitors!!!");
  // Counted before the attempt, so a repeat that Apply rejects also uses up the limit.
  ++m_reinstates;
  m_lastReinstate = QELTimeNow();
  // A copy, because Apply takes its list by reference and assigns m_lastLayout from it before it
  // is done.
  const MonitorList layout = m_lastLayout;
  Apply(layout);
}

void XDummy::OnMonitors(const MonitorList& list) {
  // A new layout from the viewer starts with a full allowance of repeats. Repeats call Apply
  // directly, or they would reset their own count. A rejected layout changes neither the counters
  // nor m_lastLayout, so the previous one stays defended.
  if (Apply(list)) {
    m_reinstates = 0;
    m_yielded = false;
  }
}

// Returns false only from the checks at the top, before anything in the server has changed. Once
// the rebuild starts the result is true, even if single monitors could not be set up: those are
// logged and skipped, and the layout still becomes the one OnEvent defends.
bool XDummy::Apply(const MonitorList& list) {
  Display* d = m_display.GetDisplay();
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  const common::graphics::Rectangle range = randr::GetRange(list);
  const common::graphics::Extent rangeMM = randr::GetRangeMM(range.Size());
  const int count = int(list.GetCount());
  ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "count %zu", list.GetCount());
  for (const Monitor& m : list) LogMonitor(CATEGORY_ON_MONITORS, m);

  randr::Resources resources(XRRGetScreenResources(d, root));
  if (!resources) {
    ProcessLogFile::Error(CATEGORY_ON_MONITORS, "%s", "Cannot get XRR screen resources");
    return false;
  }
  ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "Screen has %d Crtcs", resources->ncrtc);
  // Each monitor needs a CRTC and an output to itself, so three monitors on a screen with two
  // CRTCs are turned down here.
  if (resources->ncrtc < count) {
    ProcessLogFile::Error(CATEGORY_ON_MONITORS, "Screen only supports %d monitors but %d monitors requested",
                          resources->ncrtc, count);
    return false;
  }
  ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "Screen has %d outputs", resources->noutput);
  if (resources->noutput < count) {
    ProcessLogFile::Error(CATEGORY_ON_MONITORS, "Screen only supports %d outputs but %d outputs needed",
                          resources->noutput, count);
    return false;
  }
  // If the query fails these stay 0, and the maximum of 0 then rejects any layout with a non-zero
  // size.
  int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
  XRRGetScreenSizeRange(d, root, &minWidth, &minHeight, &maxWidth, &maxHeight);
  ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS,
                               "XRRGetScreenSizeRange minWidth=%d, minHeight=%d, maxWidth=%d, maxHeight=%d", minWidth,
                               minHeight, maxWidth, maxHeight);
  // As 64-bit signed values the unsigned extents compare correctly with the int limits. The
  // bounding box must also start at the origin: a monitor placed at x = -1920 makes range.x
  // negative and the layout is rejected.
  const int64_t width = range.width, height = range.height;
  if (range.x != 0 || range.y != 0 || width < minWidth || width > maxWidth || height < minHeight ||
      height > maxHeight) {
    ProcessLogFile::Error(CATEGORY_ON_MONITORS,
                          "New screen extent of %dx%d does not fit between the minimum screen extent of %dx%d and the "
                          "maximum screen extent of %dx%d",
                          int(range.width), int(range.height), minWidth, minHeight, maxWidth, maxHeight);
    return false;
  }

  {
    common::x11::IgnoreErrors trap(d, LogIgnored);
    {
      // Other clients are not served until the grab ends, so they do not see the screen half
      // rebuilt. The trap encloses the grab and is therefore still in place after the ungrab.
      common::x11::ServerGrab grab(d);
      // Cleared on every way out, or foreign changes would never be answered.
      struct Applying {
        bool& flag;
        ~Applying() { flag = false; }
      } applying{m_applying};
      m_applying = true;
      // Every CRTC off first, so that the new screen size is never smaller
      // than what is still shown.
      for (int i = 0; i < resources->ncrtc; ++i) {
        // Covers all CRTCs, not just the first count, so those a smaller layout no longer needs go
        // dark too.
        const RRCrtc crtc = resources->crtcs[i];
        randr::CrtcInfo info(XRRGetCrtcInfo(d, resources.get(), crtc));
        if (!info) {
          ProcessLogFile::Error(CATEGORY_ON_MONITORS, "XRRGetCrtcInfo failed for crtc %d", i);
          continue;
        }
        ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "XRRGetCrtcInfo %d, %d - %x%d - mode = %d, noutput=%d",
                                     info->x, info->y, info->width, int(info->height), int(info->mode), info->noutput);
        // Mode None with no outputs turns the CRTC off. Its rotation is passed back unchanged and
        // is read again further down when the CRTC is given its new mode.
        const Status status =
            XRRSetCrtcConfig(d, resources.get(), crtc, CurrentTime, info->x, info->y, None, info->rotation, nullptr, 0);
        if (status != Success) {
          ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS,
                                       "Failed to disable crtc. XRRSetCrtcConfig failed with  status=%d", int(status));
        } else if (info->noutput > 0 && info->mode != None) {
          // The mode leaves the outputs the CRTC drove (the server lists the
          // primary output's CRTC first, so CRTC i need not drive output i).
          for (int k = 0; k < info->noutput; ++k) {
            ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "XRRDeleteOutputMode output=%d, mode=%d",
                                         int(info->outputs[k]), int(info->mode));
            // The mode has to leave every output listed here before DeleteMode, and the CRTC has
            // to be off before either; the server refuses the removal of a mode in use.
            XRRDeleteOutputMode(d, info->outputs[k], info->mode);
          }
          ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "XRRDeleteMode mode=%d", int(info->mode));
          randr::DeleteMode(d, info->mode);
        }
      }

      // The list fetched earlier still names the modes just destroyed, and a search in it could
      // return a dead id. If this fetch fails, the steps that need resources are skipped, but the
      // DPI program is still started.
      resources.reset(XRRGetScreenResources(d, root));
      if (resources) {
        ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "XRRSetScreenSize %dx%d %dmmx%dmm", int(range.width),
                                     int(range.height), int(rangeMM.width), int(rangeMM.height));
        // Has to come before the CRTCs are switched on again, because each one must fit inside the
        // screen when it is configured.
        XRRSetScreenSize(d, root, int(range.width), int(range.height), int(rangeMM.width), int(rangeMM.height));
        randr::DeleteCurrentMonitors(d, root, CATEGORY_ON_MONITORS, "XRRDeleteMonitor ");
      } else {
        ProcessLogFile::Error(CATEGORY_ON_MONITORS, "%s", "Cannot get XRR screen resources");
      }

      // Monitor i on output i, driven by the first CRTC that can drive that
      // output and is not taken yet: with the dummy driver, CRTC i. CRTCs
      // left over stay off.
      std::vector<RRCrtc> taken;
      for (int i = 0; resources && i < count; ++i) {
        RROutput output = resources->outputs[i];
        randr::OutputInfo outputInfo(XRRGetOutputInfo(d, resources.get(), output));
        if (!outputInfo) {
          ProcessLogFile::Error(CATEGORY_ON_MONITORS, "XRRGetOutputInfo failed for output %d", i);
          continue;
        }
        ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "XRRGetOutputInfo crtc=%d, name=%s, ncrtc=%d, nmode=%d",
                                     int(outputInfo->crtc), outputInfo->name, outputInfo->ncrtc, outputInfo->nmode);
        RRCrtc crtc = None;
        // If outputs 0 and 1 can both use CRTCs A and B, output 0 takes A; output 1 finds A taken
        // and gets B. The search stops at the first free one, and None means the output cannot be
        // lit.
        for (int k = 0; k < outputInfo->ncrtc && crtc == None; ++k)
          if (std::find(taken.begin(), taken.end(), outputInfo->crtcs[k]) == taken.end()) crtc = outputInfo->crtcs[k];
        if (crtc == None) {
          ProcessLogFile::Error(CATEGORY_ON_MONITORS, "No free CRTC can drive output %d", i);
          continue;
        }
        // Reserved before the remaining steps, so it is not offered to a later output even if this
        // monitor is skipped further down.
        taken.push_back(crtc);
        randr::CrtcInfo info(XRRGetCrtcInfo(d, resources.get(), crtc));
        if (!info) {
          ProcessLogFile::Error(CATEGORY_ON_MONITORS, "XRRGetCrtcInfo failed for crtc %d", i);
          continue;
        }
        const Monitor& m = list[size_t(i)];
        ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "Matched crtc %d\n", i);
        ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "Checking for mode matching dimensions %dx%d",
                                     int(m.rect.width), int(m.rect.height));
        // Tries the output's own modes, then the whole screen's, then makes one. With two
        // 1920x1080 monitors and no such mode, the first pass creates it and the second finds it
        // in the resources and only attaches it to its output.
        RRMode mode = randr::FindOutputMode(resources.get(), outputInfo.get(), m.rect.Size());
        if (mode != None) {
          ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "Found mode on output matching dimensions. mode=%d",
                                       int(mode));
        } else {
          mode = randr::FindMode(resources.get(), m.rect.Size());
          if (mode != None) {
            ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "Found mode in resources matching dimensions. mode=%d",
                                         int(mode));
          } else if ((mode = randr::CreateMode(d, root, m.rect.Size())) != None) {
            ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "Created mode in resources matching dimensions. mode=%d",
                                         int(mode));
            // The next monitors search this fresh list, so they find the new mode instead of
            // trying to create a second one of the same name. outputInfo and info are separate
            // allocations and stay valid when the old resources are freed.
            resources.reset(XRRGetScreenResources(d, root));
            if (!resources) {
              ProcessLogFile::Error(CATEGORY_ON_MONITORS, "%s", "Cannot get XRR screen resources");
              break;
            }
          }
          if (mode == None) continue;
          // A mode created or found elsewhere is not yet on this output's list, and the server
          // rejects a CRTC configuration whose mode the output does not have.
          XRRAddOutputMode(d, output, mode);
        }
        ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "XRRSetCrtcConfig xid=%d, x=%d, y=%d, mode_id=%d", int(crtc),
                                     m.rect.x, m.rect.y, int(mode));
        const Status status = XRRSetCrtcConfig(d, resources.get(), crtc, CurrentTime, m.rect.x, m.rect.y, mode,
                                               info->rotation, &output, 1);
        if (status != Success) {
          ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "XRRSetCrtcConfig failed with  status=%d", int(status));
        } else if (m.primary) {
          // With no monitor marked primary this is not reached and the server keeps its primary
          // output. With several, the last one configured successfully wins.
          ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "XRRSetOutputPrimary to %d\n", int(output));
          XRRSetOutputPrimary(d, root, output);
        }
      }

      // A separate pass, so a monitor whose output could not be lit above is still described to
      // clients under its name and rectangle.
      for (int i = 0; resources && i < count; ++i) {
        const Monitor& m = list[size_t(i)];
        const std::string name = randr::MonitorName(list, size_t(i));
        ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "XRRSetMonitor %s, %d %d %u %u, primary %d", name.c_str(),
                                     m.rect.x, m.rect.y, m.rect.width, m.rect.height, int(m.primary));
        if (!randr::SetMonitor(d, root, list, size_t(i), resources->outputs[i]))
          ProcessLogFile::DebugVerbose(CATEGORY_ON_MONITORS, "%s", "Cannot allocate XRR monitor");
      }

      // Must follow the pass above, because it finds its outputs through the RandR monitors
      // defined there.
      if (resources) SetScaleFactorOutputProperty(d, root, list, resources.get());
      // The program starts while the grab is held and can talk to this server only after it;
      // nothing in this scope waits for it, so the two do not block each other.
      randr::SetDPI(list, m_dpiProgram);
      // The ungrab's serial: screen changes reported below it are this
      // application's own.
      m_appliedSerial = NextRequest(d);
    }
    // The ungrab has been sent by now. Waiting here brings in the errors of all requests so far
    // while the trap is still installed to log them.
    XSync(d, False);
    m_lastLayout = list;
    // A foreign change still waiting to be answered is overwritten already.
    m_reinstate.Remove();
  }
  // Fetching the resources once more makes the server probe its outputs.
  resources.reset();
  resources.reset(XRRGetScreenResources(d, root));
  resources.reset();

  // Runs after the trap above has ended and sets one of its own. The refresh timer is restarted
  // each time, so layouts that follow each other quickly share a single refresh.
  if (IsGnomeDesktop(d)) {
    m_refresh.Remove();
    m_refreshTimer.SetDelay(REFRESH_DELAY_NS);
    m_refresh.AddOnce(m_refreshTimer, [this] { OnRefreshTimeout(); });
  }
  return true;
}

void XDummy::OnRefreshTimeout() {
  Display* d = m_display.GetDisplay();
  if (!d) return;
  // The size comes from Xlib's screen data, which OnEvent updates on every screen change, so the
  // window covers the screen as last reported.
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes = {};
  // Override-redirect keeps the window manager from framing or placing the window. Without a
  // background the server paints nothing into it, so the user sees no flash of colour.
  attributes.override_redirect = True;
  attributes.background_pixmap = None;
  // A window over everything, mapped and gone again: every client repaints.
  const Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, unsigned(DisplayWidth(d, screen)),
                                 unsigned(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixmap, &attributes);
  // Mapping covers the other windows and destroying exposes them again, which is what sends them
  // expose events. Each step is flushed, so neither waits in Xlib's buffer for a later request.
  XMapWindow(d, w);
  XFlush(d);
  ProcessLogFile::DebugVerbose("multimon.x11.server.XDummy.OnRefreshTimeout", "%s", "Geneate refresh!");
  XDestroyWindow(d, w);
  XFlush(d);
}

}  // namespace server
}  // namespace x11
}  // namespace multimon
