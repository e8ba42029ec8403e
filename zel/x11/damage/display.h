// The source of every screen update. The capture watches one X window (the
// root) through DAMAGE, keeps a copy of its pixels in a shared-memory image
// read whole with MIT-SHM, and turns damage into blt primitives over that
// framebuffer, each with a fresh action id: touching damage still queued and
// damage its history predicts are merged into one primitive (a 100 ms flush
// timer bounds the wait), and an area that comes back not delivered goes out
// again once the surface below is ready. It follows the screen's size through
// RandR, resizes the screen when a viewer asks, and forwards the X pointer's
// shapes as cursors. Xlib stays in the .cc file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/graphics/graphics.h"
#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "zel/x11/damage/history.h"
#include "zel/x11/damage/policy.h"
#include "zel/zel/display.h"
#include "zel/zel/image.h"

namespace common {
namespace x11 {
class XDisplayBase;
}  // namespace x11
}  // namespace common

typedef union _XEvent XEvent;

namespace zel {
namespace x11 {
namespace damage {

class Display final : public IAction::INotify, public ISizeManager::ISizeNotify {
 public:
  // An X Window.
  typedef unsigned long WindowId;
  // Debounce of screen changes and of viewers' size requests, and the
  // longest wait of a predicted update.
  static constexpr uint64_t DELAY_NS = 100000000;
  // Larger pointer shapes are not forwarded (real ones are far smaller).
  static constexpr uint32_t MAX_CURSOR_SIDE = 1024;

  // The window's pixels as the last read left them, row after row with a
  // stride of its width. One object for the capture's life: after a screen
  // change it views the new image with the new extent.
  class DamageFrameBuffer : public Image {
   public:
    DamageFrameBuffer() : Image(common::graphics::Extent(), 0) {}
    PixelBuffer& AsBuffer() override { return m_buffer; }
    const PixelBuffer& AsBuffer() const override { return m_buffer; }
    void View(Pixel* pixels, common::graphics::Extent extent);
    void Clear() { View(nullptr, common::graphics::Extent()); }

   private:
    PixelBuffer m_buffer;
  };

  // Takes the X resources and reads the window once; with a downstream,
  // attaches to it (AttachToSubDisplay). Throws exception::MessageException
  // when the X server lacks an extension or shared memory fails. The capture
  // announces no size: whoever builds the chain below does.
  Display(IDisplay* downstream, common::x11::XDisplayBase& x, WindowId window);
  Display(common::x11::XDisplayBase& x, WindowId window);
  ~Display();

  // Renders into downstream from now on and receives its acknowledgements
  // and size requests.
  void AttachToSubDisplay(IDisplay& downstream);
  // Stops receiving them; the downstream stays set for the caller to replace
  // (nothing is rendered meanwhile, damage is kept for later).
  void DetachFromSubDisplay();

  Image& FrameBuffer() { return m_frameBuffer; }
  const Image& FrameBuffer() const { return m_frameBuffer; }
  common::graphics::Extent GetSize() const { return m_size; }

  // Runs, from a fresh loop pass, when the capture had to stop: it could not
  // take the X resources again after a screen change. It then holds none,
  // renders nothing and ignores X events; its owner ends its session.
  void SetFailureHandler(std::function<void()> handler) { m_onFailure = std::move(handler); }
  bool Failed() const { return m_failed; }

  // Always true: later handlers see every event.
  bool OnEvent(XEvent& event);
  void OnAction(IAction::Id id, uint32_t value) override;
  void OnResizeEvent(common::graphics::Extent size) override;

 private:
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  struct XState;
  class EventHandler;

  void Init();
  void Terminate();
  bool UpdateImage();
  void UpdateImageConvert();
  void OnDamageEvent(XEvent& event);
  void Update(const common::graphics::Rectangle& rect, bool defer);
  void PendingRender();
  void Resize();
  void FullscreenUpdate();
  void FlushTimerStart();
  void FlushTimerStop();
  void OnFlushTimer();
  void SubSurfaceReadyStart();
  void SubSurfaceReadyStop();
  void OnSubSurfaceReady();
  void OnScreenChangeEvent(XEvent& event);
  void HandleResizeEvent();
  void HandleResizeDownstreamEvent();
  void OnCursorChange(XEvent& event);
  CursorId GetCursorId(unsigned long serial, unsigned long name);
  void Fail();

  IDisplay* m_pDownstream = nullptr;
  bool m_attached = false;
  common::x11::XDisplayBase& m_x;
  WindowId m_window;
  const Settings m_settings;
  std::unique_ptr<XState> m_pX;
  std::unique_ptr<EventHandler> m_pEventHandler;
  DamageFrameBuffer m_frameBuffer;

  common::graphics::Extent m_size;
  common::graphics::Extent m_announced;
  common::graphics::Rectangle m_renderBox;
  common::graphics::Rectangle m_rereadBox;
  IAction::Id m_nextId = 0;
  std::map<IAction::Id, common::graphics::Rectangle> m_actions;
  std::set<CursorId> m_defined;
  History m_history;

  waitable::Timer m_flushTimer;
  waitable::Timer m_screenChangeTimer;
  waitable::Timer m_resizeTimer;
  dispatch::Registration m_flush;
  dispatch::Registration m_screenChange;
  dispatch::Registration m_resize;
  dispatch::Registration m_ready;
  common::graphics::Extent m_screenChangeSize;
  common::graphics::Extent m_requested;

  bool m_failed = false;
  std::function<void()> m_onFailure;
  dispatch::Registration m_failure;
};

}  // namespace damage
}  // namespace x11
}  // namespace zel
