// The interfaces through which a component talks to the display stage below
// it. Primitives, sizes and cursors travel down; acknowledgements (OnAction)
// and size requests (OnResizeEvent) travel up, and either may arrive inside
// the call that caused it. Readiness is a level-triggered wait object per
// surface plus TimeToReady. None of the interfaces deletes through itself:
// every stage is owned and destroyed as its own class.
#pragma once

#include <cstdint>

#include "common/graphics/graphics.h"
#include "framework/waitable/waitable.h"
#include "zel/zel/cursor.h"
#include "zel/zel/zel.h"

namespace zel {

// Acknowledgement value: not delivered, the area must be sent again. Every
// other value means delivered and carries a cost.
constexpr uint32_t NOACTION = 0xFFFFFFFF;

class IAction {
 public:
  typedef uint32_t Id;

  class INotify {
   public:
    virtual void OnAction(Id id, uint32_t value) = 0;

   protected:
    ~INotify() = default;
  };

  // Holds one notify; attaching another replaces it.
  virtual void Attach(INotify& notify) = 0;
  virtual INotify& Detach() = 0;

 protected:
  ~IAction() = default;
};

class ISurface : public waitable::IWaitable {
 public:
  // The wait object is set while the surface takes a primitive.
  virtual void Render(IAction::Id id, const ZEL& primitive) = 0;
  // Nanoseconds until the surface expects to be ready, 0 when it is now.
  // Asking has no effect on the surface.
  virtual int64_t TimeToReady() = 0;

 protected:
  ~ISurface() = default;
};

class ISizeManager {
 public:
  class ISizeNotify {
   public:
    // A request for another source size, travelling up.
    virtual void OnResizeEvent(common::graphics::Extent size) = 0;

   protected:
    ~ISizeNotify() = default;
  };

  virtual void Attach(ISizeNotify& notify) = 0;
  virtual ISizeNotify& Detach() = 0;
  // The source now has this size, travelling down.
  virtual void SurfaceResize(common::graphics::Extent size) = 0;
  virtual ISizeManager& AsSizeManager() = 0;

 protected:
  ~ISizeManager() = default;
};

class IDisplaySurface {
 public:
  // Never notified; Attach and Detach are forwarded or ignored.
  class INotify {
   protected:
    ~INotify() = default;
  };

  virtual void Attach(INotify& notify) = 0;
  virtual void Detach(INotify& notify) = 0;
  virtual void CursorDefine(CursorId id, const cursor::Animation& shape) = 0;
  virtual void CursorSet(CursorId id) = 0;
  virtual ISurface& AsSurface() = 0;
  virtual ISizeManager& AsSizeManager() = 0;

 protected:
  ~IDisplaySurface() = default;
};

// Sub-surfaces; nothing in the system asks for one.
class ISurfaceFactory {
 public:
  virtual ISurface* Create(const common::graphics::Extent& extent) = 0;
  virtual void Destroy(ISurface* surface) = 0;

 protected:
  ~ISurfaceFactory() = default;
};

// What every stage, encoder, server and recording presents to the component
// above. That component attaches its IAction::INotify to AsAction() and its
// ISizeNotify to the display surface's size manager, tells the size, renders,
// and detaches both before the display goes.
class IDisplay : public ISurfaceFactory {
 public:
  virtual IDisplaySurface& AsDisplaySurface() = 0;
  virtual IAction& AsAction() = 0;

 protected:
  ~IDisplay() = default;
};

// A display surface that is also the surface it renders on.
class DisplaySurface : public IDisplaySurface, public ISurface {
 public:
  ISurface& AsSurface() override { return *this; }

 protected:
  ~DisplaySurface() = default;
};

// A display without sub-surfaces.
class BaseDisplay : public IDisplay {
 public:
  ISurface* Create(const common::graphics::Extent&) override { return nullptr; }
  void Destroy(ISurface*) override {}

 protected:
  ~BaseDisplay() = default;
};

// A display made of a display surface and an action held elsewhere.
class Display : public BaseDisplay {
 public:
  Display(IDisplaySurface& surface, IAction& action) : m_pSurface(&surface), m_pAction(&action) {}
  IDisplaySurface& AsDisplaySurface() override { return *m_pSurface; }
  IAction& AsAction() override { return *m_pAction; }

 protected:
  ~Display() = default;

 private:
  IDisplaySurface* m_pSurface;
  IAction* m_pAction;
};

}  // namespace zel
