// The viewer's monitor layout on an X server with the dummy video driver,
// which has several CRTCs and outputs: monitor i is driven by CRTC i and
// output i, each output carries its monitor's scale in "_VantleScale", and
// the layout is applied again when another client changes the screen's
// size. A layout the screen cannot hold (more monitors than CRTCs or
// outputs, a range not starting at the origin or outside the screen's size
// limits) is rejected whole before anything changes.
//
// The screen changes of its own application are recognised by their request
// serials and never cause a re-application; after foreign changes the
// layout is re-applied at most REINSTATE_LIMIT times in a row.
#pragma once

#include <cstdint>

#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "multimon/x11/server/multimonitor.h"

namespace multimon {
namespace x11 {
namespace server {

class XDummy : public MultiMonitor {
 public:
  // A burst of foreign changes is answered once, this long after the last.
  static constexpr uint64_t REINSTATE_DELAY_NS = 20000000ull;
  // On a GNOME desktop the screen is repainted this long after a layout.
  static constexpr uint64_t REFRESH_DELAY_NS = 1000000000ull;
  // Re-applications in a row before the back end yields to the other client;
  // a run ends when no re-application was needed for REINSTATE_WINDOW_NS or
  // the viewer sends a layout.
  static constexpr unsigned REINSTATE_LIMIT = 3;
  static constexpr uint64_t REINSTATE_WINDOW_NS = 5000000000ull;

  XDummy(IMultiMonitor& source, common::x11::XDisplayBase& display, std::string dpiProgram);
  ~XDummy() override;

  bool OnEvent(XEvent& event) override;
  void OnMonitors(const MonitorList& list) override;

  // The layout last applied, empty before the first.
  const MonitorList& GetLastLayout() const { return m_lastLayout; }

 private:
  // False when the layout was rejected (nothing changed).
  bool Apply(const MonitorList& list);
  void OnMonitorChangeEvent();
  void OnRefreshTimeout();

  MonitorList m_lastLayout;
  bool m_applying = false;
  // Events carrying a serial below this were caused by, or are superseded
  // by, the last application.
  unsigned long m_appliedSerial = 0;
  unsigned m_reinstates = 0;
  uint64_t m_lastReinstate = 0;
  bool m_yielded = false;
  waitable::Timer m_reinstateTimer;
  dispatch::Registration m_reinstate;
  waitable::Timer m_refreshTimer;
  dispatch::Registration m_refresh;
};

}  // namespace server
}  // namespace x11
}  // namespace multimon
