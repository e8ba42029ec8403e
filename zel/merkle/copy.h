// The stage that keeps the tree of what was sent: before a primitive goes on
// it copies the current hashes of its area from the source tree (the
// framebuffer's, kept by the merkle-create stage above) into its own. An area
// that comes back not delivered is cleared from its tree again, so the
// comparison above sees it as changed until it is sent once more. Without a
// source tree it only passes primitives on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "zel/decorator/decorator.h"
#include "zel/merkle/tree.h"

namespace zel {
namespace merkle {
namespace copy {

class DisplaySurface final : public decorator::DisplaySurface, public IAction::INotify {
 public:
  // Primitives whose answers are awaited; past it an area goes on without
  // being marked as sent (it is only sent again later).
  static constexpr size_t MAX_IN_FLIGHT = 65536;

  // Listens to downstreamAction (which must be this stage's alone) until it
  // goes, and answers up through action.
  DisplaySurface(IDisplaySurface& downstream, IAction& downstreamAction, Action& action);
  ~DisplaySurface() override;

  // From now on areas are marked as sent from source, into a tree of this
  // stage's own over the same image with every hash zero.
  void SetSourceTree(const Tree& source);
  const Tree* GetSentTree() const { return m_pSent.get(); }
  size_t InFlight() const { return m_inFlight.size(); }

  void Render(IAction::Id id, const ZEL& primitive) override;
  // Nothing counts as sent at the new size.
  void SurfaceResize(common::graphics::Extent size) override;
  void OnAction(IAction::Id id, uint32_t value) override;

 private:
  // The areas rendered under one id whose answers have not come yet.
  struct Pending {
    common::graphics::Box box;
    uint64_t count = 0;
  };

  IAction& m_downstreamAction;
  Action& m_action;
  const Tree* m_pSource = nullptr;
  std::unique_ptr<Tree> m_pSent;
  std::unordered_map<IAction::Id, Pending> m_inFlight;
};

class Display final : public decorator::Display {
 public:
  explicit Display(IDisplay& downstream)
      : decorator::Display(downstream), m_surface(downstream.AsDisplaySurface(), downstream.AsAction(), m_action) {}

  IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  IAction& AsAction() override { return m_action; }
  void SetSourceTree(const Tree& source) { m_surface.SetSourceTree(source); }
  const Tree* GetSentTree() const { return m_surface.GetSentTree(); }
  size_t InFlight() const { return m_surface.InFlight(); }

 private:
  zel::Action m_action;
  DisplaySurface m_surface;
};

}  // namespace copy
}  // namespace merkle
}  // namespace zel
