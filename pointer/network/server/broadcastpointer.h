// The one observer of the stand-alone pointer server, fed by every
// connection: each event of any of them goes on to the attached observer
// unchanged, or nowhere while none is attached.
#pragma once

#include <cstdint>

#include "pointer/pointer.h"

namespace pointer {
namespace network {
namespace server {

class BroadcastPointer : public IPointer, public IPointer::INotify {
 public:
  BroadcastPointer() = default;

  // One observer at a time; detaching another than the attached one is a
  // broken invariant.
  void AttachNotify(IPointer::INotify& notify) override;
  void DetachNotify(IPointer::INotify& notify) override;
  bool HasNotify() const { return m_pNotify != nullptr; }

  void OnMotion(int x, int y, const uint8_t& buttons) override;
  void OnButtonPress(const uint8_t& button) override;
  void OnButtonRelease(const uint8_t& button) override;
  void OnKeyPress(const uint16_t& state, const uint16_t& keycode) override;
  void OnKeyRelease(const uint16_t& state, const uint16_t& keycode) override;

 private:
  BroadcastPointer(const BroadcastPointer&) = delete;
  BroadcastPointer& operator=(const BroadcastPointer&) = delete;
  IPointer::INotify* m_pNotify = nullptr;
};

}  // namespace server
}  // namespace network
}  // namespace pointer
