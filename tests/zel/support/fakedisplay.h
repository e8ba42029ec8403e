// Stand-ins for the displays around a stage under test. FakeDisplay is the
// stage below: it records every call, answers each primitive inside Render,
// later or with NOACTION, and is ready when the test says so. Upstream is the
// component above: it attaches to a display's action and size manager, and
// fails the test on an answer it did not expect (a duplicate or an unknown id)
// and, when it goes, on every primitive left unanswered.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "framework/waitable/waitable.h"
#include "zel/action/action.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/display.h"

namespace kit {

// What one call brought, copied during the call (a Blt is valid only then).
struct DisplayCall {
  enum class Kind { Render, SurfaceResize, CursorDefine, CursorSet, AttachSurface, DetachSurface, Create, Destroy };
  Kind kind = Kind::Render;

  // Render.
  zel::IAction::Id id = 0;
  zel::ZEL::Type type = zel::ZEL::Type::Copy;
  common::graphics::Rectangle dst;
  zel::ZEL::Flag flag = 0;
  // Copy and Blt: the source point; Image: its point.
  common::graphics::Point point;
  // Image and Video: the buffer.
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  zel::BASIS basis = zel::BASIS::ARGB32;
  uint32_t frameNumber = 0, keyFrame = 0;
  // Blt: the image it refers to.
  const zel::Pixel* imagePixels = nullptr;
  common::graphics::Extent imageExtent;
  uint32_t imageStride = 0;
  // With capture on: a Blt's destination pixels row after row, or an Image's
  // or Video's bytes.
  std::vector<zel::Pixel> pixels;
  std::vector<uint8_t> bytes;

  // SurfaceResize and Create.
  common::graphics::Extent size;
  // CursorDefine and CursorSet.
  zel::CursorId cursor = 0;
  common::graphics::Point hotspot;
  common::graphics::Extent cursorExtent;
  std::vector<zel::Pixel> cursorPixels;
};

class FakeDisplay final : public zel::BaseDisplay {
 public:
  enum class Answer {
    Inside,    // OnAction(id, value) from inside Render
    Later,     // kept until the test answers
    NoAction,  // OnAction(id, NOACTION) from inside Render
  };

  FakeDisplay();
  ~FakeDisplay();

  // Recorded; there are no sub-surfaces.
  zel::ISurface* Create(const common::graphics::Extent& extent) override;
  void Destroy(zel::ISurface* surface) override;
  zel::IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  zel::IAction& AsAction() override { return m_action; }

  // How Render answers from now on; value is the Inside answer.
  void SetAnswer(Answer answer, uint32_t value = 0) {
    m_answer = answer;
    m_value = value;
  }
  // Ready: the wait object set and TimeToReady 0; not ready: unset and
  // TimeToReady = busyNs.
  void SetReady(bool ready, int64_t busyNs = 1000000);
  bool IsReady() const { return m_ready; }
  // Also called from inside each Render after it was recorded and before it
  // is answered (re-entrancy tests render into the stage above from here).
  void OnRender(const std::function<void(zel::IAction::Id, const zel::ZEL&)>& hook) { m_hook = hook; }
  // Copy the pixels or bytes of each primitive into its record.
  void SetCapture(bool capture) { m_capture = capture; }

  // Answers a primitive kept by Answer::Later (fails the test when id is not
  // pending); AnswerAll answers every pending one, oldest first.
  void Reply(zel::IAction::Id id, uint32_t value);
  void ReplyAll(uint32_t value);
  // Any answer, pending or not: what a broken stage below would send.
  void SendAnswer(zel::IAction::Id id, uint32_t value);
  const std::deque<zel::IAction::Id>& Pending() const { return m_pending; }

  // A viewer's size request, up through the attached size notify.
  void RequestSize(common::graphics::Extent size);

  const std::vector<DisplayCall>& Calls() const { return m_calls; }
  std::vector<DisplayCall> Calls(DisplayCall::Kind kind) const;
  std::vector<DisplayCall> Renders() const { return Calls(DisplayCall::Kind::Render); }
  // Ids of the renders, in order.
  std::vector<zel::IAction::Id> RenderIds() const;
  void ClearCalls() { m_calls.clear(); }
  uint64_t TimeToReadyCalls() const { return m_timeToReadyCalls; }

  zel::IAction::INotify* ActionNotify() const { return m_action.Attached(); }
  zel::ISizeManager::ISizeNotify* SizeNotify() const { return m_sizes.Attached(); }
  // How often Detach was called on the action and on the size manager.
  unsigned ActionDetaches() const { return m_action.detaches; }
  unsigned SizeDetaches() const { return m_sizes.detaches; }

 private:
  class Surface : public zel::DisplaySurface {
   public:
    explicit Surface(FakeDisplay& owner) : m_owner(owner) {}
    void Attach(INotify&) override;
    void Detach(INotify&) override;
    void CursorDefine(zel::CursorId id, const zel::cursor::Animation& shape) override;
    void CursorSet(zel::CursorId id) override;
    zel::ISizeManager& AsSizeManager() override { return m_owner.m_sizes; }
    void Render(zel::IAction::Id id, const zel::ZEL& primitive) override { m_owner.DoRender(id, primitive); }
    int64_t TimeToReady() override;
    waitable::WaitObject AsWaitObject() override { return m_owner.m_event.AsWaitObject(); }

   private:
    FakeDisplay& m_owner;
  };
  class Sizes : public zel::SizeManager {
   public:
    explicit Sizes(FakeDisplay& owner) : m_owner(owner) {}
    void SurfaceResize(common::graphics::Extent size) override;
    ISizeNotify& Detach() override {
      ++detaches;
      return SizeManager::Detach();
    }
    ISizeNotify* Attached() const { return m_pNotify; }
    unsigned detaches = 0;

   private:
    FakeDisplay& m_owner;
  };
  class Acks : public zel::Action {
   public:
    INotify& Detach() override {
      ++detaches;
      return Action::Detach();
    }
    INotify* Attached() const { return m_pNotify; }
    unsigned detaches = 0;
  };

  void DoRender(zel::IAction::Id id, const zel::ZEL& primitive);

  Surface m_surface;
  Sizes m_sizes;
  Acks m_action;
  waitable::FastEvent m_event;
  bool m_ready = true;
  int64_t m_busyNs = 0;
  Answer m_answer = Answer::Inside;
  uint32_t m_value = 0;
  bool m_capture = false;
  std::function<void(zel::IAction::Id, const zel::ZEL&)> m_hook;
  std::deque<zel::IAction::Id> m_pending;
  std::vector<DisplayCall> m_calls;
  uint64_t m_timeToReadyCalls = 0;
};

class Upstream final : public zel::IAction::INotify, public zel::ISizeManager::ISizeNotify {
 public:
  // Attaches to the display's action and to its display surface's size
  // manager; detaches both when it goes.
  explicit Upstream(zel::IDisplay& display);
  ~Upstream();

  // Renders into the display's surface, expecting one answer for id.
  void Render(zel::IAction::Id id, const zel::ZEL& primitive);
  // Expects one answer for a primitive rendered by someone else.
  void Expect(zel::IAction::Id id) { ++m_outstanding[id]; }
  // Stops expecting (a primitive the test knows is never answered).
  void Forget(zel::IAction::Id id) { m_outstanding.erase(id); }
  // Detaches now (before the display goes); idempotent.
  void Detach();

  void OnAction(zel::IAction::Id id, uint32_t value) override;
  void OnResizeEvent(common::graphics::Extent size) override { resizes.push_back(size); }

  bool Answered(zel::IAction::Id id) const { return m_last.count(id) != 0; }
  // The last answer for id (fails the test when there is none).
  uint32_t AnswerOf(zel::IAction::Id id) const;
  size_t Outstanding() const;

  // Every answer in arrival order, and every size request.
  std::vector<std::pair<zel::IAction::Id, uint32_t>> answers;
  std::vector<common::graphics::Extent> resizes;

 private:
  zel::IDisplay* m_pDisplay;
  std::map<zel::IAction::Id, unsigned> m_outstanding;
  std::map<zel::IAction::Id, uint32_t> m_last;
};

// Pixel (x, y) of the test pattern: a different value for every pixel of an
// image up to 65536 × 256.
inline zel::Pixel PatternPixel(uint32_t x, uint32_t y) { return 0xFF000000u | ((y & 0xFF) << 16) | (x & 0xFFFF); }

// An image whose pixel array ends exactly after its last row's last pixel (no
// slack for a stray read to land in), filled with the test pattern.
class TightImage : public zel::Image {
 public:
  TightImage(uint32_t width, uint32_t height, uint32_t stride);
  zel::PixelBuffer& AsBuffer() override { return m_buffer; }
  const zel::PixelBuffer& AsBuffer() const override { return m_buffer; }
  zel::Pixel At(uint32_t x, uint32_t y) const { return m_pixels[uint64_t(y) * GetStride() + x]; }
  void Fill(zel::Pixel p);

 private:
  std::unique_ptr<zel::Pixel[]> m_pixels;
  zel::PixelBuffer m_buffer;
};

}  // namespace kit
