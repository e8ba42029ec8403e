// A whole screen around the change-detection stages, for the randomized
// test and the fuzzer: a framebuffer whose pixels change in rectangles, a
// producer that renders each changed area later as a Blt over the whole
// framebuffer (as the capture does: by then other areas may have changed
// too, their own updates still to come) and sends again what comes back not
// delivered, and a viewer at the bottom that paints what it takes or refuses
// it with NOACTION, answering at once or later. Once everything is answered
// and nothing is left to send, the viewer's canvas must equal the
// framebuffer. Header only and free of gtest, so the fuzzer builds it too.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "tests/zel/support/frame.h"
#include "tests/zel/support/leaf.h"
#include "zel/action/action.h"
#include "zel/merkle/copy.h"
#include "zel/merkle/create.h"
#include "zel/reduce/reduce.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/display.h"

namespace kit {
namespace model {

// Never equal to a pattern pixel (their top byte is 0xFF).
constexpr zel::Pixel UNPAINTED = 0x00BADBAD;

class Viewer final : public kit::LeafDisplay {
 public:
  struct Choice {
    bool deliver = true;
    bool later = false;
  };

  // How the next primitives are taken.
  void SetChoice(Choice c) { m_choice = c; }

  void Render(zel::IAction::Id id, const zel::ZEL& p) override {
    ++renders;
    const common::graphics::Rectangle& d = p.GetDestination();
    if (m_choice.deliver) {
      pixelsSent += uint64_t(d.width) * d.height;
      if (p.GetType() == zel::ZEL::Type::Blt) {
        const zel::BltRef& b = p.AsBlt();
        for (uint32_t r = 0; r < d.height; ++r)
          for (uint32_t x = 0; x < d.width; ++x) Paint(d.x + x, d.y + r, b.Row(r)[x]);
      } else if (p.GetType() == zel::ZEL::Type::Image) {
        const zel::Pixel* px = reinterpret_cast<const zel::Pixel*>(p.AsImage().GetBuffer().Data());
        for (uint32_t r = 0; r < d.height; ++r)
          for (uint32_t x = 0; x < d.width; ++x) Paint(d.x + x, d.y + r, px[uint64_t(r) * d.width + x]);
      }
    }
    const uint32_t value = m_choice.deliver ? 0 : zel::NOACTION;
    if (m_choice.later)
      m_later.push_back({id, value});
    else
      m_action.Notify(id, value);
  }

  // Answers one kept primitive (the oldest first); false with none kept.
  bool AnswerOne() {
    if (m_later.empty()) return false;
    const auto a = m_later.front();
    m_later.pop_front();
    m_action.Notify(a.first, a.second);
    return true;
  }

  void Resize(common::graphics::Extent e) {
    m_extent = e;
    m_canvas.assign(uint64_t(e.width) * e.height, UNPAINTED);
  }
  // The first pixel where canvas and frame differ, or -1.
  int64_t FirstDifference(const zel::Image& frame) const {
    if (frame.GetExtent() != m_extent) return 0;
    const zel::Pixel* p = frame.AsBuffer().Data();
    for (uint64_t i = 0; i < m_canvas.size(); ++i)
      if (m_canvas[i] != p[i]) return int64_t(i);
    return -1;
  }

  uint64_t renders = 0;
  uint64_t pixelsSent = 0;

 private:
  void OnSurfaceResize(common::graphics::Extent size) override { Resize(size); }

  void Paint(int64_t x, int64_t y, zel::Pixel p) {
    if (x >= 0 && y >= 0 && x < m_extent.width && y < m_extent.height) m_canvas[uint64_t(y) * m_extent.width + x] = p;
  }

  Choice m_choice;
  std::deque<std::pair<zel::IAction::Id, uint32_t>> m_later;
  common::graphics::Extent m_extent;
  std::vector<zel::Pixel> m_canvas;
};

// merkle-create → reduce → merkle-copy → viewer, wired as the pipeline does,
// with the producer on top.
class Screen final : public zel::IAction::INotify {
 public:
  Screen(uint32_t width, uint32_t height)
      : frame(width, height), m_copy(viewer), m_reduce(m_copy, frame), m_create(m_reduce, frame) {
    m_copy.SetSourceTree(m_create.GetTree());
    m_reduce.SetTrees(&m_create.GetTree(), m_copy.GetSentTree());
    m_create.AsAction().Attach(*this);
    m_create.AsDisplaySurface().AsSizeManager().SurfaceResize(frame.GetExtent());
    m_damage.push_back(common::graphics::Rectangle(0, 0, width, height));
  }
  ~Screen() { m_create.AsAction().Detach(); }

  // Pixels change; their update comes later.
  void Change(const common::graphics::Rectangle& r, zel::Pixel p) {
    frame.Fill(r, p);
    m_damage.push_back(r);
  }
  // An update comes for pixels that did not change.
  void Damage(const common::graphics::Rectangle& r) { m_damage.push_back(r); }
  // The screen changes size and everything is damaged.
  void Resize(uint32_t width, uint32_t height) {
    frame.Resize(width, height);
    m_create.AsDisplaySurface().AsSizeManager().SurfaceResize(frame.GetExtent());
    m_damage.assign(1, common::graphics::Rectangle(0, 0, width, height));
  }
  // Renders the oldest pending area; false with none pending.
  bool RenderOne() {
    if (m_damage.empty()) return false;
    const common::graphics::Rectangle r = m_damage.front();
    m_damage.pop_front();
    const zel::IAction::Id id = m_nextId++;
    m_outstanding[id] = r;
    m_create.AsDisplaySurface().AsSurface().Render(id,
                                                   zel::BltRef(r, common::graphics::ORIGIN, zel::BufferImage(frame)));
    return true;
  }
  // Everything pending goes out, and is answered, until nothing is left.
  void Flush() {
    viewer.SetChoice(Viewer::Choice());
    for (unsigned round = 0; round < 1000; ++round) {
      while (RenderOne()) {
      }
      while (viewer.AnswerOne()) {
      }
      if (m_damage.empty()) return;
    }
  }

  void OnAction(zel::IAction::Id id, uint32_t value) override {
    auto it = m_outstanding.find(id);
    if (it == m_outstanding.end()) {
      ++unexpectedAnswers;
      return;
    }
    if (value == zel::NOACTION) m_damage.push_back(it->second);
    m_outstanding.erase(it);
  }

  size_t Outstanding() const { return m_outstanding.size(); }
  size_t InFlightBelow() const { return m_copy.InFlight(); }

  Frame frame;
  Viewer viewer;
  uint64_t unexpectedAnswers = 0;

 private:
  zel::merkle::copy::Display m_copy;
  zel::reduce::Display m_reduce;
  zel::merkle::create::Display m_create;
  std::deque<common::graphics::Rectangle> m_damage;
  std::map<zel::IAction::Id, common::graphics::Rectangle> m_outstanding;
  zel::IAction::Id m_nextId = 1;
};

}  // namespace model
}  // namespace kit
