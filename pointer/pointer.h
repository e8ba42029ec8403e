// The pointer as an event source and its observer. A source (the protocol
// decoder of one viewer, or the stand-alone server that merges several)
// hands every pointer event to the observers attached to it, in attach order;
// the X back end is the usual observer.
#pragma once

#include <cstdint>

namespace pointer {

class IPointer {
 public:
  class INotify {
   public:
    // Root-window coordinates of the X screen; the buttons byte as sent.
    virtual void OnMotion(int x, int y, const uint8_t& buttons) = 0;
    // One button by one bit: 1, 2, 4, 8, 16 are X buttons 1 to 5.
    virtual void OnButtonPress(const uint8_t& button) = 0;
    virtual void OnButtonRelease(const uint8_t& button) = 0;
    // An X modifier state and an X key code, for the window with the focus.
    virtual void OnKeyPress(const uint16_t& state, const uint16_t& keycode) = 0;
    virtual void OnKeyRelease(const uint16_t& state, const uint16_t& keycode) = 0;

   protected:
    ~INotify() = default;
  };

  // Observers attach and detach between events; one attached twice hears
  // every event twice, and one detach removes every entry of it.
  virtual void AttachNotify(INotify& notify) = 0;
  virtual void DetachNotify(INotify& notify) = 0;

 protected:
  ~IPointer() = default;
};

}  // namespace pointer
