// One viewer's chain of display stages, built from the pipeline flags over
// the viewer's encoder and presented as one display. The chain is built
// bottom-up by Init, told the framebuffer's size and primed with the whole
// framebuffer, and destroyed by Terminate. The pipeline talks to the display
// below through an adapter of its own, so after Terminate (or a failed Init)
// nothing of the chain is left attached to it, and renumbers what comes from
// above at its head, so the answer to its priming frame never reaches the
// component above as the answer to one of its own ids.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zel/pipeline/flags.h"
#include "zel/zel/display.h"
#include "zel/zel/image.h"

namespace zel {
namespace codecs {
namespace jpeg {
class Codec;
}
namespace encoder {
class Display;
}
}  // namespace codecs
namespace mux {
class DisplayMux;
}
namespace repair {
class Display;
}
namespace rca {
class Display;
}
namespace framerate {
class Display;
}
namespace fb {
namespace copy {
class Display;
}
}  // namespace fb
namespace merkle {
namespace copy {
class Display;
}
namespace create {
class Display;
}
}  // namespace merkle
namespace reduce {
class Display;
}
namespace vpx {
namespace encoder {
class Display;
}
}  // namespace vpx
}  // namespace zel

namespace zelutils {
namespace server {

constexpr uint32_t DEFAULT_LOSSY_QUALITY = 80;
constexpr uint32_t DEFAULT_PIPELINE_FRAME_RATE = 30;
// The id the priming frame goes down under.
constexpr zel::IAction::Id PRIMING_ID = 0;

class Pipeline final : public zel::IDisplay {
 public:
  // The downstream outlives the pipeline. The lossy quality is clamped to
  // 1 to 100; a frame rate of 0 builds no frame-rate stage.
  Pipeline(zel::IDisplay& downstream, uint32_t flags, uint32_t lossyQuality = DEFAULT_LOSSY_QUALITY,
           uint32_t frameRate = DEFAULT_PIPELINE_FRAME_RATE);
  ~Pipeline();

  // Builds the chain over the framebuffer (which outlives the pipeline),
  // announces its size and renders it whole under PRIMING_ID. A stage that
  // fails to build unwinds everything built before it; the exception goes on.
  void Init(const zel::Image& framebuffer);
  // Destroys what Init built; the component above detached before. Does
  // nothing when nothing is built.
  void Terminate();
  bool IsBuilt() const { return m_head != nullptr; }

  // The head's; fatal while nothing is built.
  zel::ISurface* Create(const common::graphics::Extent& extent) override;
  void Destroy(zel::ISurface* surface) override;
  zel::IDisplaySurface& AsDisplaySurface() override;
  zel::IAction& AsAction() override;

  uint32_t GetFlags() const { return m_flags; }
  uint32_t GetQuality() const { return m_quality; }
  // The chain as built, top to bottom ("rca -> {repair -> mux port 0; ...}").
  const std::string& Describe() const { return m_description; }

 private:
  class Head;
  class Bottom;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void Build(const zel::Image& framebuffer);
  void Teardown();

  zel::IDisplay& m_downstream;
  const uint32_t m_flags;
  const uint32_t m_quality;
  const uint32_t m_frameRate;
  std::unique_ptr<zel::codecs::jpeg::Codec> m_codec;
  std::unique_ptr<Bottom> m_bottom;
  std::unique_ptr<zel::codecs::encoder::Display> m_codecStage;
  std::unique_ptr<zel::mux::DisplayMux> m_mux;
  zel::IDisplay* m_port0 = nullptr;
  zel::IDisplay* m_port1 = nullptr;
  std::unique_ptr<zel::vpx::encoder::Display> m_vpx;
  std::unique_ptr<zel::repair::Display> m_repair;
  std::unique_ptr<zel::rca::Display> m_rca;
  std::unique_ptr<zel::fb::copy::Display> m_fbCopy;
  std::unique_ptr<zel::merkle::copy::Display> m_merkleCopy;
  std::unique_ptr<zel::reduce::Display> m_reduce;
  std::unique_ptr<zel::merkle::create::Display> m_merkleCreate;
  std::unique_ptr<zel::framerate::Display> m_framerate;
  std::unique_ptr<Head> m_headStage;
  zel::IDisplay* m_head = nullptr;
  std::string m_description;
};

}  // namespace server
}  // namespace zelutils
