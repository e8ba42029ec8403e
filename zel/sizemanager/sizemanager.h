// The holder of one size-request notify; the stage that derives from it says
// what SurfaceResize does.
#pragma once

#include "zel/zel/display.h"

namespace zel {

class SizeManager : public ISizeManager {
 public:
  void Attach(ISizeNotify& notify) override { m_pNotify = &notify; }
  // Fatal when nothing is attached.
  ISizeNotify& Detach() override;
  ISizeManager& AsSizeManager() override { return *this; }
  bool IsAttached() const { return m_pNotify != nullptr; }
  // Passes a size request up; dropped with nobody attached.
  void NotifyResize(common::graphics::Extent size) {
    if (m_pNotify) m_pNotify->OnResizeEvent(size);
  }

 protected:
  SizeManager() = default;
  ~SizeManager() = default;
  ISizeNotify* m_pNotify = nullptr;
};

}  // namespace zel
