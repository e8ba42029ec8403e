// The repeatedly-changing-area router: a rectangle rendered again and again in
// the same place (a video, an animation) becomes the RCA, and everything that
// touches it goes down the video path while the rest of the screen goes down
// the still-image path. An update that overlaps the RCA is split into the
// whole RCA, re-read from the framebuffer, and the pieces outside it; its id
// is answered once all of them are, or at once when one is not delivered.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/graphics/graphics.h"
#include "zel/action/action.h"
#include "zel/decorator/decorator.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/zel/display.h"

namespace zel {
namespace rca {

constexpr const char* DIAGMODE_VARIABLE = "ZEL_RCA_DIAGMODE";
constexpr const char* LIFETIME_VARIABLE = "ZEL_RCA_LIFETIME_MS";
constexpr const char* FRAME_LIMIT_VARIABLE = "ZEL_RCA_FRAME_LIMIT";
constexpr int64_t DEFAULT_LIFETIME_NS = 1000000000;
constexpr uint32_t DEFAULT_FRAME_LIMIT = 10;
// Only updates larger than this on both sides can become the RCA.
constexpr uint32_t CANDIDATE_MIN_SIDE = 100;
// Candidates kept at most (the least recently refreshed goes first), so a
// long lifetime over a screen of ever-different updates stays bounded.
constexpr size_t CANDIDATE_LIMIT = 64;
// The diagnostic frame's colour (yellow in B, G, R, X order) and thickness.
constexpr Pixel DIAGNOSTIC_PIXEL = 0x00FFFF00;

struct Settings {
  bool diagnostic = false;
  int64_t lifetime = DEFAULT_LIFETIME_NS;
  uint32_t frameLimit = DEFAULT_FRAME_LIMIT;
  // The defaults, changed by the variables that are set (logged).
  static Settings FromEnvironment();
};

// One tracked area; times are QELTimeNow nanoseconds.
struct Region {
  common::graphics::Box box;
  uint64_t created = 0;
  uint64_t updated = 0;
  uint32_t count = 0;

  // The part of r inside this region and the boxes of r outside it (left and
  // right at r's full height, top and bottom at the overlap's width, so they
  // tile r without overlapping); false when r does not reach into it.
  bool Overlaps(const common::graphics::Rectangle& r, common::graphics::Box& overlap,
                std::vector<common::graphics::Box>& remainders) const;
};

// Draws the diagnostic frame two pixels wide into pixels (rows stride apart)
// around a width × height area; areas smaller than 4 × 4 are left alone.
void DrawDiagnosticFrame(Pixel* pixels, uint64_t stride, uint32_t width, uint32_t height);

class DisplaySurface final : public zel::DisplaySurface, public IAction::INotify, public ISizeManager::ISizeNotify {
 public:
  // Listens to the sizes and acknowledgements of both paths until it goes.
  DisplaySurface(IDisplay& nonRca, IDisplay& rca, Action& action, const IImage& framebuffer, const Settings& settings);
  ~DisplaySurface();

  // Display-surface operations go to the still-image path only.
  void Attach(IDisplaySurface::INotify& notify) override { m_nonRca.Attach(notify); }
  void Detach(IDisplaySurface::INotify& notify) override { m_nonRca.Detach(notify); }
  void CursorDefine(CursorId id, const cursor::Animation& shape) override { m_nonRca.CursorDefine(id, shape); }
  void CursorSet(CursorId id) override { m_nonRca.CursorSet(id); }
  ISizeManager& AsSizeManager() override { return m_sizes; }
  void Render(IAction::Id id, const ZEL& primitive) override;
  int64_t TimeToReady() override { return m_nonRcaSurface.TimeToReady(); }
  waitable::WaitObject AsWaitObject() override { return m_nonRcaSurface.AsWaitObject(); }
  void OnAction(IAction::Id id, uint32_t value) override;
  void OnResizeEvent(common::graphics::Extent size) override { m_sizes.NotifyResize(size); }

  const std::optional<Region>& Rca() const { return m_rca; }
  const std::deque<Region>& Candidates() const { return m_candidates; }
  const Settings& GetSettings() const { return m_settings; }
  // Down ids waiting for their answers.
  size_t InFlight() const { return m_downs.size(); }

 private:
  // The sizes of the still-image path; the video path is not told.
  class Sizes final : public zel::SizeManager {
   public:
    explicit Sizes(ISizeManager& nonRca) : m_nonRca(nonRca) {}
    void SurfaceResize(common::graphics::Extent size) override { m_nonRca.SurfaceResize(size); }
    using zel::SizeManager::NotifyResize;

   private:
    ISizeManager& m_nonRca;
  };
  // One Render from above, split into parts under their own down ids.
  struct Split {
    IAction::Id up;
    uint32_t remaining;
    bool answered;
  };

  bool Expired(const Region& r, uint64_t now) const;
  void UpdateCandidates(const common::graphics::Rectangle& r, uint64_t now);
  void UpdateRca(const common::graphics::Rectangle& r, uint64_t now);
  const Region* BestCandidate(uint64_t now) const;
  // Issues one down id per part of a new Split.
  void AddMappings(IAction::Id up, uint32_t parts, uint32_t* downs);
  void RenderRcaDirect(uint32_t down, const ZEL& primitive);
  void RenderRcaFromFramebuffer(uint32_t down, const common::graphics::Rectangle& rect);
  void RenderNonRca(uint32_t down, const ZEL& primitive);
  // The primitive with the diagnostic frame drawn into a copy of its pixels.
  void RenderDiagnostic(ISurface& surface, uint32_t down, const ZEL& primitive);

  IDisplay& m_nonRcaDisplay;
  IDisplay& m_rcaDisplay;
  IDisplaySurface& m_nonRca;
  ISurface& m_nonRcaSurface;
  ISurface& m_rcaSurface;
  Action* m_pAction;
  const IImage& m_framebuffer;
  const Settings m_settings;
  Sizes m_sizes;
  std::deque<Region> m_candidates;  // newest first
  std::optional<Region> m_rca;
  std::unordered_map<uint32_t, uint64_t> m_downs;  // down id -> split
  std::unordered_map<uint64_t, Split> m_splits;
  uint64_t m_nextSplit = 0;
  uint32_t m_nextDownId = 0;
};

class Display final : public decorator::Display {
 public:
  // nonRca: the still-image path; rca: the video path.
  Display(IDisplay& nonRca, IDisplay& rca, const IImage& framebuffer, const Settings& settings = Settings())
      : decorator::Display(nonRca), m_surface(nonRca, rca, m_action, framebuffer, settings) {}
  IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  IAction& AsAction() override { return m_action; }
  DisplaySurface& Surface() { return m_surface; }

 private:
  zel::Action m_action;
  DisplaySurface m_surface;
};

}  // namespace rca
}  // namespace zel
