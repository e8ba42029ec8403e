/*
 * Forwards the five keyboard events through one borrowed pointer: attaching sets it, detaching
 * clears it, and each handler tests it, so events may arrive with or without an observer.
 */
#include "keyboard/network/server/broadcastkeyboard.h"

#include "runtime/qel.h"

namespace keyboard {
namespace network {
namespace server {

// A second attach replaces the first observer, whose own later detach would then fail the check
// below.
void BroadcastKeyboard::AttachNotify(IKeyboard::INotify& notify) { m_pNotify = &notify; }

void BroadcastKeyboard::DetachNotify(IKeyboard::INotify& notify) {
  QEL_ASSERT_MSG(&notify == m_pNotify, "&notify == m_pNotify");
  m_pNotify = nullptr;
}

void BroadcastKeyboard::OnKeyDown(const uint32_t& flags, const KeyCode& code, const uint32_t& keysym) {
  if (m_pNotify) m_pNotify->OnKeyDown(flags, code, keysym);
}

void BroadcastKeyboard::OnKeyUp(const uint32_t& flags, const KeyCode& code, const uint32_t& keysym) {
  if (m_pNotify) m_pNotify->OnKeyUp(flags, code, keysym);
}

void BroadcastKeyboard::OnCharInput(const string::unicode::utf32::String& text) {
  if (m_pNotify) m_pNotify->OnCharInput(text);
}

void BroadcastKeyboard::OnSyncKeyboard(const uint32_t& flags) {
  if (m_pNotify) m_pNotify->OnSyncKeyboard(flags);
}

void BroadcastKeyboard::OnReset() {
  if (m_pNotify) m_pNotify->OnReset();
}

}  // namespace server
}  // namespace network
}  // namespace keyboard
