// Still-image codecs work on 32-bit B, G, R, X pixels in memory. An encoder
// turns an area of an image into one encoded buffer, which stays the codec's
// until it is released; a decoder does the reverse. Failures are thrown as
// codecs::Exception, never ended with the process.
#pragma once

#include <cstdint>

#include "common/graphics/graphics.h"
#include "framework/exception/exception.h"
#include "zel/buffer/buffer.h"

namespace zel {
namespace codecs {

// The codec library refused the work, or the pixels cannot hold the area.
class Exception : public exception::MessageException {
 public:
  using exception::MessageException::MessageException;
};

class IEncoder {
 public:
  virtual ~IEncoder() = default;
  // pixels holds size.height rows of size.width pixels.
  virtual Buffer Encode(const Buffer& pixels, common::graphics::Extent size) = 0;
  // The area rect of an image whose rows lie stride bytes apart in image.
  virtual Buffer Encode(const Buffer& image, uint64_t stride, common::graphics::Rectangle rect) = 0;
  virtual void ReleaseEncodedBuffer(Buffer& encoded) = 0;
  virtual bool CanEncode(BASIS basis) const = 0;
  // Pixels to add around an area before encoding it.
  virtual uint32_t GetPreferredMargin() const = 0;
};

class IDecoder {
 public:
  virtual ~IDecoder() = default;
  // An empty buffer when data is not an image of that size.
  virtual Buffer Decode(const Buffer& data, common::graphics::Extent size) = 0;
  virtual void ReleaseDecodedBuffer(Buffer& decoded) = 0;
  virtual bool CanDecode(BASIS basis) const = 0;
};

class ICodec : public IEncoder, public IDecoder {};

class CodecBase : public ICodec {
 public:
  uint32_t GetPreferredMargin() const override { return 0; }
};

}  // namespace codecs
}  // namespace zel
