// The stage that sends less than it is given: it compares the tree of what
// the framebuffer holds now (kept by the merkle-create stage above) with the
// tree of what was sent (kept by the merkle-copy stage below). An update that
// changes no tile is answered at once with 0 and goes no further; one whose
// differing tiles lie in a smaller box goes on as a Blt of that box over the
// framebuffer, under the same id. Without both trees, or over a framebuffer
// the trees cannot cover, every update goes on unchanged. Only hashes are
// compared; no pixel is read or copied.
#pragma once

#include "zel/action/action.h"
#include "zel/decorator/decorator.h"

namespace zel {

namespace merkle {
class Tree;
}  // namespace merkle

namespace reduce {

// The category of every line the stage logs.
constexpr const char* CATEGORY = "reduce.DisplaySurface.ReduceBlt";

class DisplaySurface final : public decorator::DisplaySurface, public IAction::INotify {
 public:
  // Listens to downstreamAction (which must be this stage's alone) until it
  // goes, and answers up through action. The framebuffer must outlive it.
  DisplaySurface(IDisplaySurface& downstream, IAction& downstreamAction, Action& action, const IImage& framebuffer);
  ~DisplaySurface() override;

  // The trees to compare, neither owned; null for none.
  void SetTrees(const merkle::Tree* current, const merkle::Tree* sent) {
    m_pCurrent = current;
    m_pSent = sent;
  }

  void Render(IAction::Id id, const ZEL& primitive) override;
  void OnAction(IAction::Id id, uint32_t value) override { m_action.Notify(id, value); }

 private:
  // False when the primitive goes on as it is.
  bool Reduce(IAction::Id id, const ZEL& primitive);

  IAction& m_downstreamAction;
  Action& m_action;
  const IImage& m_framebuffer;
  const merkle::Tree* m_pCurrent = nullptr;
  const merkle::Tree* m_pSent = nullptr;
};

class Display final : public decorator::Display {
 public:
  Display(IDisplay& downstream, const IImage& framebuffer)
      : decorator::Display(downstream),
        m_surface(downstream.AsDisplaySurface(), downstream.AsAction(), m_action, framebuffer) {}
  ~Display() override = default;

  IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  IAction& AsAction() override { return m_action; }
  void SetTrees(const merkle::Tree* current, const merkle::Tree* sent) { m_surface.SetTrees(current, sent); }

 private:
  zel::Action m_action;
  DisplaySurface m_surface;
};

}  // namespace reduce
}  // namespace zel
