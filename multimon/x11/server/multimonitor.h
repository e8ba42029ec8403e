// The viewer's monitor layout applied to the X screen through RandR, for a
// virtual framebuffer server with one CRTC: the screen becomes the bounding
// box of the monitors, shown by the first CRTC, and the monitors are
// described to X clients as RandR 1.5 monitors. Each monitor's scale is
// published in the root window's "_VantleScale", and the DPI program, when
// one is configured, is started with the layout's DPI.
//
// Construction attaches the back end to its layout source and initialises
// it; its owner does neither again, so each layout is applied once.
// Destruction detaches it. Everything set in the X server stays there.
#pragma once

#include <memory>
#include <string>

#include "multimon/monitor.h"

namespace common {
namespace x11 {
class XDisplayBase;
}
}  // namespace common

typedef union _XEvent XEvent;

namespace multimon {
namespace x11 {
namespace server {

class MultiMonitor : public IMultiMonitor::INotify {
 public:
  static constexpr const char* PROPERTY_VANTLE_SCALE = "_VantleScale";

  // dpiProgram: the program's path, empty for none.
  MultiMonitor(IMultiMonitor& source, common::x11::XDisplayBase& display, std::string dpiProgram);
  virtual ~MultiMonitor();

  // RandR screen-change events keep Xlib's screen data current. Always true.
  virtual bool OnEvent(XEvent& event);
  void OnMonitors(const MonitorList& list) override;

  // Queries RandR and, with 1.5, listens for screen changes. Runs once; the
  // constructor calls it.
  void Initialise();
  // Stops listening for X events.
  void Terminate();

  bool HasRandR15() const { return m_has15; }

 protected:
  // The event base of RandR, for the screen-change event's type.
  int GetEventBase() const { return m_eventBase; }

  IMultiMonitor& m_source;
  common::x11::XDisplayBase& m_display;
  std::string m_dpiProgram;

 private:
  MultiMonitor(const MultiMonitor&) = delete;
  MultiMonitor& operator=(const MultiMonitor&) = delete;
  void SetScaleFactorRootProperty(const MonitorList& list);

  class EventHandler;
  std::unique_ptr<EventHandler> m_pEventHandler;
  int m_eventBase = 0;
  bool m_has12 = false, m_has13 = false, m_has14 = false, m_has15 = false;
  bool m_initialised = false;
  bool m_listening = false;
};

}  // namespace server
}  // namespace x11
}  // namespace multimon
