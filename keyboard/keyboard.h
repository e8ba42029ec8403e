// The keyboard as an event source and its observer. A source (the protocol
// decoder of one viewer, or the stand-alone server that merges several)
// hands every key event to the observers attached to it, in attach order;
// the X back end is the usual observer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace string {
namespace unicode {
namespace utf32 {

// Code points viewed, not owned: valid during the call that hands them over.
struct String {
  const uint32_t* m_pData = nullptr;
  size_t m_count = 0;

  const uint32_t* Data() const { return m_pData; }
  size_t Size() const { return m_count; }
  bool Empty() const { return m_count == 0; }
  uint32_t operator[](size_t i) const { return m_pData[i]; }
};

}  // namespace utf32
}  // namespace unicode
}  // namespace string

namespace keyboard {

// An X key code.
typedef uint32_t KeyCode;

// The viewer's modifier state that travels with every key event.
enum Flag : uint32_t {
  FLAG_SHIFT = 0x1,
  FLAG_LOCK = 0x2,
  FLAG_CONTROL = 0x4,
  FLAG_MOD1 = 0x8,
  FLAG_MOD2 = 0x10,
  FLAG_LEVEL3 = 0x40,  // AltGr, applied as Mod5
  FLAG_MOD3 = 0x40000,
  FLAG_REPEAT = 0x100000,  // the event is an auto-repeat
};

class IKeyboard {
 public:
  class INotify {
   public:
    virtual void OnKeyDown(const uint32_t& flags, const KeyCode& code, const uint32_t& keysym) = 0;
    virtual void OnKeyUp(const uint32_t& flags, const KeyCode& code, const uint32_t& keysym) = 0;
    virtual void OnCharInput(const string::unicode::utf32::String& text) = 0;
    virtual void OnSyncKeyboard(const uint32_t& flags) = 0;
    virtual void OnReset() = 0;

   protected:
    ~INotify() = default;
  };

  // Observers attach and detach between events; one attached twice hears
  // every event twice, and one detach removes every entry of it.
  virtual void AttachNotify(INotify& notify) = 0;
  virtual void DetachNotify(INotify& notify) = 0;

 protected:
  ~IKeyboard() = default;
};

}  // namespace keyboard
