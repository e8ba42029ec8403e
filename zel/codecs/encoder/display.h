// The still-image stage: raw pixels on their way to the viewer become JPEG
// images. A Blt's area grows by a margin first (within the framebuffer), so
// the block edges of neighbouring updates do not show; raw Image primitives
// are encoded as they are; everything else passes unchanged. Ids and
// acknowledgements are the stage below's: this stage never answers itself.
#pragma once

#include <cstdint>

#include "common/graphics/graphics.h"
#include "zel/codecs/codec.h"
#include "zel/decorator/decorator.h"

namespace zel {
namespace codecs {
namespace encoder {

// The margin the environment sets in place of the codec's (read for every
// primitive).
constexpr const char* MARGIN_VARIABLE = "ZEL_CODECS_ENCODER_MARGIN";

// rect grown by margin pixels on each side, without leaving (0, 0, extent).
common::graphics::Rectangle ExpandRect(common::graphics::Rectangle rect, common::graphics::Extent extent,
                                       uint32_t margin);

class DisplaySurface final : public decorator::DisplaySurface {
 public:
  // The codec is not owned.
  DisplaySurface(IDisplaySurface& downstream, IEncoder& codec)
      : decorator::DisplaySurface(downstream), m_codec(codec) {}

  // An area the codec refuses goes on unencoded, with an Error line.
  void Render(IAction::Id id, const ZEL& primitive) override;

 private:
  uint32_t Margin() const;
  IEncoder& m_codec;
};

class Display final : public decorator::Display {
 public:
  Display(IDisplay& downstream, IEncoder& codec)
      : decorator::Display(downstream), m_surface(downstream.AsDisplaySurface(), codec) {}

  IDisplaySurface& AsDisplaySurface() override { return m_surface; }

 private:
  DisplaySurface m_surface;
};

}  // namespace encoder
}  // namespace codecs
}  // namespace zel
