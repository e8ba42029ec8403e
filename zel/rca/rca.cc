/*
 * Splits a stream of draw primitives between two displays: one screen region that is updated
 * often, the rca, goes to its own display and the rest to the other. Render counts and ages
 * regions, chooses or keeps the rca, then passes the primitive on whole or replaces it by a redraw
 * of the rca from the framebuffer plus the strips around it. AddMappings records which down ids
 * answer for an id from above before anything is sent, and OnAction folds their answers into one.
 * Both displays may be the same object.
 */
#include "zel/rca/rca.h"

#include <cstdlib>
#include <cstring>

#include "framework/logging/processlogfile.h"
#include "runtime/qel.h"
#include "zel/zel/geometry.h"

namespace zel {
namespace rca {

namespace {

using common::graphics::Box;
using common::graphics::Rectangle;
using logging::LogFile;
using logging::ProcessLogFile;

constexpr char kCategory[] = "rca";
constexpr char kRender[] = "rca.DisplaySurface.Render";
constexpr char kCandidatesList[] = "rca.Regions[candidates]";
constexpr char kRcaList[] = "rca.Regions[RCAs]";
constexpr char kRegions[] = "rca.Regions";
constexpr char kUpdate[] = "rca.Regions.Update";
constexpr char kDirect[] = "rca.DisplaySurface.RenderRCADirect";
constexpr char kFromFramebuffer[] = "rca.DisplaySurface.RenderRCAFromFramebuffer";
constexpr char kNonRca[] = "rca.DisplaySurface.RenderNonRCA";
constexpr char kOnAction[] = "rca.DisplaySurface.OnAction";

void LogRegions(const char* category, const std::deque<Region>& regions) {
  for (const Region& r : regions)
    ProcessLogFile::DebugVerbose(category, "region +%d+%d %ux%u x %u created %llu updated %llu", r.box.x1, r.box.y1,
                                 WidthOf(r.box), HeightOf(r.box), r.count, (unsigned long long)r.created,
                                 (unsigned long long)r.updated);
}

// True whenever the variable is set, even if its text holds no number: strtol then yields 0, so
// each caller decides what 0 means.
bool Variable(const char* name, long& value) {
  const char* text = getenv(name);
  if (!text) return false;
  value = strtol(text, nullptr, 10);
  return true;
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  long v = 0;
  if (Variable(DIAGMODE_VARIABLE, v)) s.diagnostic = v > 0;
  if (Variable(LIFETIME_VARIABLE, v)) {
    // The variable counts milliseconds and regions age in nanoseconds: 250 becomes 250000000. The
    // product is formed in 64 bits, as 32 would overflow from 2148 on. A negative lifetime makes
    // Expired true for every region, so no rca is ever chosen.
    s.lifetime = int64_t(int32_t(v)) * 1000000;
    ProcessLogFile::Info(kCategory, "lifetime %ldns", (long)s.lifetime);
  }
  // 0, which text without a number also gives, leaves the default limit in place.
  if (Variable(FRAME_LIMIT_VARIABLE, v) && v != 0) {
    s.frameLimit = uint32_t(v);
    ProcessLogFile::Info(kCategory, "frame limit %u", s.frameLimit);
  }
  return s;
}

// Intersects r with the region and cuts what lies outside into at most four boxes that do not
// overlap: the left and right strips take r's full height, the top and bottom ones only the
// overlap's width. For a region from 20,30 to 100,80 and r from 0,0 to 100,100 the strips are left
// 0,0 to 20,100, top 20,0 to 100,30 and bottom 20,80 to 100,100; with the overlap that is 2000 +
// 2400 + 1600 + 4000 = 10000 pixels, all of r.
bool Region::Overlaps(const Rectangle& r, Box& overlap, std::vector<Box>& remainders) const {
  const Box rb = r.AsBox();
  overlap = Box(box.x1 > rb.x1 ? box.x1 : rb.x1, box.y1 > rb.y1 ? box.y1 : rb.y1, box.x2 < rb.x2 ? box.x2 : rb.x2,
                box.y2 < rb.y2 ? box.y2 : rb.y2);
  // The right and bottom edges are exclusive, so boxes that merely touch do not overlap. The
  // overlap box is then meaningless to the caller.
  if (overlap.x2 <= overlap.x1 || overlap.y2 <= overlap.y1) return false;
  // Equal areas mean that r lies wholly inside the region, so there is nothing left to cut.
  if (AreaOf(rb) == AreaOf(overlap)) return true;
  if (rb.x1 < overlap.x1) remainders.push_back(Box(rb.x1, rb.y1, overlap.x1, rb.y2));
  if (overlap.y1 > rb.y1) remainders.push_back(Box(overlap.x1, rb.y1, overlap.x2, overlap.y1));
  if (overlap.x2 < rb.x2) remainders.push_back(Box(overlap.x2, rb.y1, rb.x2, rb.y2));
  if (overlap.y2 < rb.y2) remainders.push_back(Box(overlap.x1, overlap.y2, overlap.x2, rb.y2));
  return true;
}

// Paints a border two pixels wide in place; stride counts pixels, not bytes. At 100 by 50, rows 0,
// 1, 48 and 49 are filled, and the other rows get columns 0, 1, 98 and 99.
void DrawDiagnosticFrame(Pixel* pixels, uint64_t stride, uint32_t width, uint32_t height) {
  // Smaller areas stay unframed: the borders would meet, and below two the unsigned subtractions
  // further down would wrap.
  if (width < 4 || height < 4) return;
  for (uint32_t y = 0; y < height; ++y) {
    Pixel* row = pixels + y * stride;
    if (y < 2 || y >= height - 2) {
      for (uint32_t x = 0; x < width; ++x) row[x] = DIAGNOSTIC_PIXEL;
    } else {
      row[0] = row[1] = row[width - 2] = row[width - 1] = DIAGNOSTIC_PIXEL;
    }
  }
}

DisplaySurface::DisplaySurface(IDisplay& nonRca, IDisplay& rca, Action& action, const IImage& framebuffer,
                               const Settings& settings)
    : m_nonRcaDisplay(nonRca),
      m_rcaDisplay(rca),
      m_nonRca(nonRca.AsDisplaySurface()),
      m_nonRcaSurface(nonRca.AsDisplaySurface().AsSurface()),
      m_rcaSurface(rca.AsDisplaySurface().AsSurface()),
      m_pAction(&action),
      m_framebuffer(framebuffer),
      m_settings(settings),
      m_sizes(nonRca.AsDisplaySurface().AsSizeManager()) {
  // When one object serves as both displays it is attached only once, and the destructor mirrors
  // this. Attaching waits for the body, when the members that the callbacks use are initialised.
  const bool one = &nonRca == &rca;
  if (!one) rca.AsDisplaySurface().AsSizeManager().Attach(*this);
  nonRca.AsDisplaySurface().AsSizeManager().Attach(*this);
  nonRca.AsAction().Attach(*this);
  if (!one) rca.AsAction().Attach(*this);
}

// Detaches from both displays so that neither calls into a destroyed object; they must therefore
// outlive this surface.
DisplaySurface::~DisplaySurface() {
  const bool one = &m_nonRcaDisplay == &m_rcaDisplay;
  m_nonRcaDisplay.AsAction().Detach();
  m_nonRcaDisplay.AsDisplaySurface().AsSizeManager().Detach();
  if (one) return;
  m_rcaDisplay.AsAction().Detach();
  m_rcaDisplay.AsDisplaySurface().AsSizeManager().Detach();
}

bool DisplaySurface::Expired(const Region& r, uint64_t now) const {
  if (m_settings.lifetime < 0) return true;
  // The first comparison keeps the unsigned subtraction from wrapping when the update time is not
  // in the past. An age of exactly the lifetime has not expired yet.
  return now > r.updated && now - r.updated > uint64_t(m_settings.lifetime);
}

void DisplaySurface::UpdateCandidates(const Rectangle& r, uint64_t now) {
  if (ProcessLogFile::IsEnabled(LogFile::DEBUG_VERBOSE)) LogRegions(kCandidatesList, m_candidates);
  size_t expired = 0;
  // Expiry runs before the search for a match, so a region that comes back too late starts again
  // with a count of 1.
  for (auto it = m_candidates.begin(); it != m_candidates.end();) {
    if (Expired(*it, now)) {
      ProcessLogFile::DebugVerbose(kRegions, "region expired: +%d+%d %ux%u", it->box.x1, it->box.y1, WidthOf(it->box),
                                   HeightOf(it->box));
      it = m_candidates.erase(it);
      ++expired;
    } else {
      ++it;
    }
  }
  if (expired) ProcessLogFile::Debug(kRender, "%zu candidates expired", expired);
  const Box box = r.AsBox();
  // Only an identical box counts as the same region; a shift by one pixel makes a new candidate.
  for (Region& c : m_candidates)
    if (c.box == box) {
      c.updated = now;
      ++c.count;
      return;
    }
  ProcessLogFile::Debug(kRender, "new candidate");
  m_candidates.push_front(Region{box, now, now, 1});
  if (m_candidates.size() > CANDIDATE_LIMIT) {
    // Beyond the limit the least recently updated candidate goes. The search starts at the new
    // one, which is dropped only if none of the others is older.
    auto stalest = m_candidates.begin();
    for (auto it = m_candidates.begin(); it != m_candidates.end(); ++it)
      if (it->updated < stalest->updated) stalest = it;
    m_candidates.erase(stalest);
  }
}

// Keeps the rca alive or drops it. An update with the same box refreshes it, and so does one that
// covers at least three quarters of it.
void DisplaySurface::UpdateRca(const Rectangle& r, uint64_t now) {
  if (ProcessLogFile::IsEnabled(LogFile::DEBUG_VERBOSE) && m_rca) LogRegions(kRcaList, {*m_rca});
  if (!m_rca) return;
  if (Expired(*m_rca, now)) {
    ProcessLogFile::DebugVerbose(kRegions, "region expired: +%d+%d %ux%u", m_rca->box.x1, m_rca->box.y1,
                                 WidthOf(m_rca->box), HeightOf(m_rca->box));
    m_rca.reset();
    ProcessLogFile::Debug(kRender, "%zu RCAs expired", size_t(1));
    return;
  }
  Region& a = *m_rca;
  if (a.box == r.AsBox()) {
    a.updated = now;
    ++a.count;
    return;
  }
  Box overlap;
  std::vector<Box> remainders;
  if (!a.Overlaps(r, overlap, remainders)) return;
  // The share is measured against the rca, not the update: for an rca of 400 by 300, an overlap of
  // 400 by 225 gives 90000 / 120000 = 0.75 and just counts. A larger update that covers the whole
  // rca gives 1.
  const float ratio = float(AreaOf(overlap)) / float(AreaOf(a.box));
  if (ratio < 0.75f) return;
  ProcessLogFile::DebugVerbose(kUpdate, "%u%% region +%d+%d %ux%u overlap +%d+%d %ux%u", unsigned(ratio * 100),
                               a.box.x1, a.box.y1, WidthOf(a.box), HeightOf(a.box), overlap.x1, overlap.y1,
                               WidthOf(overlap), HeightOf(overlap));
  a.updated = now;
  ++a.count;
}

// Picks the largest candidate that has reached the frame limit; among equal areas the one nearest
// the front, the most recently added, wins. Null when none qualifies.
const Region* DisplaySurface::BestCandidate(uint64_t now) const {
  const Region* best = nullptr;
  // Candidates expire only when a large update comes by: one nobody has
  // refreshed for longer than the lifetime does not qualify in between.
  for (const Region& c : m_candidates)
    if (c.count >= m_settings.frameLimit && !Expired(c, now) && (!best || AreaOf(c.box) > AreaOf(best->box))) best = &c;
  return best;
}

void DisplaySurface::Render(IAction::Id id, const ZEL& primitive) {
  const Rectangle& r = primitive.GetDestination();
  const uint64_t now = QELTimeNow();
  ProcessLogFile::Debug(kRender, "[%u] +%d+%d %ux%u now %llu", id, r.x, r.y, r.width, r.height,
                        (unsigned long long)now);
  // Small updates neither add nor expire candidates, but the rca is aged on every render. It is
  // aged before the choice below, so an expired rca can be replaced in the same call.
  if (r.width > CANDIDATE_MIN_SIDE && r.height > CANDIDATE_MIN_SIDE) UpdateCandidates(r, now);
  UpdateRca(r, now);

  // Points into m_candidates, which a nested render may change, so its box is copied into m_rca
  // before anything goes down.
  const Region* best = BestCandidate(now);
  if (!m_rca) {
    if (best) {
      m_rca = Region{best->box, now, now, 1};
      ProcessLogFile::Debug(kRender, "new rca +%d+%d %ux%u", best->box.x1, best->box.y1, WidthOf(best->box),
                            HeightOf(best->box));
    } else {
      ProcessLogFile::DebugVerbose(kRender, "no rca");
    }
  } else if (best && now - m_rca->created > uint64_t(m_settings.lifetime < 0 ? 0 : m_settings.lifetime)) {
    if (best->box == m_rca->box) {
      ProcessLogFile::DebugVerbose(kRender, "rca is still best");
    } else {
      ProcessLogFile::Debug(kRender, "evicting rca +%d+%d %ux%u for +%d+%d %ux%u", m_rca->box.x1, m_rca->box.y1,
                            WidthOf(m_rca->box), HeightOf(m_rca->box), best->box.x1, best->box.y1, WidthOf(best->box),
                            HeightOf(best->box));
    }
    // This also runs when the box stays the same: creation time and count start again, so
    // challengers wait another lifetime.
    m_rca = Region{best->box, now, now, 1};
  }

  if (!m_rca) {
    uint32_t down;
    AddMappings(id, 1, &down);
    RenderNonRca(down, primitive);
    return;
  }
  const Box a = m_rca->box;
  if (a == r.AsBox()) {
    ProcessLogFile::DebugVerbose(kRender, "matching rca");
    uint32_t down;
    AddMappings(id, 1, &down);
    RenderRcaDirect(down, primitive);
    return;
  }
  Box overlap;
  std::vector<Box> remainders;
  if (!m_rca->Overlaps(r, overlap, remainders)) {
    ProcessLogFile::DebugVerbose(kRender, "no matching rca");
    uint32_t down;
    AddMappings(id, 1, &down);
    RenderNonRca(down, primitive);
    return;
  }
  ProcessLogFile::DebugVerbose(kRender, "rca overlap +%d+%d %ux%u", overlap.x1, overlap.y1, WidthOf(overlap),
                               HeightOf(overlap));
  // Every part's entry exists before the first goes down: answers may come
  // back inside the renders.
  uint32_t downs[5];
  AddMappings(id, uint32_t(1 + remainders.size()), downs);
  // The whole rca is redrawn, not just the overlap, so the updates sent down for it always have
  // its exact box. The pixels come from the framebuffer and not from the primitive, so the
  // framebuffer must already hold the update.
  RenderRcaFromFramebuffer(downs[0], ToRectangle(a));
  const BufferImage image(m_framebuffer);
  for (size_t i = 0; i < remainders.size(); ++i)
    RenderNonRca(downs[i + 1], BltRef(ToRectangle(remainders[i]), common::graphics::ORIGIN, image));
}

// Opens one split for the id from above and gives each of its parts a down id. Both displays
// answer through the same OnAction, so the ids come from one counter and are unique across the
// two.
void DisplaySurface::AddMappings(IAction::Id up, uint32_t parts, uint32_t* downs) {
  // The split has a key of its own because the id from above may be used again after an early
  // NOACTION, while parts of the old split are still unanswered.
  const uint64_t split = m_nextSplit++;
  m_splits[split] = Split{up, parts, false};
  // Ids that still await an answer are skipped, so a counter that comes round cannot give two open
  // parts the same id.
  for (uint32_t i = 0; i < parts; ++i) {
    while (m_downs.count(m_nextDownId)) ++m_nextDownId;
    downs[i] = m_nextDownId++;
    m_downs[downs[i]] = split;
  }
}

void DisplaySurface::RenderRcaDirect(uint32_t down, const ZEL& primitive) {
  const Rectangle& r = primitive.GetDestination();
  ProcessLogFile::Debug(kDirect, "[%lu] +%u+%u %dx%d", (unsigned long)down, unsigned(r.x), unsigned(r.y), int(r.width),
                        int(r.height));
  if (m_settings.diagnostic)
    RenderDiagnostic(m_rcaSurface, down, primitive);
  else
    m_rcaSurface.Render(down, primitive);
}

void DisplaySurface::RenderRcaFromFramebuffer(uint32_t down, const Rectangle& rect) {
  const BltRef blt(rect, common::graphics::ORIGIN, BufferImage(m_framebuffer));
  const Rectangle& r = blt.GetDestination();
  ProcessLogFile::Debug(kFromFramebuffer, "[%lu] +%u+%u %dx%d", (unsigned long)down, unsigned(r.x), unsigned(r.y),
                        int(r.width), int(r.height));
  if (m_settings.diagnostic)
    RenderDiagnostic(m_rcaSurface, down, blt);
  else
    m_rcaSurface.Render(down, blt);
}

void DisplaySurface::RenderNonRca(uint32_t down, const ZEL& primitive) {
  const Rectangle& r = primitive.GetDestination();
  ProcessLogFile::Debug(kNonRca, "[%lu] +%u+%u %dx%d", (unsigned long)down, unsigned(r.x), unsigned(r.y), int(r.width),
                        int(r.height));
  m_nonRcaSurface.Render(down, primitive);
}

// Draws the frame into a copy and sends that as an image. This works for a Blt with an area and
// for an ARGB32 image whose length is exactly width times height pixels; everything else goes down
// unchanged and unframed.
void DisplaySurface::RenderDiagnostic(ISurface& surface, uint32_t down, const ZEL& primitive) {
  const Rectangle& r = primitive.GetDestination();
  const uint64_t count = uint64_t(r.width) * r.height;
  // A copy of its own for each render: a render from above may arrive inside
  // this one's answer.
  std::vector<Pixel> pixels;
  if (primitive.GetType() == ZEL::Type::Blt && count) {
    // The shared framebuffer stays as the screen is; the frame goes out in a
    // copy of the area.
    const BltRef& blt = primitive.AsBlt();
    pixels.resize(count);
    // Copied row by row because the source rows may lie further apart than the width, while the
    // copy is packed.
    for (uint32_t y = 0; y < r.height; ++y)
      memcpy(&pixels[uint64_t(y) * r.width], blt.Row(y), uint64_t(r.width) * sizeof(Pixel));
  } else if (primitive.GetType() == ZEL::Type::Image && primitive.AsImage().GetBuffer().GetBasis() == BASIS::ARGB32 &&
             primitive.AsImage().GetBuffer().Length() == count * sizeof(Pixel) && count) {
    pixels.resize(count);
    memcpy(pixels.data(), primitive.AsImage().GetBuffer().Data(), count * sizeof(Pixel));
  } else {
    surface.Render(down, primitive);
    return;
  }
  DrawDiagnosticFrame(pixels.data(), r.width, r.width, r.height);
  surface.Render(down, ImageRef(r, common::graphics::ORIGIN,
                                Buffer(pixels.data(), count * sizeof(Pixel), BASIS::ARGB32), primitive.GetFlag()));
}

// Answers the id from above once per split, with the value of the last part to arrive. If id 7 has
// three parts answered 5, 6 and 9, it gets 9; if they answer 5, NOACTION and 9, it gets NOACTION
// at the second, and the third only removes the split.
void DisplaySurface::OnAction(IAction::Id id, uint32_t value) {
  ProcessLogFile::DebugVerbose(kOnAction, "action down [%u]=%u", id, value);
  auto down = m_downs.find(id);
  // An unknown id, such as one answered twice, is ignored.
  if (down == m_downs.end()) return;
  const uint64_t key = down->second;
  m_downs.erase(down);
  auto it = m_splits.find(key);
  if (it == m_splits.end()) return;
  Split& s = it->second;
  --s.remaining;
  // Copied out because s is gone once the split is erased.
  const IAction::Id up = s.up;
  if (s.answered) {
    if (s.remaining == 0) m_splits.erase(it);
    return;
  }
  if (value == NOACTION) {
    // The other parts' answers are ignored when they come.
    s.answered = true;
    if (s.remaining == 0) m_splits.erase(it);
    ProcessLogFile::DebugVerbose(kOnAction, "NOACTION up [%u]", up);
    m_pAction->Notify(up, NOACTION);
    return;
  }
  if (s.remaining) {
    ProcessLogFile::DebugVerbose(kOnAction, "%zu notifications for up [%u] pending", size_t(s.remaining), up);
    return;
  }
  // Erased before Notify, since the stage above may render again from inside it and change
  // m_splits.
  m_splits.erase(it);
  ProcessLogFile::DebugVerbose(kOnAction, "last up action [%u]", up);
  m_pAction->Notify(up, value);
}

}  // namespace rca
}  // namespace zel
