/*
 * Builds one viewer's chain of display stages over the display below and takes it down again.
 * Build starts from a Bottom, puts each stage selected by the flags over the previous one and
 * closes the chain with a Head, whose surface the component above renders to. Primitives travel
 * down through the stages; answers and size requests come back up through Bottom, and Head
 * translates the answers to the ids used above. Init either leaves a complete, primed chain or,
 * after an exception, none. The forwarding methods at the end need a built chain.
 */
#include "zel/pipeline/pipeline.h"

#include <unordered_map>
#include <vector>

#include "framework/logging/processlogfile.h"
#include "runtime/qel.h"
#include "zel/action/action.h"
#include "zel/codecs/encoder/display.h"
#include "zel/codecs/jpeg/codec.h"
#include "zel/decorator/decorator.h"
#include "zel/fb/copy/copy.h"
#include "zel/framerate/framerate.h"
#include "zel/merkle/copy.h"
#include "zel/merkle/create.h"
#include "zel/mux/display.h"
#include "zel/rca/rca.h"
#include "zel/reduce/reduce.h"
#include "zel/repair/repair.h"
#include "zel/sizemanager/sizemanager.h"
#include "zel/vpx/encoder/display.h"

namespace zelutils {
namespace server {

namespace {

using logging::ProcessLogFile;

constexpr char kCategory[] = "pipeline";

// Takes what nobody listens to any more.
struct Dropping final : zel::IAction::INotify, zel::ISizeManager::ISizeNotify {
  void OnAction(zel::IAction::Id, uint32_t) override {}
  void OnResizeEvent(common::graphics::Extent) override {}
};
// Stateless, so one object serves all pipelines. The Detach overrides in Bottom return it when
// nothing is attached, because they have to return some reference.
Dropping g_dropping;

// Brings 0 up to 1 and 250 down to 100; values between the limits pass unchanged.
uint32_t Clamp(uint32_t quality) { return quality < 1 ? 1 : quality > 100 ? 100 : quality; }

// The separator goes only between parts, so an empty list gives an empty string and a single part
// stands alone.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " -> ") + p;
  return out;
}

}  // namespace

// What the chain sees of the display below: it attaches to that display once
// and detaches once, whatever the stages attached to it in between.
class Pipeline::Bottom final : public zel::BaseDisplay,
                               public zel::IAction::INotify,
                               public zel::ISizeManager::ISizeNotify {
 public:
  explicit Bottom(zel::IDisplay& downstream)
      : m_downstream(downstream), m_downstreamSurface(downstream.AsDisplaySurface()), m_surface(*this), m_sizes(*this) {
    downstream.AsAction().Attach(*this);
    m_downstreamSurface.AsSizeManager().Attach(*this);
  }
  ~Bottom() {
    m_downstreamSurface.AsSizeManager().Detach();
    m_downstream.AsAction().Detach();
  }
  zel::ISurface* Create(const common::graphics::Extent& extent) override { return m_downstream.Create(extent); }
  void Destroy(zel::ISurface* surface) override { m_downstream.Destroy(surface); }
  zel::IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  zel::IAction& AsAction() override { return m_action; }
  // Passed up through m_action, which the stage directly above attaches to in place of the action
  // of the display below.
  void OnAction(zel::IAction::Id id, uint32_t value) override { m_action.Notify(id, value); }
  void OnResizeEvent(common::graphics::Extent size) override { m_sizes.NotifyResize(size); }

 private:
  class Surface final : public zel::DisplaySurface {
   public:
    explicit Surface(Bottom& owner) : m_owner(owner), m_below(owner.m_downstreamSurface.AsSurface()) {}
    // Surface listeners go straight through to the display below; only the action and size
    // listeners are held by Bottom itself.
    void Attach(IDisplaySurface::INotify& n) override { m_owner.m_downstreamSurface.Attach(n); }
    void Detach(IDisplaySurface::INotify& n) override { m_owner.m_downstreamSurface.Detach(n); }
    void CursorDefine(zel::CursorId id, const zel::cursor::Animation& shape) override {
      m_owner.m_downstreamSurface.CursorDefine(id, shape);
    }
    void CursorSet(zel::CursorId id) override { m_owner.m_downstreamSurface.CursorSet(id); }
    zel::ISizeManager& AsSizeManager() override { return m_owner.m_sizes; }
    void Render(zel::IAction::Id id, const zel::ZEL& primitive) override { m_below.Render(id, primitive); }
    int64_t TimeToReady() override { return m_below.TimeToReady(); }
    waitable::WaitObject AsWaitObject() override { return m_below.AsWaitObject(); }

   private:
    Bottom& m_owner;
    zel::ISurface& m_below;
  };
  // Detaching what is not attached is harmless here: the stages above come
  // and go in the pipeline's own order.
  class Sizes final : public zel::SizeManager {
   public:
    explicit Sizes(Bottom& owner) : m_owner(owner) {}
    void SurfaceResize(common::graphics::Extent size) override {
      m_owner.m_downstreamSurface.AsSizeManager().SurfaceResize(size);
    }
    ISizeNotify& Detach() override { return IsAttached() ? zel::SizeManager::Detach() : g_dropping; }
    using zel::SizeManager::NotifyResize;

   private:
    Bottom& m_owner;
  };
  class Acks final : public zel::Action {
   public:
    // Like Sizes::Detach, this tests for a listener first, so the base class is asked to detach
    // only when there is one.
    INotify& Detach() override { return IsAttached() ? zel::Action::Detach() : g_dropping; }
  };

  zel::IDisplay& m_downstream;
  zel::IDisplaySurface& m_downstreamSurface;
  // Declared after m_downstreamSurface, because its constructor already reads that reference
  // through the owner.
  Surface m_surface;
  Sizes m_sizes;
  Acks m_action;
};

// The top: ids from above go down renumbered, so the priming frame's id is
// one nobody above used and its answer stops here.
class Pipeline::Head final : public zel::decorator::Display, public zel::IAction::INotify {
 public:
  explicit Head(zel::IDisplay& top) : zel::decorator::Display(top), m_surface(top.AsDisplaySurface(), *this) {
    top.AsAction().Attach(*this);
  }
  ~Head() override { Downstream().AsAction().Detach(); }
  zel::IDisplaySurface& AsDisplaySurface() override { return m_surface; }
  zel::IAction& AsAction() override { return m_action; }

  // Sends the whole framebuffer as one image under PRIMING_ID. It renders on the downstream
  // surface directly, past Map, so the id stays as it is and has no entry in m_ids. The buffer is
  // described by its length alone, so rows must lie back to back; this is why the width has to
  // equal the stride. With 4-byte pixels, 1920x1080 makes 8294400 bytes.
  void Prime(const zel::Image& framebuffer) {
    const common::graphics::Extent e = framebuffer.GetExtent();
    QEL_ASSERT_MSG(e.width == framebuffer.GetStride(), "framebuffer.GetExtent().width == framebuffer.GetStride()");
    m_surface.DownstreamSurface().Render(
        PRIMING_ID, zel::ImageRef(common::graphics::Rectangle(0, 0, e.width, e.height), common::graphics::ORIGIN,
                                  zel::Buffer(framebuffer.AsBuffer().Data(),
                                              uint64_t(e.width) * e.height * sizeof(zel::Pixel), zel::BASIS::ARGB32)));
  }

  void OnAction(zel::IAction::Id id, uint32_t value) override {
    auto it = m_ids.find(id);
    if (it == m_ids.end()) return;  // the priming frame's
    const zel::IAction::Id up = it->second;
    // Erased before the notification, since the component above may render again from inside it
    // and so change m_ids through Map.
    m_ids.erase(it);
    m_action.Notify(up, value);
  }

 private:
  class Surface final : public zel::decorator::DisplaySurface {
   public:
    Surface(zel::IDisplaySurface& top, Head& owner) : zel::decorator::DisplaySurface(top), m_owner(owner) {}
    void Render(zel::IAction::Id id, const zel::ZEL& primitive) override {
      DownstreamSurface().Render(m_owner.Map(id), primitive);
    }

   private:
    Head& m_owner;
  };

  // Gives a primitive from above a fresh id for the way down. If the first one arrives as 7, it
  // goes down as 1 and m_ids[1] holds 7. When the counter wraps, the loop steps over PRIMING_ID
  // and over ids still waiting for an answer, so no two outstanding primitives share one. Ids from
  // above may repeat, as each call gets its own entry.
  zel::IAction::Id Map(zel::IAction::Id up) {
    while (m_next == PRIMING_ID || m_ids.count(m_next)) ++m_next;
    const zel::IAction::Id down = m_next++;
    m_ids[down] = up;
    return down;
  }

  Surface m_surface;
  zel::Action m_action;
  // From the id sent down to the id received from above, with an entry for each primitive not yet
  // answered.
  std::unordered_map<zel::IAction::Id, zel::IAction::Id> m_ids;
  zel::IAction::Id m_next = PRIMING_ID + 1;
};

// Only stores the settings; nothing is attached to the downstream until Init.
Pipeline::Pipeline(zel::IDisplay& downstream, uint32_t flags, uint32_t lossyQuality, uint32_t frameRate)
    : m_downstream(downstream),
      // The router's two paths need the multiplexer below them whatever the
      // caller asked for.
      m_flags(flags & PIPELINE_RCA ? flags | PIPELINE_MUX : flags),
      m_quality(Clamp(lossyQuality)),
      m_frameRate(frameRate) {}

Pipeline::~Pipeline() { Terminate(); }

// A chain that already exists is taken down first, so calling this again rebuilds it over the new
// framebuffer.
void Pipeline::Init(const zel::Image& framebuffer) {
  Terminate();
  try {
    Build(framebuffer);
  } catch (...) {
    // Terminate would do nothing here: m_head is set as the last step of Build and is still null
    // after a failure.
    Teardown();
    throw;
  }
}

// main is the top of the chain so far: each stage is constructed over it and then takes its place.
// rcaPath is the router's second branch and equals main until the multiplexer gives it a port of
// its own. The string lists only feed the description and are filled from the front, since
// building goes upwards while the text reads downwards.
void Pipeline::Build(const zel::Image& framebuffer) {
  m_bottom = std::make_unique<Bottom>(m_downstream);
  zel::IDisplay* main = m_bottom.get();
  zel::IDisplay* rcaPath = main;
  std::vector<std::string> mainStages, rcaStages, shared;

  if (m_flags & PIPELINE_CODECS) {
    // The configured quality counts only with PIPELINE_CODECS_LOSSY; without that flag the codec
    // gets 100.
    const uint32_t quality = m_flags & PIPELINE_CODECS_LOSSY ? m_quality : 100;
    m_codec = std::make_unique<zel::codecs::jpeg::Codec>(quality);
    m_codecStage = std::make_unique<zel::codecs::encoder::Display>(*main, *m_codec);
    main = rcaPath = m_codecStage.get();
    shared.push_back("codecs (jpeg " + std::to_string(quality) + ")");
  }
  if (m_flags & PIPELINE_MUX) {
    m_mux = std::make_unique<zel::mux::DisplayMux>(*main);
    // Port 0 carries the main path. Port 1 is created only for the router, which needs two
    // separate paths.
    main = rcaPath = m_port0 = m_mux->Create();
    mainStages.push_back("mux port 0");
    if (m_flags & PIPELINE_RCA) {
      rcaPath = m_port1 = m_mux->Create();
      rcaStages.push_back("mux port 1");
    }
    // The multiplexer sits above the codecs, so it comes before them in the text.
    shared.insert(shared.begin(), "mux");
  }
  if (m_flags & PIPELINE_VPX) {
    // Below the router it encodes what the router sends it; without one,
    // the whole screen.
    const bool fullscreen = !(m_flags & PIPELINE_RCA);
    // In full-screen mode the stage joins the main path and everything above renders through it.
    // As a region encoder it sits on port 1 alone, and the main path does not pass it.
    m_vpx = std::make_unique<zel::vpx::encoder::Display>(fullscreen ? *main : *rcaPath, framebuffer, fullscreen);
    const std::string name = fullscreen ? "vpx (full screen)" : "vpx (region)";
    if (fullscreen) {
      main = rcaPath = m_vpx.get();
      mainStages.insert(mainStages.begin(), name);
    } else {
      rcaPath = m_vpx.get();
      rcaStages.insert(rcaStages.begin(), name);
    }
  }
  if (m_flags & PIPELINE_REPAIR) {
    m_repair = std::make_unique<zel::repair::Display>(*main, framebuffer);
    main = m_repair.get();
    mainStages.insert(mainStages.begin(), "repair");
  }
  if (m_flags & PIPELINE_RCA) {
    m_rca = std::make_unique<zel::rca::Display>(*main, *rcaPath, framebuffer, zel::rca::Settings::FromEnvironment());
    main = m_rca.get();
    // Folds both branches into one entry. PIPELINE_DEFAULT with default quality ends up as "rca ->
    // {repair -> mux port 0; vpx (region) -> mux port 1} -> mux -> codecs (jpeg 80)".
    mainStages = {"rca -> {" + Join(mainStages) + "; " + Join(rcaStages) + "}"};
  }
  if (m_flags & PIPELINE_FB_COPY) {
    m_fbCopy = std::make_unique<zel::fb::copy::Display>(*main, framebuffer);
    main = m_fbCopy.get();
    mainStages.insert(mainStages.begin(), "fb-copy");
  }
  if (m_flags & PIPELINE_MERKLE_COPY) {
    m_merkleCopy = std::make_unique<zel::merkle::copy::Display>(*main);
    main = m_merkleCopy.get();
    mainStages.insert(mainStages.begin(), "merkle-copy");
  }
  if (m_flags & PIPELINE_REDUCE) {
    m_reduce = std::make_unique<zel::reduce::Display>(*main, framebuffer);
    main = m_reduce.get();
    mainStages.insert(mainStages.begin(), "reduce");
  }
  if (m_flags & PIPELINE_MERKLE_CREATE) {
    m_merkleCreate = std::make_unique<zel::merkle::create::Display>(*main, framebuffer);
    main = m_merkleCreate.get();
    mainStages.insert(mainStages.begin(), "merkle-create");
  }
  // Without merkle-create there is nothing to mark as sent or compare with.
  if (m_merkleCreate && m_merkleCopy) m_merkleCopy->SetSourceTree(m_merkleCreate->GetTree());
  // Reduce is built below merkle-create and therefore before it, so the trees can be handed over
  // only now. Both merkle stages must be present; the constructor does not add them for
  // PIPELINE_REDUCE.
  if (m_reduce && m_merkleCreate && m_merkleCopy)
    m_reduce->SetTrees(&m_merkleCreate->GetTree(), m_merkleCopy->GetSentTree());
  if (m_flags & PIPELINE_FRAMERATE && m_frameRate) {
    m_framerate = std::make_unique<zel::framerate::Display>(*main, m_frameRate);
    main = m_framerate.get();
    mainStages.insert(mainStages.begin(), "framerate");
  }
  m_headStage = std::make_unique<Head>(*main);

  for (const std::string& s : shared) mainStages.push_back(s);
  m_description = mainStages.empty() ? "downstream" : Join(mainStages);
  ProcessLogFile::Info(kCategory, "flags 0x%x: %s", m_flags, m_description.c_str());

  // The size goes down ahead of the priming frame, so the frame never precedes the dimensions it
  // belongs to.
  m_headStage->AsDisplaySurface().AsSizeManager().SurfaceResize(framebuffer.GetExtent());
  m_headStage->Prime(framebuffer);
  // Set only after priming went through, so IsBuilt stays false while anything can still throw.
  m_head = m_headStage.get();
}

void Pipeline::Terminate() {
  if (!m_head) return;
  Teardown();
}

// Also runs on a partly built chain, where resetting an empty pointer does nothing. m_head is
// cleared first, so the chain counts as not built from here on.
void Pipeline::Teardown() {
  m_head = nullptr;
  m_headStage.reset();
  m_merkleCreate.reset();
  m_reduce.reset();
  m_merkleCopy.reset();
  m_fbCopy.reset();
  m_rca.reset();
  m_repair.reset();
  m_framerate.reset();
  m_vpx.reset();
  if (m_mux) {
    // The ports belong to the multiplexer and are given back to it, after the stages using them
    // are gone and before it is destroyed itself.
    if (m_port1) m_mux->Destroy(m_port1);
    if (m_port0) m_mux->Destroy(m_port0);
  }
  m_port1 = m_port0 = nullptr;
  m_mux.reset();
  // The encoder stage refers to the codec, so it has to go before it.
  m_codecStage.reset();
  m_codec.reset();
  m_bottom.reset();
  m_description.clear();
}

zel::ISurface* Pipeline::Create(const common::graphics::Extent& extent) {
  QEL_ASSERT_MSG(m_head, "m_head");
  return m_head->Create(extent);
}

void Pipeline::Destroy(zel::ISurface* surface) {
  QEL_ASSERT_MSG(m_head, "m_head");
  m_head->Destroy(surface);
}

// The reference holds until the next Init or Terminate, as both destroy the head.
zel::IDisplaySurface& Pipeline::AsDisplaySurface() {
  QEL_ASSERT_MSG(m_head, "m_head");
  return m_head->AsDisplaySurface();
}

zel::IAction& Pipeline::AsAction() {
  QEL_ASSERT_MSG(m_head, "m_head");
  return m_head->AsAction();
}

}  // namespace server
}  // namespace zelutils
