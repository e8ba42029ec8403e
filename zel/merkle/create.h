// The stage that keeps a tree of what the framebuffer holds now: every
// primitive that passes refreshes the hashes of its area from the framebuffer
// before it goes on, whatever it carries, and a new size rebuilds the tree
// in full. The stages below it read the tree; ids and acknowledgements are
// the stage below's.
#pragma once

#include "zel/decorator/decorator.h"
#include "zel/merkle/tree.h"

namespace zel {
namespace merkle {
namespace create {

class DisplaySurface final : public decorator::DisplaySurface {
 public:
  // The framebuffer is hashed in full now; it must outlive the stage.
  DisplaySurface(IDisplaySurface& downstream, const IImage& framebuffer)
      : decorator::DisplaySurface(downstream), m_tree(framebuffer, true) {}

  void Render(IAction::Id id, const ZEL& primitive) override;
  // The framebuffer already has the new size.
  void SurfaceResize(common::graphics::Extent size) override;

  const Tree& GetTree() const { return m_tree; }

 private:
  Tree m_tree;
};

class Display final : public decorator::Display {
 public:
  Display(IDisplay& downstream, const IImage& framebuffer)
      : decorator::Display(downstream), m_surface(downstream.AsDisplaySurface(), framebuffer) {}

  IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  const Tree& GetTree() const { return m_surface.GetTree(); }

 private:
  DisplaySurface m_surface;
};

}  // namespace create
}  // namespace merkle
}  // namespace zel
