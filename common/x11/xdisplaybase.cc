#include "common/x11/xdisplaybase.h"

#include <climits>
#include <cstdlib>

#include "runtime/pool.h"

namespace common {
namespace x11 {

// Readable while the X socket is; the descriptor belongs to the connection.
class XDisplayBase::SocketWaitable final : public waitable::IWaitable {
 public:
  explicit SocketWaitable(int fd) { QELFdWaitInit(&m_wait, QEL_WAIT_READ, fd); }
  waitable::WaitObject AsWaitObject() override { return &m_wait.wait; }

 private:
  QELPosixFdWait m_wait;
};

XDisplayBase::XDisplayBase() = default;

XDisplayBase::XDisplayBase(Display* display) { EnableEvents(display); }

XDisplayBase::~XDisplayBase() {
  if (m_pStream) DisableEvents();
}

void XDisplayBase::EnableEvents(Display* display) {
  m_pDisplay = display;
  m_pStream.reset(new SocketWaitable(ConnectionNumber(display)));
  m_pDispatcher = dispatch::DispatcherBase::Get();
  try {
    m_streamRegistration.Add(*m_pStream, [this] { HandleEvents(); });
    m_resumeRegistration.Add(m_resume, [this] { HandleEvents(); });
  } catch (...) {
    m_streamRegistration.Remove();
    m_pStream.reset();
    m_pDisplay = nullptr;
    throw;
  }
  m_pDispatcher->AddPrepareHook(this);
}

void XDisplayBase::DisableEvents() {
  QEL_ASSERT_MSG(m_pStream != nullptr, "m_pStream");
  m_pDispatcher->RemovePrepareHook(this);
  m_resumeRegistration.Remove();
  m_streamRegistration.Remove();
  m_pStream.reset();
  m_pDisplay = nullptr;
}

void XDisplayBase::AddEventHandler(IEventHandler* handler) { m_handlers.Add(handler); }

void XDisplayBase::RemoveEventHandler(IEventHandler* handler) { m_handlers.Remove(handler); }

void XDisplayBase::OnPrepareWait() {
  if (!m_pDisplay) return;
  // Requests left in Xlib's buffer would otherwise wait for the next one.
  XFlush(m_pDisplay);
  // Another component's round trip may have pulled events into Xlib's queue;
  // the socket then stays quiet, so come back to them in the next pass.
  if (XEventsQueued(m_pDisplay, QueuedAlready) > 0) m_resume.Set();
}

void XDisplayBase::RecordTime(const XEvent& event) {
  Time t = 0;
  switch (event.type) {
    case KeyPress:
    case KeyRelease:
      t = event.xkey.time;
      break;
    case ButtonPress:
    case ButtonRelease:
      t = event.xbutton.time;
      break;
    case MotionNotify:
      t = event.xmotion.time;
      break;
    case EnterNotify:
    case LeaveNotify:
      t = event.xcrossing.time;
      break;
    case PropertyNotify:
      t = event.xproperty.time;
      break;
    case SelectionClear:
      t = event.xselectionclear.time;
      break;
    default:
      return;
  }
  if (t != 0) m_lastServerTime = t;
}

void XDisplayBase::Deliver(XEvent& event) {
  // Handlers added during this event see the next one.
  m_handlers.Deliver([&event](IEventHandler& h) { return h.OnEvent(event); });
}

void XDisplayBase::HandleEvents() {
  m_resume.Unset();
  if (!m_pDisplay || XEventsQueued(m_pDisplay, QueuedAfterReading) == 0) return;
  int32_t handled = 0;
  for (;;) {
    XEvent event;
    XNextEvent(m_pDisplay, &event);
    RecordTime(event);
    Deliver(event);
    // A handler may have torn the connection's registrations down.
    if (!m_pDisplay || XEventsQueued(m_pDisplay, QueuedAlready) == 0) return;
    if (++handled >= m_yieldLimit) {
      m_resume.Set();
      return;
    }
  }
}

XDisplay::XDisplay() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) throw NoDisplayException();
  if (const char* limit = getenv("COMMON_X11_EVENTS_YIELD_LIMIT")) {
    long v = strtol(limit, nullptr, 10);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    // Any value below 2 (or no number) means one event per pass.
    m_yieldLimit = int32_t(v);
  }
  try {
    EnableEvents(display);
  } catch (...) {
    XCloseDisplay(display);
    throw;
  }
}

XDisplay::~XDisplay() {
  if (!m_pDisplay) return;
  XCloseDisplay(m_pDisplay);
  DisableEvents();
}

}  // namespace x11
}  // namespace common
