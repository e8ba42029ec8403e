/*
 * Turns display channel messages, JPEG and VP8 data and recording files into plain values that a
 * test can check, and paints primitives onto an in-memory canvas. The message parsers read
 * integers through ReadLeb, which moves a shared position forward, so fields must be read in wire
 * order. A parsed Primitive goes to Canvas::Apply, which checks its area, decodes its data by code
 * and format, and copies the rows in. The canvas keeps one VP8 decoder across calls, since a frame
 * may build on earlier ones. Malformed input comes back as nullopt or false.
 */
#include "tests/kit/display.h"

#include <turbojpeg.h>
#include <unistd.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kit {
namespace display {

// Emits the low 7 bits first and sets bit 7 while more follow: 300 becomes 0xAC 0x02. The do-while
// gives zero its one byte, 0x00.
Bytes Leb(uint32_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}

// Indexes from at without moving it until the value is complete, so a failed read leaves the
// caller's position where it was.
bool ReadLeb(const Bytes& b, size_t& at, uint32_t& v) {
  uint64_t value = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (at + i >= b.size()) return false;
    value |= uint64_t(b[at + i] & 0x7F) << (7 * i);
    if (!(b[at + i] & 0x80)) {
      // Five bytes carry 35 bits, hence the 64-bit accumulator: FF FF FF FF 0F is the largest
      // value taken, while FF FF FF FF 1F is refused here.
      if (value > 0xFFFFFFFFull) return false;
      v = uint32_t(value);
      at += i + 1;
      return true;
    }
  }
  return false;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::optional<Primitive> ParsePrimitive(const Bytes& m) {
  Primitive p;
  size_t at = 0;
  // The type byte must still be there after the id; the bounds test comes before the indexing
  // below.
  if (!ReadLeb(m, at, p.id) || at >= m.size()) return std::nullopt;
  p.type = m[at++];
  p.code = p.type & 0x3F;
  p.flag0 = (p.type & 0x80) != 0;
  p.flag1 = (p.type & 0x40) != 0;
  if (!ReadLeb(m, at, p.x) || !ReadLeb(m, at, p.y) || !ReadLeb(m, at, p.width) || !ReadLeb(m, at, p.height))
    return std::nullopt;
  switch (p.code) {
    case COPY:
      if (!ReadLeb(m, at, p.sourceX) || !ReadLeb(m, at, p.sourceY) || !ReadLeb(m, at, p.trailer)) return std::nullopt;
      // A copy has no data part, so bytes left after the trailer make the message malformed.
      if (at != m.size()) return std::nullopt;
      return p;
    case IMAGE:
      if (at >= m.size()) return std::nullopt;
      p.format = m[at++];
      break;
    case VIDEO:
      if (!ReadLeb(m, at, p.frame) || !ReadLeb(m, at, p.keyFrame)) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  // Image and video arrive here with at just past their own fields. The data may be empty;
  // Canvas::Apply judges whether it fits.
  p.data.assign(m.begin() + long(at), m.end());
  return p;
}

std::optional<Size> ParseSizeAnnounce(const Bytes& m) {
  Size s;
  // Starts past the leading byte, which is tested separately once the message is known not to be
  // empty.
  size_t at = 1;
  if (m.empty() || m[0] != 0x00 || !ReadLeb(m, at, s.width) || !ReadLeb(m, at, s.height) || at != m.size())
    return std::nullopt;
  return s;
}

Bytes SizeRequest(uint32_t width, uint32_t height) { return Cat({{0x0B}, Leb(width), Leb(height)}); }

std::optional<Cursor> ParseCursor(const Bytes& m) {
  Cursor c;
  size_t at = 1;
  if (m.empty()) return std::nullopt;
  if (m[0] == 0x01) {
    if (!ReadLeb(m, at, c.id) || at != m.size()) return std::nullopt;
    return c;
  }
  if (m[0] != 0x00) return std::nullopt;
  c.define = true;
  // The order of this list is the wire order, so rearranging it would put values in the wrong
  // fields.
  for (uint32_t* f : {&c.id, &c.hotX, &c.hotY, &c.frames, &c.duration, &c.width, &c.height})
    if (!ReadLeb(m, at, *f)) return std::nullopt;
  // The pixels must fill the rest of the message exactly: a 2×2 cursor needs 16 more bytes. The
  // subtraction cannot wrap, because ReadLeb never moves at past the end.
  if (m.size() - at != uint64_t(c.width) * c.height * 4) return std::nullopt;
  for (; at < m.size(); at += 4) c.pixels.push_back(GetLe32(m.data() + at));
  return c;
}

namespace {

// Finds the frame header: baseline or not, and whether luma is sampled 2×2
// against 1×1 chroma.
void ReadFrameHeader(const uint8_t* d, size_t n, Jpeg& j) {
  size_t at = 2;  // after SOI
  while (at + 4 <= n) {
    if (d[at] != 0xFF) return;
    const uint8_t marker = d[at + 1];
    const size_t len = size_t(d[at + 2]) << 8 | d[at + 3];
    // C0 to CF are the start-of-frame markers except C4 (Huffman tables), C8 (reserved) and CC
    // (arithmetic conditioning), which share the range and must be stepped over.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      j.baseline = marker == 0xC0;
      if (at + 4 + 6 > n) return;
      const uint8_t* f = d + at + 4;
      // The frame header holds precision (1 byte), height (2) and width (2) before the component
      // count at offset 5. Three bytes per component follow: id, sampling factors, quantization
      // table. The sampling bytes are therefore at 7, 10 and 13.
      const unsigned components = f[5];
      if (components == 3 && at + 4 + 6 + 9 <= n)
        j.subsampling420 = f[6 + 1] == 0x22 && f[9 + 1] == 0x11 && f[12 + 1] == 0x11;
      return;
    }
    // The segment length counts its own two bytes but not the marker's two, so a length of 16
    // moves at by 18.
    at += 2 + len;
  }
}

}  // namespace

std::optional<Jpeg> DecodeJpeg(const uint8_t* data, size_t size) {
  tjhandle h = tjInitDecompress();
  if (!h) return std::nullopt;
  Jpeg j;
  int subsamp = 0, colorspace = 0;
  std::optional<Jpeg> result;
  // The header is read first because its dimensions size the buffer that the decompressor writes
  // into.
  if (tjDecompressHeader3(h, data, (unsigned long)size, &j.width, &j.height, &subsamp, &colorspace) == 0) {
    j.pixels.resize(size_t(j.width) * size_t(j.height));
    if (tjDecompress2(h, data, (unsigned long)size, reinterpret_cast<unsigned char*>(j.pixels.data()), j.width, 0,
                      j.height, TJPF_BGRX, 0) == 0) {
      // TurboJPEG leaves the X byte undefined for TJPF_BGRX, so it is set here to make pixels
      // comparable by value.
      for (uint32_t& p : j.pixels) p |= 0xFF000000u;
      ReadFrameHeader(data, size, j);
      result = std::move(j);
    }
  }
  tjDestroy(h);
  return result;
}

std::optional<Jpeg> DecodeJpegWithDjpeg(const uint8_t* data, size_t size) {
  char path[] = "/tmp/kit-jpeg-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  const bool written = write(fd, data, size) == ssize_t(size);
  close(fd);
  std::optional<Jpeg> result;
  if (written) {
    const std::string cmd = std::string("djpeg -pnm ") + path;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      Jpeg j;
      int maxval = 0;
      // The fgetc consumes the single whitespace byte after maxval; without it every sample would
      // be shifted by one. Grayscale output begins with P5 and is refused.
      if (fscanf(p, "P6 %d %d %d", &j.width, &j.height, &maxval) == 3 && maxval == 255 && fgetc(p) != EOF) {
        std::vector<uint8_t> rgb(size_t(j.width) * size_t(j.height) * 3);
        if (fread(rgb.data(), 1, rgb.size(), p) == rgb.size()) {
          for (size_t i = 0; i < rgb.size(); i += 3)
            j.pixels.push_back(uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2]);
          ReadFrameHeader(data, size, j);
          result = std::move(j);
        }
      }
      // A failing exit status discards the picture even when all its bytes were read.
      if (pclose(p) != 0) result.reset();
    }
  }
  unlink(path);
  return result;
}

// Averages the squared difference over three bytes per pixel and ignores the top byte, so the two
// JPEG decoders' results can be compared despite their different X bytes. One pixel differing by 1
// in one channel gives an mse of 1/3, about 52.9 dB. Empty or unequal sizes give 0, the same as
// the worst match.
double Psnr(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int s = 0; s < 24; s += 8) {
      const double d = double((a[i] >> s) & 0xFF) - double((b[i] >> s) & 0xFF);
      sum += d * d;
    }
  if (sum == 0) return std::numeric_limits<double>::infinity();
  const double mse = sum / (double(a.size()) * 3);
  return 10 * std::log10(255.0 * 255.0 / mse);
}

struct Vp8Decoder::Context {
  vpx_codec_ctx_t codec = {};
  bool ready = false;
};

Vp8Decoder::Vp8Decoder() : m_context(std::make_unique<Context>()) {
  m_context->ready = vpx_codec_dec_init(&m_context->codec, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK;
}

Vp8Decoder::~Vp8Decoder() {
  // Only a codec whose initialization succeeded is destroyed.
  if (m_context->ready) vpx_codec_destroy(&m_context->codec);
}

namespace {

// Rounds to the nearest integer after limiting the range: 254.6 gives 255, and -3 gives 0.
uint32_t Clamp255(double v) { return v < 0 ? 0 : v > 255 ? 255 : uint32_t(v + 0.5); }

}  // namespace

std::optional<Picture> Vp8Decoder::Decode(const uint8_t* data, size_t size) {
  if (!m_context->ready || size == 0 || size > 0xFFFFFFFFu) return std::nullopt;
  if (vpx_codec_decode(&m_context->codec, data, unsigned(size), nullptr, 0) != VPX_CODEC_OK) return std::nullopt;
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* img = vpx_codec_get_frame(&m_context->codec, &iter);
  if (!img || img->fmt != VPX_IMG_FMT_I420) return std::nullopt;
  // Counts only frames that yielded an I420 picture; refused or hidden ones returned above.
  ++m_frames;
  Picture p;
  p.width = img->d_w;
  p.height = img->d_h;
  p.pixels.resize(size_t(p.width) * p.height);
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const double Y = img->planes[VPX_PLANE_Y][size_t(y) * img->stride[VPX_PLANE_Y] + x];
      // I420 chroma planes have half the resolution both ways, so each 2×2 block of pixels shares
      // one U and one V. Rows are found by stride, which may be wider than the picture.
      const double U = img->planes[VPX_PLANE_U][size_t(y / 2) * img->stride[VPX_PLANE_U] + x / 2] - 128.0;
      const double V = img->planes[VPX_PLANE_V][size_t(y / 2) * img->stride[VPX_PLANE_V] + x / 2] - 128.0;
      // Studio range puts black at 16 and white at 235: Y = 235 gives 1.164 × 219 = 254.9, rounded
      // to 255 when U and V are neutral.
      const double c = 1.164 * (Y - 16);
      p.pixels[size_t(y) * p.width + x] = 0xFF000000u | Clamp255(c + 1.596 * V) << 16 |
                                          Clamp255(c - 0.391 * U - 0.813 * V) << 8 | Clamp255(c + 2.018 * U);
    }
  return p;
}

Canvas::Canvas() = default;
Canvas::~Canvas() = default;
Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;

// Derives the row count from the pixel count, with the width test preventing a division by zero.
// It does no bounds check; Apply must have called Inside and matched the picture's size first.
void Canvas::Paint(uint32_t x, uint32_t y, uint32_t width, const std::vector<uint32_t>& pixels) {
  for (size_t r = 0; width && r < pixels.size() / width; ++r)
    memcpy(&m_pixels[size_t(y + r) * m_width + x], &pixels[r * width], size_t(width) * 4);
}

// Clears the picture to zero but keeps the VP8 decoder, so a stream continues across a resize.
void Canvas::Resize(uint32_t width, uint32_t height) {
  m_width = width;
  m_height = height;
  m_pixels.assign(size_t(width) * height, 0);
}

bool Canvas::Inside(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
  // Adds in 64 bits: x = 0xFFFFFFFF with width 2 would wrap to 1 in 32 bits and pass.
  return uint64_t(x) + width <= m_width && uint64_t(y) + height <= m_height;
}

std::vector<uint32_t> Canvas::Area(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
  std::vector<uint32_t> out;
  if (!Inside(x, y, width, height)) return out;
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t c = 0; c < width; ++c) out.push_back(At(x + c, y + r));
  return out;
}

bool Canvas::Apply(const Primitive& p) {
  if (!Inside(p.x, p.y, p.width, p.height)) return false;
  if (p.code == COPY) {
    if (!Inside(p.sourceX, p.sourceY, p.width, p.height)) return false;
    // Through a copy, so overlapping areas move as a whole.
    const std::vector<uint32_t> from = Area(p.sourceX, p.sourceY, p.width, p.height);
    for (uint32_t r = 0; r < p.height; ++r)
      memcpy(&m_pixels[size_t(p.y + r) * m_width + p.x], &from[size_t(r) * p.width], size_t(p.width) * 4);
    return true;
  }
  if (p.code == VIDEO) {
    // Every frame goes through the one decoder in order, painted or not.
    if (!m_video) m_video = std::make_unique<Vp8Decoder>();
    std::optional<Picture> frame = m_video->Decode(p.data.data(), p.data.size());
    // The size is compared after decoding, so a frame refused here has still advanced the
    // decoder's state.
    if (!frame || frame->width != p.width || frame->height != p.height) return false;
    Paint(p.x, p.y, p.width, frame->pixels);
    return true;
  }
  if (p.code != IMAGE) return false;
  std::vector<uint32_t> pixels;
  if (p.format == RAW) {
    // Raw data must match the area exactly, which also keeps the four-byte reads below within it.
    if (p.data.size() != uint64_t(p.width) * p.height * 4) return false;
    for (size_t i = 0; i < p.data.size(); i += 4) pixels.push_back(GetLe32(p.data.data() + i));
  } else if (p.format == JPEG) {
    std::optional<Jpeg> j = DecodeJpeg(p.data.data(), p.data.size());
    if (!j || uint32_t(j->width) != p.width || uint32_t(j->height) != p.height) return false;
    pixels = std::move(j->pixels);
  } else {
    return false;
  }
  Paint(p.x, p.y, p.width, pixels);
  return true;
}

// Works in two passes because packets need not line up with records: the first joins the record
// payloads into one stream, the second cuts that stream into packets.
std::optional<std::vector<RecordedPacket>> ReadRecording(const std::string& path, std::string* why) {
  auto fail = [&](const std::string& reason) -> std::optional<std::vector<RecordedPacket>> {
    if (why) *why = reason;
    return std::nullopt;
  };
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return fail("cannot open " + path);
  Bytes file;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + n);
  fclose(f);

  std::vector<RecordedPacket> out;
  Bytes stream;  // the multiplexer's bytes, with the time of the record each began in
  std::vector<uint64_t> times;
  uint64_t last = 0;
  for (size_t at = 0; at < file.size();) {
    if (file.size() - at < 4) return fail("truncated record length");
    const uint32_t len = GetLe32(&file[at]);
    // The length counts the 8-byte time but not itself, so the payload starts 12 bytes into the
    // record and a length of 8 means no payload.
    if (len < 8 || file.size() - at - 4 < len) return fail("bad record length");
    const uint64_t t = GetLe64(&file[at + 4]);
    if (t < last) return fail("time going back");
    last = t;
    stream.insert(stream.end(), file.begin() + long(at + 12), file.begin() + long(at + 4 + len));
    // Gives every byte just appended this record's time, keeping times parallel to stream. A
    // packet whose first byte ends one record and whose rest is in the next gets the earlier time.
    times.resize(stream.size(), t);
    at += 4 + len;
  }
  for (size_t at = 0; at < stream.size();) {
    if (stream.size() - at < 4) return fail("truncated packet length");
    const uint32_t len = GetLe32(&stream[at]);
    // The packet length includes the channel byte, so zero is impossible and the message has len -
    // 1 bytes.
    if (len == 0 || stream.size() - at - 4 < len) return fail("bad packet length");
    RecordedPacket p;
    p.time = times[at];
    p.channel = stream[at + 4];
    p.message.assign(stream.begin() + long(at + 5), stream.begin() + long(at + 4 + len));
    out.push_back(std::move(p));
    at += 4 + len;
  }
  return out;
}

}  // namespace display
}  // namespace kit
