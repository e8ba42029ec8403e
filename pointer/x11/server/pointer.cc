#include "pointer/x11/server/pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "common/x11/ignoreerrors.h"
#include "common/x11/xdisplaybase.h"

namespace pointer {
namespace x11 {
namespace server {

unsigned XButton(uint8_t buttons) {
  switch (buttons) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 4:
      return 3;
    case 8:
      return 4;
    case 16:
      return 5;
    default:
      return 0;
  }
}

Pointer::Pointer(IPointer& source, common::x11::XDisplayBase& display)
    : m_source(source), m_display(display), m_root(DefaultRootWindow(display.GetDisplay())) {
  m_source.AttachNotify(*this);
}

Pointer::~Pointer() { m_source.DetachNotify(*this); }

void Pointer::OnMotion(int x, int y, const uint8_t&) {
  Display* dpy = m_display.GetDisplay();
  // Positions are of the default screen's root window already, which is the
  // window they would be translated to: no round trip to translate them.
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, 0);
  XFlush(dpy);
}

void Pointer::SendButton(uint8_t buttons, bool press) {
  const unsigned button = XButton(buttons);
  if (!button) return;
  Display* dpy = m_display.GetDisplay();
  XTestFakeButtonEvent(dpy, button, press ? True : False, 0);
  XFlush(dpy);
}

void Pointer::OnButtonPress(const uint8_t& button) { SendButton(button, true); }
void Pointer::OnButtonRelease(const uint8_t& button) { SendButton(button, false); }

void Pointer::SendKey(uint16_t state, uint16_t keycode, bool press) {
  // An X key code is one byte on the wire; a larger one would name another key.
  if (keycode < 8 || keycode > 255) return;
  Display* dpy = m_display.GetDisplay();
  // The focus window may go before the event reaches it.
  common::x11::IgnoreErrors ignored(dpy);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  XKeyEvent event = {};
  event.type = press ? KeyPress : KeyRelease;
  event.display = dpy;
  event.send_event = True;
  event.window = focus;
  event.root = m_root;
  event.subwindow = 0;
  event.time = m_display.GetLastServerTime() + 1;
  event.x = 1;
  event.y = 1;
  event.x_root = 0;
  event.y_root = 0;
  event.state = state;
  event.keycode = keycode;
  event.same_screen = False;
  // A focus of None or PointerRoot goes as it is: XSendEvent reads them as
  // the window under the pointer and the focus window.
  XSendEvent(dpy, focus, False, 0, reinterpret_cast<XEvent*>(&event));
}

void Pointer::OnKeyPress(const uint16_t& state, const uint16_t& keycode) { SendKey(state, keycode, true); }
void Pointer::OnKeyRelease(const uint16_t& state, const uint16_t& keycode) { SendKey(state, keycode, false); }

}  // namespace server
}  // namespace x11
}  // namespace pointer
