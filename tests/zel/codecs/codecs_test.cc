// The JPEG codec and the still-image stage, checked with real decoders
// (TurboJPEG and djpeg): how far an area grows, what the JPEG is (baseline,
// 4:2:0, the grown size, close to the source), what passes unencoded, and
// libjpeg failures that end in an Error line instead of the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/kit/display.h"
#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/zel/protocol/connection.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/codecs/encoder/display.h"
#include "zel/codecs/jpeg/codec.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::DisplayCall;
using kit::FakeDisplay;
namespace jpeg = zel::codecs::jpeg;
namespace encoder = zel::codecs::encoder;

// Sets or clears the margin variable for one scope.
struct MarginVariable {
  // A null value means the variable is absent, which is not the same as set to "0". Declare this
  // before the stage under test, so that the variable is in place when the stage is built.
  explicit MarginVariable(const char* value) {
    if (value)
      setenv(encoder::MARGIN_VARIABLE, value, 1);
    else
      unsetenv(encoder::MARGIN_VARIABLE);
  }
  // Clears the variable instead of restoring an earlier value, so nested scopes would not get the
  // outer value back.
  ~MarginVariable() { unsetenv(encoder::MARGIN_VARIABLE); }
};

// Smooth colour with a darker window in it: an edge in brightness, as a
// desktop has.
void Paint(kit::TightImage& image) {
  const Extent e = image.GetExtent();
  for (uint32_t y = 0; y < e.height; ++y)
    for (uint32_t x = 0; x < e.width; ++x) {
      // Blue rises from 0 to 255 and falls back over 512 steps: t = 255 and t = 256 both give 255,
      // so the ramp has no jump that would cost JPEG quality.
      const uint32_t t = (x + y) % 512;
      uint32_t r = x * 255 / e.width, g = y * 255 / e.height, b = t < 256 ? t : 511 - t;
      if (x > e.width / 4 && x < e.width / 2 && y > e.height / 4 && y < e.height / 2) {
        r /= 2;
        g /= 2;
        b /= 2;
      }
      // Rows are a stride apart, not a width apart, because one test uses an image with padding at
      // the end of each row.
      image.AsBuffer().Data()[uint64_t(y) * image.GetStride() + x] = 0xFF000000u | r << 16 | g << 8 | b;
    }
}

// Drops the alpha byte, which JPEG does not carry, so that both sides of a comparison hold colour
// only.
std::vector<uint32_t> Rgb(const std::vector<uint32_t>& pixels) {
  std::vector<uint32_t> out;
  for (uint32_t p : pixels) out.push_back(p & 0xFFFFFF);
  return out;
}

// Copies the area row by row with no padding, the same layout as decoded pixels. The area must lie
// inside the image, since its origin is cast to unsigned.
std::vector<uint32_t> AreaOf(const kit::TightImage& image, const Rectangle& r) {
  std::vector<uint32_t> out;
  for (uint32_t y = 0; y < r.height; ++y)
    for (uint32_t x = 0; x < r.width; ++x) out.push_back(image.At(uint32_t(r.x) + x, uint32_t(r.y) + y) & 0xFFFFFF);
  return out;
}

// Each member is built on the ones above it: the stage on the fake and the codec, the upstream on
// the stage. They are destroyed in reverse, so the upstream goes while the stage is still there.
struct Stage {
  jpeg::Codec codec;
  FakeDisplay fake;
  encoder::Display display{fake, codec};
  kit::Upstream upstream{display};
  explicit Stage(uint32_t quality) : codec(quality) { fake.SetCapture(true); }
  // Needs at least one call to have been recorded. It refers into the fake's own list, so read it
  // before sending the next render.
  const DisplayCall& Last() { return fake.Calls().back(); }
};

TEST(ExpandRect, GrowsByTheMarginWithinTheExtent) {
  struct Case {
    Rectangle rect;
    Extent extent;
    uint32_t margin;
    Rectangle expected;
  };
  // Each side moves out by the margin and is then cut at the extent. For (1810, 975) the left edge
  // goes to 1794, and the right edge, 1910 + 16 = 1926, is cut to 1920, which leaves a width of
  // 126. The last row guards against wrapping: in 32 bits 15 + 0xFFFFFFFF is 14, which would
  // shrink the area instead of filling the 20 x 20 extent.
  const std::vector<Case> cases = {
      {{0, 0, 100, 100}, {1920, 1080}, 16, {0, 0, 116, 116}},
      {{5, 5, 100, 100}, {1920, 1080}, 16, {0, 0, 121, 121}},
      {{1820, 980, 100, 100}, {1920, 1080}, 16, {1804, 964, 116, 116}},
      {{1810, 975, 100, 100}, {1920, 1080}, 16, {1794, 959, 126, 121}},
      {{50, 50, 10, 10}, {1920, 1080}, 0, {50, 50, 10, 10}},
      {{0, 0, 1920, 1080}, {1920, 1080}, 16, {0, 0, 1920, 1080}},
      {{10, 10, 5, 5}, {20, 20}, 0xFFFFFFFF, {0, 0, 20, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height
                                      << " margin " << c.margin);
    EXPECT_EQ(c.expected, encoder::ExpandRect(c.rect, c.extent, c.margin));
  }
}

TEST(StillImageStage, ABltBecomesAJpegOfTheAreaGrownByTheMargin) {
  kit::TightImage frame(1920, 1080, 1920);
  const zel::BufferImage view(frame);
  struct Case {
    const char* name;
    uint32_t quality;
    const char* variable;
    Rectangle blt, expected;
  };
  // The default margin depends on quality: 16 at 100 and 8 at 80, so (50, 50, 10, 10) becomes (42,
  // 42, 26, 26). The variable overrides either default: 3 gives 47 and 10 + 2 * 3 = 16. A negative
  // value counts as 0.
  const std::vector<Case> cases = {
      {"corner at quality 100", 100, nullptr, {0, 0, 100, 100}, {0, 0, 116, 116}},
      {"near the corner", 100, nullptr, {5, 5, 100, 100}, {0, 0, 121, 121}},
      {"touching the far edges", 100, nullptr, {1820, 980, 100, 100}, {1804, 964, 116, 116}},
      {"lossy quality", 80, nullptr, {50, 50, 10, 10}, {42, 42, 26, 26}},
      {"margin variable 0", 100, "0", {50, 50, 10, 10}, {50, 50, 10, 10}},
      {"margin variable 3", 80, "3", {50, 50, 10, 10}, {47, 47, 16, 16}},
      {"negative margin variable", 80, "-4", {50, 50, 10, 10}, {50, 50, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the stage is made and cleared after it is gone, so one case's margin does not
    // carry over to the next.
    MarginVariable variable(c.variable);
    Stage s(c.quality);
    s.upstream.Render(7, zel::BltRef(c.blt, Point(0, 0), view));
    ASSERT_EQ(1u, s.fake.Renders().size());
    const DisplayCall& r = s.Last();
    EXPECT_EQ(7u, r.id);
    EXPECT_EQ(zel::ZEL::Type::Image, r.type);
    EXPECT_EQ(zel::BASIS::JPEG, r.basis);
    EXPECT_EQ(c.expected, r.dst);
    EXPECT_EQ(zel::ZEL::DEFAULT_FLAG, r.flag);
    std::optional<kit::display::Jpeg> j = kit::display::DecodeJpeg(r.bytes.data(), r.bytes.size());
    ASSERT_TRUE(j.has_value());
    // The destination and the JPEG must agree in size, as the image is painted into exactly that
    // rectangle.
    EXPECT_EQ(c.expected.width, uint32_t(j->width));
    EXPECT_EQ(c.expected.height, uint32_t(j->height));
  }
}

TEST(StillImageStage, TheJpegIsBaseline420AndDjpegDecodesItCloseToTheSource) {
  // The stride is 8 pixels longer than the width, so code that took one for the other would shear
  // the picture and fail the comparison below.
  kit::TightImage frame(640, 480, 648);
  Paint(frame);
  const zel::BufferImage view(frame);
  Stage s(80);
  // At quality 80 the area grows by 8 on each side, to x 292 to 508 and y 192 to 328. The dark
  // window ends at x = 320 and y = 240, so its edges and corner fall inside what is encoded.
  s.upstream.Render(1, zel::BltRef(Rectangle(300, 200, 200, 120), Point(0, 0), view));
  const DisplayCall& r = s.Last();
  ASSERT_EQ(Rectangle(292, 192, 216, 136), r.dst);
  ASSERT_FALSE(r.bytes.empty());
  // FF D8 is the marker that starts every JPEG stream.
  EXPECT_EQ(0xFF, r.bytes[0]);
  EXPECT_EQ(0xD8, r.bytes[1]);

  std::optional<kit::display::Jpeg> j = kit::display::DecodeJpegWithDjpeg(r.bytes.data(), r.bytes.size());
  ASSERT_TRUE(j.has_value()) << "djpeg refused it";
  EXPECT_TRUE(j->baseline) << "SOF0";
  EXPECT_TRUE(j->subsampling420);
  ASSERT_EQ(216, j->width);
  ASSERT_EQ(136, j->height);
  const double psnr = kit::display::Psnr(j->pixels, AreaOf(frame, r.dst));
  EXPECT_GE(psnr, 35.0);
}

TEST(StillImageStage, OnlyRawPixelsAreEncodedAndIdsAndAnswersAreTheStageBelows) {
  kit::TightImage frame(64, 64, 64);
  Paint(frame);
  const zel::BufferImage view(frame);
  const uint8_t jpegBytes[] = {0xFF, 0xD8, 0xFF, 0xD9};
  const uint8_t video[] = {1, 2, 3};
  // 8 x 4 pixels without padding, used both as the raw image sent and as the reference for the
  // decoded result.
  const std::vector<uint32_t> raw = AreaOf(frame, Rectangle(8, 8, 8, 4));

  Stage s(100);
  // The stage returns the action object of the display below, so it has no part in answers and
  // must not change ids on the way down.
  EXPECT_EQ(&s.fake.AsAction(), &s.display.AsAction()) << "answers come straight from below";
  s.fake.SetAnswer(FakeDisplay::Answer::Inside, 9);

  s.upstream.Render(1, zel::CopyRef(Rectangle(0, 0, 8, 8), Point(4, 4)));
  s.upstream.Render(2, zel::VideoRef(Rectangle(0, 0, 16, 16), zel::Buffer(video, sizeof video, zel::BASIS::ARGB32), 3,
                                     zel::VideoRef::KEY_FRAME));
  s.upstream.Render(
      3, zel::ImageRef(Rectangle(1, 1, 2, 2), Point(0, 0), zel::Buffer(jpegBytes, sizeof jpegBytes, zel::BASIS::JPEG)));
  // The width is 0 and the height is not, so the stage must test the area and not only the height.
  s.upstream.Render(4, zel::BltRef(Rectangle(3, 3, 0, 5), Point(0, 0), view));
  s.upstream.Render(5, zel::ImageRef(Rectangle(10, 20, 8, 4), Point(0, 0),
                                     zel::Buffer(raw.data(), raw.size() * 4, zel::BASIS::ARGB32)));

  const std::vector<DisplayCall> r = s.fake.Renders();
  ASSERT_EQ(5u, r.size());
  EXPECT_EQ((std::vector<zel::IAction::Id>{1, 2, 3, 4, 5}), s.fake.RenderIds());
  EXPECT_EQ(zel::ZEL::Type::Copy, r[0].type);
  EXPECT_EQ(Point(4, 4), r[0].point);
  EXPECT_EQ(zel::ZEL::Type::Video, r[1].type);
  // This compares addresses, not contents: the video data is passed down without being copied.
  EXPECT_EQ(video, r[1].data);
  EXPECT_EQ(zel::BASIS::JPEG, r[2].basis);
  EXPECT_EQ(jpegBytes, r[2].data) << "an encoded image passes as it is";
  EXPECT_EQ(zel::ZEL::Type::Blt, r[3].type) << "no area, nothing to encode";
  // A raw image is encoded as it is: no margin.
  EXPECT_EQ(zel::ZEL::Type::Image, r[4].type);
  EXPECT_EQ(zel::BASIS::JPEG, r[4].basis);
  // Quality 100 would grow a Blt by 16, but a raw image carries only its own pixels, so there is
  // nothing around it to grow into.
  EXPECT_EQ(Rectangle(10, 20, 8, 4), r[4].dst);
  std::optional<kit::display::Jpeg> j = kit::display::DecodeJpeg(r[4].bytes.data(), r[4].bytes.size());
  ASSERT_TRUE(j.has_value());
  EXPECT_GE(kit::display::Psnr(j->pixels, raw), 40.0);

  // All five get the 9 given below, whether the stage encoded them or passed them through.
  for (zel::IAction::Id id = 1; id <= 5; ++id) EXPECT_EQ(9u, s.upstream.AnswerOf(id));
}

TEST(StillImageStage, AnAreaLibjpegRefusesGoesOnUnencodedAndTheNextIsEncodedAgain) {
  // JPEG images end at 65500 pixels a side.
  kit::TightImage wide(70000, 2, 70000);
  const zel::BufferImage view(wide);
  kit::LogCapture log(1);
  Stage s(80);
  s.upstream.Render(1, zel::BltRef(Rectangle(0, 0, 70000, 1), Point(0, 0), view));
  ASSERT_EQ(1u, s.fake.Renders().size());
  EXPECT_EQ(zel::ZEL::Type::Blt, s.Last().type);
  // Growing would have made the height 2. The fallback must send the primitive it was given, not
  // the rectangle prepared for encoding.
  EXPECT_EQ(Rectangle(0, 0, 70000, 1), s.Last().dst) << "the original area, as it came";
  EXPECT_NE(std::string::npos, log.TakeMessages().find("sent unencoded: JPEG encoding failed: "));

  // The same codec is used again, so a failure must leave it able to encode. The area grows by 8
  // and is cut to the image: x from 10 to 2, width 20 + 16 = 36, height 2.
  s.upstream.Render(2, zel::BltRef(Rectangle(10, 0, 20, 1), Point(0, 0), view));
  EXPECT_EQ(zel::BASIS::JPEG, s.Last().basis);
  EXPECT_EQ(Rectangle(2, 0, 36, 2), s.Last().dst);
}

TEST(JpegCodec, RefusesAreasItsPixelsCannotHold) {
  jpeg::Codec codec(80);
  std::vector<uint32_t> pixels(10 * 10);
  // 10 x 10 pixels at 4 bytes each make 400 bytes, and a full row is 40 bytes.
  const zel::Buffer buffer(pixels.data(), pixels.size() * 4, zel::BASIS::ARGB32);
  // One byte short of 400, so the last pixel is incomplete.
  const zel::Buffer shortBuffer(pixels.data(), pixels.size() * 4 - 1, zel::BASIS::ARGB32);
  EXPECT_THROW(codec.Encode(shortBuffer, Extent(10, 10)), zel::codecs::Exception);
  // Columns 5 to 10 need 11 pixels in a row of 10. The bytes would still lie inside the buffer, so
  // a check on its length alone would not catch this.
  EXPECT_THROW(codec.Encode(buffer, 40, Rectangle(5, 5, 6, 5)), zel::codecs::Exception) << "past the row";
  EXPECT_THROW(codec.Encode(buffer, 40, Rectangle(0, 6, 10, 5)), zel::codecs::Exception) << "past the last row";
  // A stride of 20 bytes is 5 pixels, less than the 10 asked for in each row.
  EXPECT_THROW(codec.Encode(buffer, 20, Rectangle(0, 0, 10, 2)), zel::codecs::Exception) << "rows overlap";
  EXPECT_THROW(codec.Encode(buffer, 40, Rectangle(-1, 0, 2, 2)), zel::codecs::Exception);
  EXPECT_THROW(codec.Encode(buffer, Extent(0, 10)), zel::codecs::Exception);
  // The whole buffer, exactly.
  zel::Buffer e = codec.Encode(buffer, 40, Rectangle(5, 5, 5, 5));
  EXPECT_EQ(zel::BASIS::JPEG, e.GetBasis());
  codec.ReleaseEncodedBuffer(e);
}

TEST(JpegCodec, DecodesItsOwnOutputAndRefusesWhatIsNotAJpegOfTheSize) {
  kit::TightImage image(48, 32, 48);
  Paint(image);
  jpeg::Codec codec(100);
  const zel::Buffer pixels(image.AsBuffer().Data(), image.AsBuffer().Length() * 4, zel::BASIS::ARGB32);
  zel::Buffer encoded = codec.Encode(pixels, Extent(48, 32));
  // The bytes are copied out because the encoded buffer is handed back to the codec on the next
  // line and must not be read after that.
  const std::vector<uint8_t> bytes(encoded.Data(), encoded.Data() + encoded.Length());
  codec.ReleaseEncodedBuffer(encoded);
  const zel::Buffer jpegData(bytes.data(), bytes.size(), zel::BASIS::JPEG);

  zel::Buffer decoded = codec.Decode(jpegData, Extent(48, 32));
  ASSERT_EQ(48u * 32 * 4, decoded.Length());
  EXPECT_EQ(zel::BASIS::ARGB32, decoded.GetBasis());
  std::vector<uint32_t> got(48 * 32);
  // Copied for the same reason as the encoded bytes: the decoded buffer goes back to the codec
  // before the comparison.
  memcpy(got.data(), decoded.Data(), decoded.Length());
  codec.ReleaseDecodedBuffer(decoded);
  EXPECT_GE(kit::display::Psnr(got, AreaOf(image, Rectangle(0, 0, 48, 32))), 40.0);

  const std::vector<uint8_t> garbage(100, 0x55);
  const std::vector<uint8_t> truncatedHeader(bytes.begin(), bytes.begin() + 20);
  struct Case {
    const char* name;
    zel::Buffer data;
    Extent size;
  };
  // The swapped size, 32 x 48, has the same 1536 pixels as the image, so comparing pixel counts
  // would not be enough. The cut header begins like a real JPEG, which means the first bytes alone
  // cannot decide either.
  const std::vector<Case> refused = {
      {"not a JPEG", zel::Buffer(garbage.data(), garbage.size(), zel::BASIS::JPEG), Extent(48, 32)},
      {"header cut short", zel::Buffer(truncatedHeader.data(), truncatedHeader.size(), zel::BASIS::JPEG),
       Extent(48, 32)},
      {"another size", jpegData, Extent(32, 48)},
      {"no area", jpegData, Extent(0, 32)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Decode reports bad input with an empty buffer, while Encode throws, so callers have to check
    // the result here.
    zel::Buffer d = codec.Decode(c.data, c.size);
    EXPECT_EQ(nullptr, d.Data());
    EXPECT_EQ(0u, d.Length());
  }
}

TEST(StillImageStage, AFrameThroughTheStageAndTheEncoderPaintsTheViewersCanvas) {
  kit::TightImage frame(320, 240, 320);
  Paint(frame);
  const zel::BufferImage view(frame);
  kit::RunInLoop([&] {
    kit::Connection c;
    // The connection comes with an upstream of its own. It is detached so that the one above the
    // stage can take its place and receive the answers.
    c.upstream.Detach();
    jpeg::Codec codec(80);
    encoder::Display stage(c.encoder, codec);
    kit::Upstream up(stage);
    // The viewer has to know the canvas size before the first primitive, so this goes to the
    // encoder ahead of both renders.
    c.encoder.AsDisplaySurface().AsSizeManager().SurfaceResize({320, 240});
    up.Render(1, zel::BltRef(Rectangle(0, 0, 320, 240), Point(0, 0), view));
    up.Render(2, zel::BltRef(Rectangle(100, 50, 30, 20), Point(0, 0), view));

    kit::display::Canvas canvas;
    std::optional<kit::display::Size> size = kit::display::ParseSizeAnnounce(c.Next(kit::display::SIZE));
    ASSERT_TRUE(size.has_value());
    canvas.Resize(size->width, size->height);
    // On the wire the ids count from 0, so upstream ids 1 and 2 arrive as 0 and 1. They are
    // applied in order, because the second, grown to (92, 42, 46, 36), paints over part of the
    // first.
    for (uint32_t wire = 0; wire < 2; ++wire) {
      const kit::display::Primitive p = c.NextPrimitive();
      EXPECT_EQ(wire, p.id);
      EXPECT_EQ(kit::display::JPEG, p.format);
      ASSERT_TRUE(canvas.Apply(p));
    }
    EXPECT_GE(kit::display::Psnr(Rgb(canvas.Pixels()), AreaOf(frame, Rectangle(0, 0, 320, 240))), 35.0);
    // The viewer acknowledges by wire id. Only then can the answers travel up through the encoder
    // and the stage to upstream ids 1 and 2.
    ASSERT_TRUE(c.viewer.SendAcks({{0, 0}, {1, 0}}));
    ASSERT_TRUE(kit::RunUntil([&] { return up.Answered(1) && up.Answered(2); }));
  });
}

}  // namespace
