// The pointer's X back end: an observer of a pointer-event source that moves
// the pointer and presses buttons through XTEST, and delivers the viewer's key
// messages as synthetic key events to the window with the input focus.
//
// Construction attaches it to the source and destruction detaches it, so the
// owner neither attaches nor detaches it itself.
#pragma once

#include <cstdint>

#include "pointer/pointer.h"

namespace common {
namespace x11 {
class XDisplayBase;
}
}  // namespace common

namespace pointer {
namespace x11 {
namespace server {

// The X button a buttons byte names (1, 2, 4, 8, 16 give 1 to 5), 0 for none.
unsigned XButton(uint8_t buttons);

class Pointer final : public IPointer::INotify {
 public:
  Pointer(IPointer& source, common::x11::XDisplayBase& display);
  ~Pointer();

  void OnMotion(int x, int y, const uint8_t& buttons) override;
  void OnButtonPress(const uint8_t& button) override;
  void OnButtonRelease(const uint8_t& button) override;
  void OnKeyPress(const uint16_t& state, const uint16_t& keycode) override;
  void OnKeyRelease(const uint16_t& state, const uint16_t& keycode) override;

 private:
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  void SendButton(uint8_t buttons, bool press);
  void SendKey(uint16_t state, uint16_t keycode, bool press);

  IPointer& m_source;
  common::x11::XDisplayBase& m_display;
  unsigned long m_root;
};

}  // namespace server
}  // namespace x11
}  // namespace pointer
