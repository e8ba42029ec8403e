// The process's one X connection as an event source of the loop.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>

#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/exception/exception.h"
#include "framework/util/listeners.h"
#include "framework/waitable/waitable.h"

namespace common {
namespace x11 {

class XDisplayBase : private dispatch::DispatcherBase::IPrepareHook {
 public:
  // Implemented by the X back ends; true lets later handlers see the event.
  class IEventHandler {
   public:
    virtual bool OnEvent(XEvent& event) = 0;
  };

  enum { DEFAULT_YIELD_LIMIT = 32 };

  // Serves an existing connection without taking it over; needs a running loop.
  explicit XDisplayBase(Display* display);
  virtual ~XDisplayBase();

  Display* GetDisplay() const { return m_pDisplay; }
  // Time of the last timestamped event seen, 0 before the first.
  Time GetLastServerTime() const { return m_lastServerTime; }
  int32_t GetYieldLimit() const { return m_yieldLimit; }

  // An owner adds itself when it starts listening and removes itself before
  // it goes; either may happen inside another handler's OnEvent.
  void AddEventHandler(IEventHandler* handler);
  void RemoveEventHandler(IEventHandler* handler);

  // The action of both registrations: hands queued events to the handlers,
  // at most the yield limit per pass.
  void HandleEvents();

 protected:
  XDisplayBase();
  void EnableEvents(Display* display);
  void DisableEvents();

  Display* m_pDisplay = nullptr;
  int32_t m_yieldLimit = DEFAULT_YIELD_LIMIT;

 private:
  XDisplayBase(const XDisplayBase&) = delete;
  XDisplayBase& operator=(const XDisplayBase&) = delete;

  class SocketWaitable;

  void OnPrepareWait() override;
  void RecordTime(const XEvent& event);
  void Deliver(XEvent& event);

  util::Listeners<IEventHandler> m_handlers;
  std::unique_ptr<SocketWaitable> m_pStream;
  Time m_lastServerTime = 0;
  waitable::FastEvent m_resume;
  // The loop the prepare hook was added to.
  dispatch::DispatcherBase* m_pDispatcher = nullptr;
  dispatch::Registration m_streamRegistration;
  dispatch::Registration m_resumeRegistration;
};

// Opens the default display (named by the environment) and closes it at the end.
class XDisplay : public XDisplayBase {
 public:
  class NoDisplayException : public exception::RCException {
   public:
    NoDisplayException() : RCException(QELRC_NO_X_DISPLAY) {}
  };

  XDisplay();
  ~XDisplay() override;
};

}  // namespace x11
}  // namespace common
