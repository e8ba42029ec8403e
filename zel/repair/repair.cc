/*
 * Sends updates down under ids of its own and remembers in m_sent which upstream requests each one
 * carries, so that OnAction can share out the value or, on NOACTION, queue them again. While
 * m_scheduler holds a registration, Render only queues; OnSubsurfaceReady then sends the queue
 * through SubRenderScheduled and registers again until it finds the queue empty. An answer may
 * arrive inside the downstream Render call itself, so m_sent is filled before each RenderDown.
 */
#include "zel/repair/repair.h"

#include <utility>

#include "framework/logging/processlogfile.h"
#include "zel/zel/geometry.h"

namespace zel {
namespace repair {

namespace {

using common::graphics::Rectangle;
using logging::ProcessLogFile;

constexpr char kDisplay[] = "repair.Display";
constexpr char kRender[] = "repair.DisplaySurface.Render";
constexpr char kScheduled[] = "repair.DisplaySurface.RenderScheduled";
constexpr char kDirect[] = "repair.DisplaySurface.SubRenderDirect";
constexpr char kSubScheduled[] = "repair.DisplaySurface.SubRenderScheduled";
constexpr char kReady[] = "repair.DisplaySurface.OnSubsurfaceReady";
constexpr char kOnAction[] = "repair.DisplaySurface.OnAction";

// An area of nothing lies inside everything.
bool Contains(const Rectangle& outer, const Rectangle& inner) {
  if (AreaOf(inner) == 0) return true;
  // The sums are 64-bit so that x plus width cannot overflow; shared edges count as inside.
  return int64_t(inner.x) >= outer.x && int64_t(inner.y) >= outer.y &&
         int64_t(inner.x) + inner.width <= int64_t(outer.x) + outer.width &&
         int64_t(inner.y) + inner.height <= int64_t(outer.y) + outer.height;
}

}  // namespace

DisplaySurface::DisplaySurface(IDisplaySurface& downstream, Action& action, const IImage& framebuffer)
    : m_downstream(downstream),
      m_downstreamSurface(downstream.AsSurface()),
      m_pAction(&action),
      m_framebuffer(framebuffer) {
  ProcessLogFile::Info(kDisplay, "coalesce %s", "on");
}

// The registered callbacks capture this and may wait on m_retryTimer, so the registration ends
// while the members still exist.
DisplaySurface::~DisplaySurface() { m_scheduler.Remove(); }

void DisplaySurface::Render(IAction::Id id, const ZEL& primitive) {
  const Rectangle& r = primitive.GetDestination();
  ProcessLogFile::DebugVerbose(kRender, "[%u] +%d+%d %ux%u", id, r.x, r.y, r.width, r.height);
  if (m_scheduler.Present()) {
    Queue(Request{id, r});
    return;
  }
  if (m_queue.empty()) {
    const uint32_t down = TakeDownId();
    ProcessLogFile::Debug(kDirect, "[%u] +%d+%d %ux%u", down, r.x, r.y, r.width, r.height);
    // The first attempt passes the primitive as it came; only after a refusal is the area re-read
    // from the framebuffer.
    m_sent[down] = Requests{Request{id, r}};
    RenderDown(down, primitive);
    return;
  }
  Queue(Request{id, r});
  SubRenderScheduled();
}

void DisplaySurface::Queue(const Request& request) {
  ++m_queuedRequests;
  for (Area& a : m_queue)
    if (Contains(a.rect, request.rect)) {
      a.requests.push_back(request);
      ProcessLogFile::Debug(kScheduled, "%zu pending", m_queuedRequests);
      return;
    }
  // Queued areas inside the new one go with it.
  Area added{request.rect, {}};
  std::vector<Area> kept;
  kept.reserve(m_queue.size() + 1);
  for (Area& a : m_queue) {
    if (Contains(request.rect, a.rect))
      for (const Request& q : a.requests) added.requests.push_back(q);
    else
      kept.push_back(std::move(a));
  }
  added.requests.push_back(request);
  kept.push_back(std::move(added));
  m_queue = std::move(kept);
  if (m_queue.size() > QUEUE_LIMIT) {
    // The 65th area triggers this. All requests are kept, so their ids can still be answered, at
    // the cost of sending the untouched pixels between the areas.
    Area folded{m_queue.front().rect, {}};
    for (Area& a : m_queue) {
      folded.rect = Union(folded.rect, a.rect);
      for (const Request& q : a.requests) folded.requests.push_back(q);
    }
    m_queue.clear();
    m_queue.push_back(std::move(folded));
  }
  ProcessLogFile::Debug(kScheduled, "%zu pending", m_queuedRequests);
}

void DisplaySurface::SchedulerStart() {
  if (m_scheduler.Present()) return;
  if (m_refusedInside && m_downstreamSurface.TimeToReady() <= 0) {
    // Ready by its own account, yet it refused: ask again a little later
    // instead of in every pass.
    m_retryTimer.SetDelay(REFUSED_RETRY_NS);
    m_scheduler.AddOnce(m_retryTimer, [this] { OnSubsurfaceReady(); });
    return;
  }
  m_scheduler.AddOnce(m_downstreamSurface, [this] { OnSubsurfaceReady(); });
}

void DisplaySurface::OnSubsurfaceReady() {
  ProcessLogFile::DebugVerbose(kReady, "%zu pending", m_queuedRequests);
  m_scheduler.Remove();
  if (m_queue.empty()) return;
  SubRenderScheduled();
  // Registers even when everything went out, so updates that come before the next readiness gather
  // in the queue; does nothing if a refusal just now already registered.
  SchedulerStart();
}

void DisplaySurface::SubRenderScheduled() {
  // A refusal during RenderDown calls Queue, so the loops run over a local vector and m_queue
  // starts empty for what comes back.
  std::vector<Area> queue = std::move(m_queue);
  m_queue.clear();
  const size_t requests = m_queuedRequests;
  m_queuedRequests = 0;
  if (queue.empty()) return;

  Rectangle box = queue.front().rect;
  uint64_t sum = 0;
  for (size_t i = 0; i < queue.size(); ++i) {
    if (i) box = Union(box, queue[i].rect);
    sum += AreaOf(queue[i].rect);
  }
  const BufferImage image(m_framebuffer);
  // Areas go separately only when their box exceeds one and a half times their sum. Two 100 × 100
  // areas touching at a corner give 30000 against a box of 40000 and go separately; moved to fit a
  // 150 × 200 box, 30000 against 30000, they go as one.
  if (sum * 150 / 100 < AreaOf(box)) {
    for (size_t i = 0; i < queue.size(); ++i) {
      const uint32_t down = TakeDownId();
      ProcessLogFile::DebugVerbose(kSubScheduled, "[%u] req %zu/%zu, +%d+%d %ux%u", down, i + 1, queue.size(), box.x,
                                   box.y, box.width, box.height);
      m_sent[down] = std::move(queue[i].requests);
      RenderDown(down, BltRef(queue[i].rect, common::graphics::ORIGIN, image));
    }
    return;
  }
  const uint32_t down = TakeDownId();
  ProcessLogFile::DebugVerbose(kSubScheduled, "[%u] %zu reqs, +%d+%d %ux%u", down, requests, box.x, box.y, box.width,
                               box.height);
  Requests& all = m_sent[down];
  all.reserve(requests);
  for (Area& a : queue)
    for (const Request& q : a.requests) all.push_back(q);
  RenderDown(down, BltRef(box, common::graphics::ORIGIN, image));
}

uint32_t DisplaySurface::TakeDownId() {
  while (m_sent.count(m_nextDownId)) ++m_nextDownId;
  return m_nextDownId++;
}

void DisplaySurface::RenderDown(uint32_t downId, const ZEL& primitive) {
  // Only the outermost call sets and clears the flags, so a render nested inside an answer cannot
  // make OnAction believe the outer one is over.
  const bool outer = !m_rendering;
  m_rendering = true;
  if (outer) m_refusedInside = false;
  m_downstreamSurface.Render(downId, primitive);
  if (outer) m_rendering = false;
}

void DisplaySurface::OnAction(IAction::Id id, uint32_t value) {
  auto it = m_sent.find(id);
  if (it == m_sent.end()) {
    ProcessLogFile::Debug(kOnAction, "unknown aid [%lu]", (unsigned long)id);
    return;
  }
  Requests requests = std::move(it->second);
  m_sent.erase(it);
  if (value == NOACTION) {
    ProcessLogFile::DebugVerbose(kOnAction, "[%u] NOACTION reissuing %zu", id, requests.size());
    if (m_rendering) m_refusedInside = true;
    SchedulerStart();
    for (const Request& q : requests) Queue(q);
    return;
  }
  uint64_t total = 0;
  for (const Request& q : requests) total += AreaOf(q.rect);
  ProcessLogFile::DebugVerbose(kOnAction, "[%u] value %u (repaired %lu reqs)", id, value,
                               (unsigned long)requests.size());
  for (const Request& q : requests) {
    // A 32-bit value times a 64-bit area can exceed 64 bits. Value 1000 over areas of 100 and 300
    // gives 250 and 750; fractions are dropped. When all areas are empty total is 0, but so is
    // product, and the division is skipped.
    const unsigned __int128 product = (unsigned __int128)value * AreaOf(q.rect);
    const uint32_t share = product == 0 ? 0 : uint32_t(product / total);
    m_pAction->Notify(q.id, share);
  }
}

Display::Display(IDisplay& downstream, const IImage& framebuffer)
    : decorator::Display(downstream), m_surface(downstream.AsDisplaySurface(), m_action, framebuffer) {
  downstream.AsAction().Attach(m_surface);
}

// Detaches before m_surface, the listener, is destroyed.
Display::~Display() { Downstream().AsAction().Detach(); }

}  // namespace repair
}  // namespace zel
