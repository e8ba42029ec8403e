// The one observer of the stand-alone keyboard server, fed by every
// connection: each event of any of them goes on to the attached observer
// unchanged, or nowhere while none is attached.
#pragma once

#include "keyboard/keyboard.h"

namespace keyboard {
namespace network {
namespace server {

class BroadcastKeyboard : public IKeyboard, public IKeyboard::INotify {
 public:
  BroadcastKeyboard() = default;

  // One observer at a time; detaching another than the attached one is a
  // broken invariant.
  void AttachNotify(IKeyboard::INotify& notify) override;
  void DetachNotify(IKeyboard::INotify& notify) override;
  bool HasNotify() const { return m_pNotify != nullptr; }

  void OnKeyDown(const uint32_t& flags, const KeyCode& code, const uint32_t& keysym) override;
  void OnKeyUp(const uint32_t& flags, const KeyCode& code, const uint32_t& keysym) override;
  void OnCharInput(const string::unicode::utf32::String& text) override;
  void OnSyncKeyboard(const uint32_t& flags) override;
  void OnReset() override;

 private:
  BroadcastKeyboard(const BroadcastKeyboard&) = delete;
  BroadcastKeyboard& operator=(const BroadcastKeyboard&) = delete;
  IKeyboard::INotify* m_pNotify = nullptr;
};

}  // namespace server
}  // namespace network
}  // namespace keyboard
