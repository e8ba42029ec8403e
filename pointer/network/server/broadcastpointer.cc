/*
 * Relays pointer events by direct call: each handler runs the attached observer's matching handler
 * before it returns, passing the same references on. The single pointer is the only state, and it
 * is null whenever events are to be dropped.
 */
#include "pointer/network/server/broadcastpointer.h"

#include "runtime/qel.h"

namespace pointer {
namespace network {
namespace server {

// A second attach replaces the first observer, whose own later detach then fails the assertion.
void BroadcastPointer::AttachNotify(IPointer::INotify& notify) { m_pNotify = &notify; }

void BroadcastPointer::DetachNotify(IPointer::INotify& notify) {
  QEL_ASSERT_MSG(&notify == m_pNotify, "&notify == m_pNotify");
  m_pNotify = nullptr;
}

void BroadcastPointer::OnMotion(int x, int y, const uint8_t& buttons) {
  if (m_pNotify) m_pNotify->OnMotion(x, y, buttons);
}

void BroadcastPointer::OnButtonPress(const uint8_t& button) {
  if (m_pNotify) m_pNotify->OnButtonPress(button);
}

void BroadcastPointer::OnButtonRelease(const uint8_t& button) {
  if (m_pNotify) m_pNotify->OnButtonRelease(button);
}

void BroadcastPointer::OnKeyPress(const uint16_t& state, const uint16_t& keycode) {
  if (m_pNotify) m_pNotify->OnKeyPress(state, keycode);
}

void BroadcastPointer::OnKeyRelease(const uint16_t& state, const uint16_t& keycode) {
  if (m_pNotify) m_pNotify->OnKeyRelease(state, keycode);
}

}  // namespace server
}  // namespace network
}  // namespace pointer
