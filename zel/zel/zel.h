// The drawing primitive that travels down a chain of display stages. A
// primitive is passed by const reference and never kept beyond the call; its
// type tells which of the four payload classes it is. A Blt carries no pixels:
// it refers to the framebuffer, which holds them only while Render runs.
#pragma once

#include <cstdint>

#include "common/graphics/graphics.h"
#include "runtime/qel.h"
#include "zel/buffer/buffer.h"
#include "zel/zel/image.h"

namespace zel {

class CopyRef;
class ImageRef;
class VideoRef;
class BltRef;

class ZEL {
 public:
  enum class Type : uint32_t { Copy = 0, Image = 1, Video = 2, Blt = 3 };
  // Bits 0 and 1 go to the viewer.
  typedef uint32_t Flag;
  // Every primitive the system makes carries it.
  static constexpr Flag DEFAULT_FLAG = 1;

  Type GetType() const { return m_type; }
  // In pixels of the source surface.
  const common::graphics::Rectangle& GetDestination() const { return m_dst; }
  Flag GetFlag() const { return m_flag; }

  // The payload; the type must match (fatal otherwise).
  const CopyRef& AsCopy() const;
  const ImageRef& AsImage() const;
  const VideoRef& AsVideo() const;
  const BltRef& AsBlt() const;

 protected:
  ZEL(Type type, const common::graphics::Rectangle& dst, Flag flag) : m_type(type), m_dst(dst), m_flag(flag) {}
  // Only whole payload classes are copied, never a sliced base.
  ZEL(const ZEL&) = default;
  ZEL& operator=(const ZEL&) = default;
  ~ZEL() = default;

  Type m_type;
  common::graphics::Rectangle m_dst;
  Flag m_flag;
};

// Copies the destination-sized area at the source point of the viewer's
// surface to the destination.
class CopyRef : public ZEL {
 public:
  CopyRef(const common::graphics::Rectangle& dst, const common::graphics::Point& source, Flag flag = DEFAULT_FLAG)
      : ZEL(Type::Copy, dst, flag), m_source(source) {}
  const common::graphics::Point& GetSourcePoint() const { return m_source; }

 private:
  common::graphics::Point m_source;
};

// Raw pixels (ARGB32, width × height, rows of width) or one encoded image.
class ImageRef : public ZEL {
 public:
  ImageRef(const common::graphics::Rectangle& dst, const common::graphics::Point& point, const Buffer& buffer,
           Flag flag = DEFAULT_FLAG)
      : ZEL(Type::Image, dst, flag), m_point(point), m_buffer(buffer) {}
  const common::graphics::Point& GetPoint() const { return m_point; }
  const Buffer& GetBuffer() const { return m_buffer; }

 private:
  common::graphics::Point m_point;
  Buffer m_buffer;
};

// One VP8 frame.
class VideoRef : public ZEL {
 public:
  // The key-frame reference of a key frame.
  static constexpr uint32_t KEY_FRAME = 0xFFFFFF;

  VideoRef(const common::graphics::Rectangle& dst, const Buffer& buffer, uint32_t frameNumber, uint32_t keyFrame,
           Flag flag = DEFAULT_FLAG)
      : ZEL(Type::Video, dst, flag), m_buffer(buffer), m_frameNumber(frameNumber), m_keyFrame(keyFrame) {}
  const Buffer& GetBuffer() const { return m_buffer; }
  uint32_t GetFrameNumber() const { return m_frameNumber; }
  uint32_t GetKeyFrameReference() const { return m_keyFrame; }

 private:
  Buffer m_buffer;
  uint32_t m_frameNumber;
  uint32_t m_keyFrame;
};

// Destination pixel (x, y) is pixel (x, y) of the image, read when the
// primitive is consumed. The destination is clipped to the image, and to the
// image's box placed at the source point (every producer passes the origin),
// so it never reaches outside the image whatever rectangle and point it was
// built with; an empty result is (0, 0, 0, 0).
class BltRef : public ZEL {
 public:
  BltRef(const common::graphics::Rectangle& dst, const common::graphics::Point& at, const BufferImage& image,
         Flag flag = DEFAULT_FLAG);
  const common::graphics::Point& GetSourcePoint() const { return m_at; }
  const BufferImage& GetImage() const { return m_image; }
  // The first destination pixel of row r (0 to height - 1) of the destination.
  const Pixel* Row(uint32_t r) const {
    return m_image.AsBuffer().Data() + (uint64_t(m_dst.y) + r) * m_image.GetStride() + uint64_t(m_dst.x);
  }

 private:
  common::graphics::Point m_at;
  BufferImage m_image;
};

inline const CopyRef& ZEL::AsCopy() const {
  QEL_ASSERT_MSG(m_type == Type::Copy, "m_type == Type::Copy");
  return static_cast<const CopyRef&>(*this);
}
inline const ImageRef& ZEL::AsImage() const {
  QEL_ASSERT_MSG(m_type == Type::Image, "m_type == Type::Image");
  return static_cast<const ImageRef&>(*this);
}
inline const VideoRef& ZEL::AsVideo() const {
  QEL_ASSERT_MSG(m_type == Type::Video, "m_type == Type::Video");
  return static_cast<const VideoRef&>(*this);
}
inline const BltRef& ZEL::AsBlt() const {
  QEL_ASSERT_MSG(m_type == Type::Blt, "m_type == Type::Blt");
  return static_cast<const BltRef&>(*this);
}

}  // namespace zel
