// A viewer's default pipeline end to end on a private Xvfb: the capture, the
// pipeline and the display-protocol encoder on one end of a socket pair, the
// kit's viewer on the other. An area repainted again and again becomes the
// video area and arrives as VP8 that libvpx decodes; the rest arrives as
// JPEG; the viewer's canvas ends up as the screen is, by xwd.
// gtest first: Xlib's macros (None, Bool, ...) clash with its templates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "tests/kit/display.h"
#include "tests/kit/loop.h"
#include "tests/support/xvfbsuite.h"
#include "tests/zel/protocol/connection.h"
#include "tests/zel/x11/xscreen.h"
#include "zel/pipeline/pipeline.h"
#include "zel/x11/damage/display.h"

namespace {

using common::graphics::Rectangle;
namespace kd = kit::display;

constexpr uint32_t kWidth = 640, kHeight = 480;
const Rectangle kVideo(160, 120, 320, 240);

class PipelineXvfb : public kit::XvfbSuite<kWidth, kHeight> {};

// What the viewer saw: every primitive painted and acknowledged at once.
struct Viewer {
  explicit Viewer(kit::Connection& c) : connection(c) {}

  // False on a message the canvas cannot paint.
  bool Pump(int ms) {
    connection.viewer.Poll(ms);
    while (std::optional<kit::Bytes> m = connection.viewer.Receive(kd::SIZE, 0)) {
      std::optional<kd::Size> size = kd::ParseSizeAnnounce(*m);
      if (!size) return false;
      canvas.Resize(size->width, size->height);
    }
    while (std::optional<kit::Bytes> m = connection.viewer.Receive(kd::PRIMITIVES, 0)) {
      std::optional<kd::Primitive> p = kd::ParsePrimitive(*m);
      if (!p || !canvas.Apply(*p)) return false;
      if (p->code == kd::VIDEO) videos.push_back(Rectangle(int32_t(p->x), int32_t(p->y), p->width, p->height));
      if (p->code == kd::IMAGE) ++(p->format == kd::JPEG ? jpeg : raw);
      if (!connection.viewer.SendAcks({{p->id, 0}})) return false;
    }
    return true;
  }
  // Pumps until the canvas is the screen within minPsnr, or ms have gone.
  bool MatchScreen(double minPsnr, int ms, std::string* why) {
    for (int waited = 0;; waited += 50) {
      if (!Pump(50)) {
        *why = "a primitive the canvas cannot paint";
        return false;
      }
      if (std::optional<double> psnr = kit::PsnrToScreen(canvas)) {
        *why = "PSNR " + std::to_string(*psnr) + " dB";
        if (*psnr >= minPsnr) return true;
      }
      if (waited >= ms) return false;
    }
  }

  kit::Connection& connection;
  kd::Canvas canvas;
  std::vector<Rectangle> videos;
  size_t jpeg = 0, raw = 0;
};

// A backdrop with a moving square over it, different in every round.
void Repaint(kit::Drawer& d, unsigned round) {
  d.Fill(kVideo, 0x204060 + (round % 8) * 0x101010);
  d.Fill(Rectangle(kVideo.x + int32_t(10 + (round * 13) % 250), kVideo.y + 40, 50, 50), 0xE0C020);
  d.Sync();
}

TEST_F(PipelineXvfb, ARepaintedAreaArrivesAsVp8AndTheRestAsJpegAndTheCanvasIsTheScreen) {
  kit::Drawer drawer;
  ASSERT_TRUE(drawer.Ready());
  drawer.Fill(Rectangle(0, 0, kWidth, kHeight), 0x3A6EA5);
  drawer.Fill(Rectangle(20, 20, 100, 60), 0xF0F0F0);
  drawer.Sync();
  kit::RunInLoop([&] {
    common::x11::XDisplay x;
    kit::Connection connection;
    connection.upstream.Detach();
    zel::x11::damage::Display capture(x, DefaultRootWindow(x.GetDisplay()));
    zelutils::server::Pipeline pipeline(connection.encoder, zelutils::server::PIPELINE_DEFAULT);
    pipeline.Init(capture.FrameBuffer());
    capture.AttachToSubDisplay(pipeline);
    Viewer viewer(connection);

    std::string why;
    EXPECT_TRUE(viewer.MatchScreen(30, 10000, &why)) << "the first frame: " << why;
    EXPECT_TRUE(viewer.videos.empty());
    for (unsigned round = 0; round < 40 && viewer.videos.size() < 10; ++round) {
      Repaint(drawer, round);
      ASSERT_TRUE(viewer.Pump(60));
    }
    ASSERT_GE(viewer.videos.size(), 10u) << "the repainted area became the video area";
    for (const Rectangle& v : viewer.videos) EXPECT_EQ(kVideo, v);

    // Elsewhere the screen goes on as JPEG.
    const size_t jpeg = viewer.jpeg;
    drawer.Fill(Rectangle(500, 20, 80, 40), 0x10C040);
    drawer.Sync();
    ASSERT_TRUE(kit::RunUntil([&] { return viewer.Pump(0) && viewer.jpeg > jpeg; }));
    EXPECT_EQ(0u, viewer.raw);
    // The last frames, the quiet one among them, leave the canvas as the
    // screen is.
    EXPECT_TRUE(viewer.MatchScreen(30, 10000, &why)) << why;
    EXPECT_EQ(viewer.videos.size(), viewer.canvas.VideoFrames()) << "every frame decoded";

    capture.DetachFromSubDisplay();
    pipeline.Terminate();
  });
}

}  // namespace
