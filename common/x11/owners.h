// Owning handles for what the X back ends take from the server: the server
// grab, released (and sent at once) on every way out, and RandR's replies,
// freed with the functions RandR gives for them. Only X code includes this.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

namespace common {
namespace x11 {

// Holds the server grab from construction to destruction. The release is
// flushed: left in Xlib's buffer it would keep every other client waiting.
class ServerGrab {
 public:
  explicit ServerGrab(Display* display) : m_pDisplay(display) { XGrabServer(display); }
  ~ServerGrab() {
    XUngrabServer(m_pDisplay);
    XFlush(m_pDisplay);
  }

 private:
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  Display* m_pDisplay;
};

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
typedef std::unique_ptr<XRRMonitorInfo, FreeMonitors> Monitors;

}  // namespace randr
}  // namespace x11
}  // namespace common
