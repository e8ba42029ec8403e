// The framebuffer-copy stage: passes everything on unchanged and keeps a
// private copy of the framebuffer, refreshed for the area of every primitive
// before it goes on. The copy keeps the size the framebuffer had when the
// stage was built; later areas are clipped to it.
#pragma once

#include "zel/decorator/decorator.h"
#include "zel/zel/image.h"

namespace zel {
namespace fb {
namespace copy {

class DisplaySurface final : public decorator::DisplaySurface {
 public:
  // Copies the whole framebuffer now; it must outlive the stage.
  DisplaySurface(IDisplaySurface& downstream, const Image& framebuffer);

  void Render(IAction::Id id, const ZEL& primitive) override;
  const Image& GetCopy() const { return m_copy; }

 private:
  const Image& m_framebuffer;
  HeapBufferImage m_copy;
};

class Display final : public decorator::Display {
 public:
  Display(IDisplay& downstream, const Image& framebuffer)
      : decorator::Display(downstream), m_surface(downstream.AsDisplaySurface(), framebuffer) {}

  IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  const Image& GetCopy() const { return m_surface.GetCopy(); }

 private:
  DisplaySurface m_surface;
};

}  // namespace copy
}  // namespace fb
}  // namespace zel
