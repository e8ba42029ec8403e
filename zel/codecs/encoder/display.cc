/*
 * Swaps a primitive's raw pixels for an encoded image on the way downstream. Render picks the area
 * and source point by type and has the codec encode them. A buffer left empty, whether by type,
 * basis, empty area or a codec exception, means the original primitive goes down instead, under
 * the same id.
 */
#include "zel/codecs/encoder/display.h"

#include <algorithm>
#include <cstdlib>

#include "framework/logging/processlogfile.h"

namespace zel {
namespace codecs {
namespace encoder {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;

namespace {

// One axis: back towards 0 and on towards limit, by margin at most each way.
void Grow(int32_t& start, uint32_t& length, uint32_t limit, uint32_t margin) {
  if (start > 0) {
    const uint32_t m = std::min(uint32_t(start), margin);
    start -= int32_t(m);
    length += m;
  }
  // Summed in 64 bits so it cannot wrap. With limit 100 and margin 8, start 90 and length 6 become
  // 82 and 14, then the end at 96 leaves room for 4 more, giving 18.
  const int64_t end = int64_t(start) + length;
  if (end < int64_t(limit)) length += uint32_t(std::min<int64_t>(margin, limit - end));
}

}  // namespace

Rectangle ExpandRect(Rectangle rect, Extent extent, uint32_t margin) {
  Grow(rect.x, rect.width, extent.width, margin);
  Grow(rect.y, rect.height, extent.height, margin);
  return rect;
}

uint32_t DisplaySurface::Margin() const {
  const char* v = getenv(MARGIN_VARIABLE);
  if (!v) return m_codec.GetPreferredMargin();
  // Text that is not a number parses as 0, which means no margin.
  const long m = strtol(v, nullptr, 10);
  // The framebuffer bounds every margin anyway.
  return m < 0 ? 0 : m > long(UINT32_MAX) ? UINT32_MAX : uint32_t(m);
}

void DisplaySurface::Render(IAction::Id id, const ZEL& primitive) {
  Rectangle r = primitive.GetDestination();
  const bool empty = uint64_t(r.width) * r.height == 0;
  Buffer encoded;
  Point point;
  try {
    switch (primitive.GetType()) {
      case ZEL::Type::Blt: {
        if (empty || !m_codec.CanEncode(BASIS::ARGB32)) break;
        const BltRef& blt = primitive.AsBlt();
        const BufferImage& image = blt.GetImage();
        r = ExpandRect(r, image.GetExtent(), Margin());
        // The image counts its stride in pixels, the codec in bytes.
        const uint64_t stride = uint64_t(image.GetStride()) * 4;
        encoded =
            m_codec.Encode(Buffer(image.AsBuffer().Data(), image.AsBuffer().Length() * 4, BASIS::ARGB32), stride, r);
        point = blt.GetSourcePoint();
        break;
      }
      case ZEL::Type::Image: {
        const ImageRef& image = primitive.AsImage();
        if (empty || !m_codec.CanEncode(image.GetBuffer().GetBasis())) break;
        encoded = m_codec.Encode(image.GetBuffer(), r.Size());
        point = image.GetPoint();
        break;
      }
      case ZEL::Type::Copy:
      case ZEL::Type::Video:
        break;
    }
  } catch (Exception& e) {
    // Read afresh, since r may already have grown by the margin.
    const Rectangle& d = primitive.GetDestination();
    logging::ProcessLogFile::Error("zel.codecs.encoder.Render", "[%u] +%d+%d %ux%u sent unencoded: %s", id, d.x, d.y,
                                   d.width, d.height, e.GetMessage().c_str());
    encoded = Buffer();
  }
  if (!encoded.Data()) {
    DownstreamSurface().Render(id, primitive);
    return;
  }
  // Returns the buffer even if the downstream throws, but only after its Render has used the
  // bytes.
  struct Release {
    IEncoder& codec;
    Buffer& buffer;
    ~Release() { codec.ReleaseEncodedBuffer(buffer); }
  } release{m_codec, encoded};
  DownstreamSurface().Render(id, ImageRef(r, point, encoded, ZEL::DEFAULT_FLAG));
}

}  // namespace encoder
}  // namespace codecs
}  // namespace zel
