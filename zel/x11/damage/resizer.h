// Gives the X screen the exact size a viewer asked for on X servers that have
// no mode of that size (Xvfb, the dummy driver): a mode "Vantle_<w>x<h>" is
// made, the first CRTC switched to it on its own output through the
// temporary mode "VantleTemp_", and the screen size set to match at 96 DPI,
// all under a server grab that no way out leaves held. The mode of the
// previous successful resize of the process is deleted, and so are the RandR
// monitors of an earlier layout. One resizer serves one request.
#pragma once

#include <memory>
#include <string>

#include "common/graphics/graphics.h"

struct _XDisplay;

namespace zel {
namespace x11 {

class DisplayResizer {
 public:
  static constexpr const char* MODE_PREFIX = "Vantle_";
  static constexpr const char* TEMP_MODE = "VantleTemp_";

  // Takes the screen resources of the default screen and the state of its
  // first CRTC, to revert to.
  explicit DisplayResizer(_XDisplay* display);
  ~DisplayResizer();

  // True when the screen now has that size in its own mode. False when the
  // screen has no CRTC driving an output in a mode, when a switch failed, or
  // when the screen did not take the size (Xvfb cannot grow): the caller
  // then chooses from the screen's fixed size list.
  bool Resize(common::graphics::Extent size);

  // "Vantle_" width "x" height.
  static std::string ModeName(common::graphics::Extent size);
  // Millimetres at 96 DPI, truncated.
  static common::graphics::Extent Millimetres(common::graphics::Extent pixels);
  // The mode the process last switched to, "" before the first.
  static const std::string& LastMode() { return m_strLastMode; }

 private:
  DisplayResizer(const DisplayResizer&) = delete;
  DisplayResizer& operator=(const DisplayResizer&) = delete;

  struct State;
  void GetScreenResources();
  void Refresh();
  void CreateMode(const std::string& name, common::graphics::Extent size);
  unsigned long LookupMode(const std::string& name);
  void DeleteMode(const std::string& name);
  int SwitchToMode(const std::string& name);
  void RevertToDefault();
  unsigned long CurrentCrtcMode();

  std::unique_ptr<State> m_pState;
  static inline std::string m_strLastMode;
};

}  // namespace x11
}  // namespace zel
