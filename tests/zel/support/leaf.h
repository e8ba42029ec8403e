// The last stage of a chain in tests, fuzzers and benchmarks: it answers
// through its own action, ignores cursors and surface listeners, and hears
// the size told from above. Header only, so benchmarks and fuzzers take it
// without the test library.
#pragma once

#include <cstdint>

#include "common/graphics/graphics.h"
#include "framework/waitable/waitable.h"
#include "zel/action/action.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/display.h"

namespace kit {

class LeafDisplay : public zel::BaseDisplay, public zel::DisplaySurface {
 public:
  LeafDisplay() { m_ready.Set(); }
  zel::IDisplaySurface& AsDisplaySurface() override { return *this; }
  zel::IAction& AsAction() override { return m_action; }
  void Attach(zel::IDisplaySurface::INotify&) override {}
  void Detach(zel::IDisplaySurface::INotify&) override {}
  void CursorDefine(zel::CursorId, const zel::cursor::Animation&) override {}
  void CursorSet(zel::CursorId) override {}
  zel::ISizeManager& AsSizeManager() override { return m_sizes; }
  int64_t TimeToReady() override { return 0; }
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

 protected:
  virtual void OnSurfaceResize(common::graphics::Extent) {}
  // A size request going up, as a viewer's would.
  void RequestSize(common::graphics::Extent e) { m_sizes.NotifyResize(e); }

  zel::Action m_action;
  waitable::FastEvent m_ready;

 private:
  class Sizes : public zel::SizeManager {
   public:
    explicit Sizes(LeafDisplay& owner) : m_owner(owner) {}
    void SurfaceResize(common::graphics::Extent e) override { m_owner.OnSurfaceResize(e); }

   private:
    LeafDisplay& m_owner;
  };
  Sizes m_sizes{*this};
};

}  // namespace kit
