// Viewer side of the display protocol for tests, parsed byte by byte from the
// wire tables and independent of the server's encoder. Integers are unsigned
// LEB128 (7 bits a byte, least significant first, bit 7 on all but the last,
// at most 5 bytes) except on channel 2:
//   channel 1  primitive = id, u8 type (code in bits 0-5, 0x80 / 0x40 for
//              flag bits 0 / 1), x, y, width, height, then by code
//                copy  (0): source x, source y, trailer 0
//                image (1): u8 format (0 raw B,G,R,X rows, 5 JPEG), data to the end
//                video (2): frame number, key-frame reference, data to the end
//   channel 2  records of u32 wire id, u32 value (little-endian)
//   channel 3  out: 0x00 width height; in: 0x0B width height
//   channel 4  define 0x00 id hotx hoty frames duration width height, then
//              width × height pixels B,G,R,A; set 0x01 id
// A canvas paints raw and JPEG images (decoded with TurboJPEG), VP8 frames
// (decoded with libvpx's decoder, one stream in order) and copies; a
// recording file is records of u32 length N, u64 time, N - 8 bytes of
// multiplexer packets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/kit/channels.h"

namespace kit {
namespace display {

const uint8_t PRIMITIVES = 1, ACKNOWLEDGEMENTS = 2, SIZE = 3, CURSOR = 4, SPARE = 5;
const uint8_t COPY = 0, IMAGE = 1, VIDEO = 2;
const uint8_t RAW = 0, JPEG = 5;
const uint32_t NOACTION = 0xFFFFFFFF;

Bytes Leb(uint32_t v);
// Reads one value at at; false (at unchanged) when the bytes end first, or the
// value is longer than 5 bytes or wider than 32 bits.
bool ReadLeb(const Bytes& b, size_t& at, uint32_t& v);
// Concatenates byte strings (for building expected messages).
Bytes Cat(std::initializer_list<Bytes> parts);

struct Primitive {
  uint32_t id = 0;
  uint8_t type = 0;  // the type byte as sent
  uint8_t code = 0;
  bool flag0 = false, flag1 = false;
  uint32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t sourceX = 0, sourceY = 0, trailer = 0;  // copy
  uint8_t format = 0;                              // image
  uint32_t frame = 0, keyFrame = 0;                // video
  Bytes data;                                      // image, video
};
// Nullopt when the message is not one well-formed primitive.
std::optional<Primitive> ParsePrimitive(const Bytes& m);

struct Size {
  uint32_t width = 0, height = 0;
};
std::optional<Size> ParseSizeAnnounce(const Bytes& m);
Bytes SizeRequest(uint32_t width, uint32_t height);

struct Cursor {
  bool define = false;
  uint32_t id = 0;
  uint32_t hotX = 0, hotY = 0, frames = 0, duration = 0, width = 0, height = 0;
  std::vector<uint32_t> pixels;  // as little-endian 32-bit values
};
std::optional<Cursor> ParseCursor(const Bytes& m);

// A JPEG decoded to 32-bit pixels (X bytes 0xFF), with what its header says.
struct Jpeg {
  int width = 0, height = 0;
  bool baseline = false;  // the frame marker is SOF0
  bool subsampling420 = false;
  std::vector<uint32_t> pixels;
};
std::optional<Jpeg> DecodeJpeg(const uint8_t* data, size_t size);
// The same through the djpeg program (PPM out), as 0x00RRGGBB values.
std::optional<Jpeg> DecodeJpegWithDjpeg(const uint8_t* data, size_t size);
// Peak signal-to-noise ratio in dB over the R, G and B bytes of two equal-sized
// pixel arrays (infinity when equal).
double Psnr(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// A picture in the canvas's pixels (B the low byte, X 0xFF).
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// One VP8 stream, decoded frame after frame with libvpx's decoder and turned
// into RGB with BT.601's studio-range equations.
class Vp8Decoder {
 public:
  Vp8Decoder();
  ~Vp8Decoder();
  // Nullopt when libvpx refuses the frame or shows nothing for it.
  std::optional<Picture> Decode(const uint8_t* data, size_t size);
  uint64_t Frames() const { return m_frames; }

 private:
  Vp8Decoder(const Vp8Decoder&) = delete;
  Vp8Decoder& operator=(const Vp8Decoder&) = delete;
  struct Context;
  std::unique_ptr<Context> m_context;
  uint64_t m_frames = 0;
};

// The viewer's picture. Pixels are 32-bit values as the raw rows carry them
// (B the low byte); a JPEG or VP8 frame paints X as 0xFF.
class Canvas {
 public:
  Canvas();
  ~Canvas();
  Canvas(Canvas&&) noexcept;
  Canvas& operator=(Canvas&&) noexcept;
  void Resize(uint32_t width, uint32_t height);
  // Paints one primitive; false (nothing painted) when it reaches outside
  // the canvas or is malformed for its code (a VP8 frame of another size than
  // its area, or one the decoder refuses).
  bool Apply(const Primitive& p);
  // VP8 frames painted so far.
  uint64_t VideoFrames() const { return m_video ? m_video->Frames() : 0; }
  uint32_t Width() const { return m_width; }
  uint32_t Height() const { return m_height; }
  uint32_t At(uint32_t x, uint32_t y) const { return m_pixels[size_t(y) * m_width + x]; }
  const std::vector<uint32_t>& Pixels() const { return m_pixels; }
  // The pixels of a rectangle, row after row.
  std::vector<uint32_t> Area(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const;

 private:
  bool Inside(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const;
  void Paint(uint32_t x, uint32_t y, uint32_t width, const std::vector<uint32_t>& pixels);
  uint32_t m_width = 0, m_height = 0;
  std::vector<uint32_t> m_pixels;
  std::unique_ptr<Vp8Decoder> m_video;
};

struct RecordedPacket {
  uint64_t time = 0;
  uint8_t channel = 0;
  Bytes message;
};
// Every packet of a recording file in order; nullopt (with why) when a byte
// is out of place.
std::optional<std::vector<RecordedPacket>> ReadRecording(const std::string& path, std::string* why = nullptr);

}  // namespace display
}  // namespace kit
