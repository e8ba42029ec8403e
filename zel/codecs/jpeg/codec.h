// Baseline JPEG through libjpeg-turbo, straight from 32-bit B, G, R, X rows
// (no copy of the area first). One compressor and one output buffer are kept
// for the codec's life, so a frame costs no set-up; the encoded bytes are the
// codec's until released or until the next Encode. libjpeg's errors come back
// as codecs::Exception, never as the library's exit().
#pragma once

#include <cstdint>
#include <memory>

#include "zel/codecs/codec.h"

namespace zel {
namespace codecs {
namespace jpeg {

class Codec final : public CodecBase {
 public:
  // 100 is the lossless setting (wider margins); anything else is lossy.
  explicit Codec(uint32_t quality);
  ~Codec() override;

  Buffer Encode(const Buffer& pixels, common::graphics::Extent size) override;
  Buffer Encode(const Buffer& image, uint64_t stride, common::graphics::Rectangle rect) override;
  void ReleaseEncodedBuffer(Buffer& encoded) override;
  bool CanEncode(BASIS basis) const override { return basis == BASIS::ARGB32; }
  uint32_t GetPreferredMargin() const override { return m_quality == 100 ? 16 : 8; }

  // The decoded pixels are the caller's until ReleaseDecodedBuffer.
  Buffer Decode(const Buffer& data, common::graphics::Extent size) override;
  void ReleaseDecodedBuffer(Buffer& decoded) override;
  bool CanDecode(BASIS basis) const override { return basis == BASIS::JPEG; }

  uint32_t GetQuality() const { return m_quality; }

 private:
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  struct Compressor;
  uint32_t m_quality;
  std::unique_ptr<Compressor> m_compressor;
};

}  // namespace jpeg
}  // namespace codecs
}  // namespace zel
