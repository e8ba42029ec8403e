/*
 * Stands in for both neighbours of the stages under test. Calls from above are recorded, and a
 * render is then answered at once, refused, or kept pending until the test replies. At the other
 * end an upstream attaches to the topmost stage, counts the answers owed for each id and reports
 * missing or surplus ones as test failures. A stage may call back while an answer is being
 * delivered, so records are updated before control passes on. An image with no spare pixels after
 * its last row serves as framebuffer.
 */
#include "tests/zel/support/fakedisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace kit {

FakeDisplay::FakeDisplay() : m_surface(*this), m_sizes(*this) { m_event.Set(); }

FakeDisplay::~FakeDisplay() = default;

zel::ISurface* FakeDisplay::Create(const common::graphics::Extent& extent) {
  DisplayCall c;
  c.kind = DisplayCall::Kind::Create;
  c.size = extent;
  m_calls.push_back(c);
  return nullptr;
}

void FakeDisplay::Destroy(zel::ISurface*) {
  DisplayCall c;
  c.kind = DisplayCall::Kind::Destroy;
  m_calls.push_back(c);
}

// The event and the busy time have to agree: ready means event set and 0 to wait. The event
// changes last, when the other two are already right.
void FakeDisplay::SetReady(bool ready, int64_t busyNs) {
  m_ready = ready;
  m_busyNs = ready ? 0 : busyNs;
  if (ready)
    m_event.Set();
  else
    m_event.Unset();
}

// The call is stored first, so renders made from inside the answer are listed after it. The hook
// runs before the answer mode is read, so it can still choose the answer for this primitive.
void FakeDisplay::DoRender(zel::IAction::Id id, const zel::ZEL& p) {
  DisplayCall c;
  c.kind = DisplayCall::Kind::Render;
  c.id = id;
  c.type = p.GetType();
  c.dst = p.GetDestination();
  c.flag = p.GetFlag();
  switch (p.GetType()) {
    case zel::ZEL::Type::Copy:
      c.point = p.AsCopy().GetSourcePoint();
      break;
    case zel::ZEL::Type::Image: {
      const zel::ImageRef& i = p.AsImage();
      c.point = i.GetPoint();
      c.data = i.GetBuffer().Data();
      c.length = i.GetBuffer().Length();
      c.basis = i.GetBuffer().GetBasis();
      if (m_capture) c.bytes.assign(c.data, c.data + c.length);
      break;
    }
    case zel::ZEL::Type::Video: {
      const zel::VideoRef& v = p.AsVideo();
      c.data = v.GetBuffer().Data();
      c.length = v.GetBuffer().Length();
      c.basis = v.GetBuffer().GetBasis();
      c.frameNumber = v.GetFrameNumber();
      c.keyFrame = v.GetKeyFrameReference();
      if (m_capture) c.bytes.assign(c.data, c.data + c.length);
      break;
    }
    case zel::ZEL::Type::Blt: {
      const zel::BltRef& b = p.AsBlt();
      c.point = b.GetSourcePoint();
      c.imagePixels = b.GetImage().AsBuffer().Data();
      c.imageExtent = b.GetImage().GetExtent();
      c.imageStride = b.GetImage().GetStride();
      // Rows are joined without the stride's padding, so pixel x of row r ends up at r * width +
      // x.
      if (m_capture)
        for (uint32_t r = 0; r < c.dst.height; ++r) c.pixels.insert(c.pixels.end(), b.Row(r), b.Row(r) + c.dst.width);
      break;
    }
  }
  m_calls.push_back(std::move(c));
  if (m_hook) m_hook(id, p);
  switch (m_answer) {
    case Answer::Inside:
      m_action.Notify(id, m_value);
      break;
    case Answer::NoAction:
      m_action.Notify(id, zel::NOACTION);
      break;
    case Answer::Later:
      m_pending.push_back(id);
      break;
  }
}

void FakeDisplay::Reply(zel::IAction::Id id, uint32_t value) {
  auto it = std::find(m_pending.begin(), m_pending.end(), id);
  if (it == m_pending.end()) {
    ADD_FAILURE() << "FakeDisplay: no primitive " << id << " waits for an answer";
    return;
  }
  // Erased before the notification, which may render again and add to the list; the iterator might
  // not survive that.
  m_pending.erase(it);
  m_action.Notify(id, value);
}

// Takes each id off before notifying and looks at the list afresh, so primitives that arrive
// during an answer and are held back get theirs in the same call.
void FakeDisplay::ReplyAll(uint32_t value) {
  while (!m_pending.empty()) {
    zel::IAction::Id id = m_pending.front();
    m_pending.pop_front();
    m_action.Notify(id, value);
  }
}

// Leaves the pending list alone, so it can send answers for ids that are unknown or done.
void FakeDisplay::SendAnswer(zel::IAction::Id id, uint32_t value) { m_action.Notify(id, value); }

void FakeDisplay::RequestSize(common::graphics::Extent size) { m_sizes.NotifyResize(size); }

std::vector<DisplayCall> FakeDisplay::Calls(DisplayCall::Kind kind) const {
  std::vector<DisplayCall> out;
  for (const DisplayCall& c : m_calls)
    if (c.kind == kind) out.push_back(c);
  return out;
}

std::vector<zel::IAction::Id> FakeDisplay::RenderIds() const {
  std::vector<zel::IAction::Id> out;
  for (const DisplayCall& c : m_calls)
    if (c.kind == DisplayCall::Kind::Render) out.push_back(c.id);
  return out;
}

void FakeDisplay::Surface::Attach(INotify&) {
  DisplayCall c;
  c.kind = DisplayCall::Kind::AttachSurface;
  m_owner.m_calls.push_back(c);
}

void FakeDisplay::Surface::Detach(INotify&) {
  DisplayCall c;
  c.kind = DisplayCall::Kind::DetachSurface;
  m_owner.m_calls.push_back(c);
}

void FakeDisplay::Surface::CursorDefine(zel::CursorId id, const zel::cursor::Animation& shape) {
  DisplayCall c;
  c.kind = DisplayCall::Kind::CursorDefine;
  c.cursor = id;
  c.hotspot = shape.m_hotspot;
  // Only the first frame is kept; a shape without frames leaves extent and pixels as a new
  // DisplayCall has them.
  if (!shape.m_frames.empty()) {
    const zel::cursor::Bitmap& b = shape.m_frames[0].m_bitmap;
    c.cursorExtent = b.GetExtent();
    c.cursorPixels.assign(b.AsBuffer().Data(), b.AsBuffer().Data() + b.AsBuffer().Length());
  }
  m_owner.m_calls.push_back(std::move(c));
}

void FakeDisplay::Surface::CursorSet(zel::CursorId id) {
  DisplayCall c;
  c.kind = DisplayCall::Kind::CursorSet;
  c.cursor = id;
  m_owner.m_calls.push_back(c);
}

int64_t FakeDisplay::Surface::TimeToReady() {
  ++m_owner.m_timeToReadyCalls;
  return m_owner.m_busyNs;
}

void FakeDisplay::Sizes::SurfaceResize(common::graphics::Extent size) {
  DisplayCall c;
  c.kind = DisplayCall::Kind::SurfaceResize;
  c.size = size;
  m_owner.m_calls.push_back(c);
}

Upstream::Upstream(zel::IDisplay& display) : m_pDisplay(&display) {
  display.AsAction().Attach(*this);
  display.AsDisplaySurface().AsSizeManager().Attach(*this);
}

Upstream::~Upstream() {
  // Detached first, so no answer can arrive while the leftovers are reported; does nothing if the
  // test has detached already.
  Detach();
  for (const auto& o : m_outstanding)
    ADD_FAILURE() << "Upstream: primitive " << o.first << " was never answered (" << o.second << " missing)";
}

void Upstream::Detach() {
  if (!m_pDisplay) return;
  // The size manager first: the action's Detach may assert, the other never.
  m_pDisplay->AsDisplaySurface().AsSizeManager().Detach();
  m_pDisplay->AsAction().Detach();
  m_pDisplay = nullptr;
}

void Upstream::Render(zel::IAction::Id id, const zel::ZEL& primitive) {
  QEL_ASSERT_MSG(m_pDisplay, "m_pDisplay");
  // Counted before the call, since the answer can arrive inside Render and would otherwise be
  // taken for a surplus one.
  Expect(id);
  m_pDisplay->AsDisplaySurface().AsSurface().Render(id, primitive);
}

void Upstream::OnAction(zel::IAction::Id id, uint32_t value) {
  answers.emplace_back(id, value);
  m_last[id] = value;
  auto it = m_outstanding.find(id);
  if (it == m_outstanding.end()) {
    ADD_FAILURE() << "Upstream: answer " << value << " for " << id << ", which was not waiting (a duplicate?)";
    return;
  }
  if (--it->second == 0) m_outstanding.erase(it);
}

uint32_t Upstream::AnswerOf(zel::IAction::Id id) const {
  auto it = m_last.find(id);
  if (it == m_last.end()) {
    ADD_FAILURE() << "Upstream: no answer for " << id;
    return 0;
  }
  return it->second;
}

size_t Upstream::Outstanding() const {
  size_t n = 0;
  // Counts answers, not ids: an id rendered twice and answered once still adds 1.
  for (const auto& o : m_outstanding) n += o.second;
  return n;
}

TightImage::TightImage(uint32_t width, uint32_t height, uint32_t stride)
    : zel::Image(common::graphics::Extent(width, height), stride) {
  // The last row ends at width, not at stride, so reading on past it leaves the allocation: 3x2
  // with stride 5 takes 5 + 3 = 8 pixels, not 10. An empty size takes the 0 branch, as height - 1
  // would wrap for height 0.
  const uint64_t n = width && height ? uint64_t(stride) * (height - 1) + width : 0;
  m_pixels.reset(new zel::Pixel[n ? n : 1]);
  m_buffer = zel::PixelBuffer(m_pixels.get(), n);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) m_pixels[uint64_t(y) * stride + x] = PatternPixel(x, y);
}

void TightImage::Fill(zel::Pixel p) {
  // Runs over the whole buffer, so the gaps between rows are filled too.
  for (uint64_t i = 0; i < m_buffer.Length(); ++i) m_pixels[i] = p;
}

}  // namespace kit
