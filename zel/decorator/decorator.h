// Pass-through bases of every stage: each forwards every operation unchanged
// to the stage below, so a stage overrides only what it changes. A stage is a
// display (what the component above holds and destroys) and a display surface
// that does the work; one that answers acknowledgements itself also overrides
// AsAction. Each base holds plain references: the downstream outlives it.
#pragma once

#include "zel/action/action.h"
#include "zel/zel/display.h"

namespace zel {
namespace decorator {

class Display : public IDisplay {
 public:
  explicit Display(IDisplay& downstream) : m_downstream(downstream) {}
  virtual ~Display() = default;

  ISurface* Create(const common::graphics::Extent& extent) override { return m_downstream.Create(extent); }
  void Destroy(ISurface* surface) override { m_downstream.Destroy(surface); }
  IDisplaySurface& AsDisplaySurface() override { return m_downstream.AsDisplaySurface(); }
  // Not overridden, the component above attaches straight to the action below.
  IAction& AsAction() override { return m_downstream.AsAction(); }

  IDisplay& Downstream() { return m_downstream; }

 private:
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  IDisplay& m_downstream;
};

// Size requests from below go to the notify attached here; sizes go down.
class SizeManager : public ISizeManager, public ISizeManager::ISizeNotify {
 public:
  explicit SizeManager(ISizeManager& downstream) : m_downstreamSizeManager(downstream) {}

  // Stores the notify, then (re)attaches this relay below.
  void Attach(ISizeManager::ISizeNotify& notify) override {
    m_pNotify = &notify;
    m_downstreamSizeManager.Attach(*this);
  }
  // Undoes an Attach; with nothing attached it detaches nothing below and
  // returns this relay, which drops what it is told.
  ISizeManager::ISizeNotify& Detach() override;
  void SurfaceResize(common::graphics::Extent size) override { m_downstreamSizeManager.SurfaceResize(size); }
  ISizeManager& AsSizeManager() override { return *this; }
  void OnResizeEvent(common::graphics::Extent size) override {
    if (m_pNotify) m_pNotify->OnResizeEvent(size);
  }

 protected:
  ~SizeManager() = default;
  ISizeManager& DownstreamSizeManager() { return m_downstreamSizeManager; }
  ISizeManager::ISizeNotify* m_pNotify = nullptr;

 private:
  ISizeManager& m_downstreamSizeManager;
};

class DisplaySurface : public zel::DisplaySurface, public SizeManager {
 public:
  // Listens to size requests from below from the start, before anybody
  // attaches above.
  explicit DisplaySurface(IDisplaySurface& downstream);
  virtual ~DisplaySurface() = default;

  using SizeManager::Attach;
  using SizeManager::Detach;
  void Attach(IDisplaySurface::INotify& notify) override { m_downstream.Attach(notify); }
  void Detach(IDisplaySurface::INotify& notify) override { m_downstream.Detach(notify); }
  void CursorDefine(CursorId id, const cursor::Animation& shape) override { m_downstream.CursorDefine(id, shape); }
  void CursorSet(CursorId id) override { m_downstream.CursorSet(id); }
  ISizeManager& AsSizeManager() override { return static_cast<SizeManager&>(*this); }
  void Render(IAction::Id id, const ZEL& primitive) override { m_downstreamSurface.Render(id, primitive); }
  int64_t TimeToReady() override { return m_downstreamSurface.TimeToReady(); }
  waitable::WaitObject AsWaitObject() override { return m_downstreamSurface.AsWaitObject(); }

  IDisplaySurface& Downstream() { return m_downstream; }
  ISurface& DownstreamSurface() { return m_downstreamSurface; }

 private:
  DisplaySurface(const DisplaySurface&) = delete;
  DisplaySurface& operator=(const DisplaySurface&) = delete;
  IDisplaySurface& m_downstream;
  ISurface& m_downstreamSurface;
};

// Relays acknowledgements from the action below to the notify attached here.
class Action : public ActionBase, public IAction::INotify {
 public:
  explicit Action(IAction& downstream) : m_downstreamAction(downstream) {}
  ~Action() = default;

  // Stores the notify, then attaches this relay below.
  void Attach(IAction::INotify& notify) override {
    m_pNotify = &notify;
    m_downstreamAction.Attach(*this);
  }
  // Detaches below first; fatal when nothing is attached here.
  IAction::INotify& Detach() override {
    m_downstreamAction.Detach();
    return ActionBase::Detach();
  }
  void OnAction(Id id, uint32_t value) override {
    if (m_pNotify) m_pNotify->OnAction(id, value);
  }

 private:
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  IAction& m_downstreamAction;
};

}  // namespace decorator
}  // namespace zel
