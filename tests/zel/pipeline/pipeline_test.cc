// The pipeline assembly over a fake encoder: the chain each set of flags
// builds and what the encoder sees of it (one size, one priming frame), the
// priming frame's answer kept from the component above, and teardown that
// leaves nothing attached below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/exception/exception.h"
#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/pipeline/pipeline.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::FakeDisplay;
using namespace zelutils::server;

// Builds pipelines from sets of flags over a fake display and checks them from both ends, with a
// kit upstream playing the component above. Init pushes one size and one whole frame down, so a
// test that counts encoder calls has to include those two or clear them first. The upstream
// attaches after Init; its updates then run down through the stages to the encoder, while answers
// and size requests come back up. The framebuffer and encoder are declared before the pipeline, so
// they outlive it when a test body ends.
const uint32_t kWidth = 320, kHeight = 240;
// Leaving PIPELINE_MERKLE_CREATE out of this set turns reduction off, as the last row of the
// change detection test shows.
const uint32_t kChangeDetection = PIPELINE_REDUCE | PIPELINE_MERKLE_CREATE | PIPELINE_MERKLE_COPY;

TEST(Pipeline, EachSetOfFlagsBuildsItsChainAndPrimesItWithOneSizeAndOneWholeFrame) {
  // The defaults fit rows whose priming frame is a still image under PRIMING_ID. The two full
  // screen video rows override both the type and the id.
  struct Case {
    uint32_t flags;
    uint32_t quality, frameRate;
    const char* chain;
    zel::BASIS basis;  // of the priming frame as the encoder gets it
    zel::ZEL::Type type = zel::ZEL::Type::Image;
    zel::IAction::Id id = PRIMING_ID;
  };
  // Without PIPELINE_RCA there is no region on port 1: vpx takes the full screen, so the priming
  // frame itself comes out as video.
  const uint32_t fullscreenVideo = PIPELINE_REPAIR | PIPELINE_VPX | PIPELINE_MUX | PIPELINE_CODECS;
  // Quality matters with PIPELINE_CODECS_LOSSY: the plain codecs rows pass 80 and still get jpeg
  // 100, while the lossy rows clamp, 0 becoming 1 and 250 becoming 100. A frame rate of 0 drops
  // the framerate stage, which leaves that row with the bare downstream.
  const Case cases[] = {
      {PIPELINE_DEFAULT, 80, 30, "rca -> {repair -> mux port 0; vpx (region) -> mux port 1} -> mux -> codecs (jpeg 80)",
       zel::BASIS::JPEG},
      {fullscreenVideo, 80, 30, "repair -> vpx (full screen) -> mux port 0 -> mux -> codecs (jpeg 100)",
       zel::BASIS::ARGB32, zel::ZEL::Type::Video, 0},
      {PIPELINE_VPX, 80, 30, "vpx (full screen)", zel::BASIS::ARGB32, zel::ZEL::Type::Video, 0x80000001},
      {PIPELINE_RCA | PIPELINE_VPX, 80, 30, "rca -> {mux port 0; vpx (region) -> mux port 1} -> mux",
       zel::BASIS::ARGB32},
      {0, 80, 30, "downstream", zel::BASIS::ARGB32},
      {PIPELINE_CODECS, 80, 30, "codecs (jpeg 100)", zel::BASIS::JPEG},
      {PIPELINE_CODECS | PIPELINE_CODECS_LOSSY, 80, 30, "codecs (jpeg 80)", zel::BASIS::JPEG},
      {PIPELINE_CODECS | PIPELINE_CODECS_LOSSY, 0, 30, "codecs (jpeg 1)", zel::BASIS::JPEG},
      {PIPELINE_CODECS | PIPELINE_CODECS_LOSSY, 250, 30, "codecs (jpeg 100)", zel::BASIS::JPEG},
      {PIPELINE_REPAIR, 80, 30, "repair", zel::BASIS::ARGB32},
      {PIPELINE_MUX, 80, 30, "mux port 0 -> mux", zel::BASIS::ARGB32},
      {PIPELINE_REPAIR | PIPELINE_MUX | PIPELINE_CODECS, 80, 30, "repair -> mux port 0 -> mux -> codecs (jpeg 100)",
       zel::BASIS::JPEG},
      {PIPELINE_RCA, 80, 30, "rca -> {mux port 0; mux port 1} -> mux", zel::BASIS::ARGB32},
      {PIPELINE_FRAMERATE, 80, 30, "framerate", zel::BASIS::ARGB32},
      {PIPELINE_FRAMERATE, 80, 0, "downstream", zel::BASIS::ARGB32},
      {PIPELINE_FRAMERATE | PIPELINE_REPAIR, 80, 30, "framerate -> repair", zel::BASIS::ARGB32},
      {kChangeDetection | PIPELINE_FB_COPY | PIPELINE_FRAMERATE | PIPELINE_REPAIR, 80, 30,
       "framerate -> merkle-create -> reduce -> merkle-copy -> fb-copy -> repair", zel::BASIS::ARGB32},
      {kChangeDetection | PIPELINE_CODECS, 80, 30, "merkle-create -> reduce -> merkle-copy -> codecs (jpeg 100)",
       zel::BASIS::JPEG},
      {PIPELINE_MERKLE_COPY, 80, 30, "merkle-copy", zel::BASIS::ARGB32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    kit::RunInLoop([&] {
      kit::TightImage fb(kWidth, kHeight, kWidth);
      FakeDisplay encoder;
      // Holding the answers back keeps the priming frame outstanding until an upstream is
      // attached, which is the moment its answer could leak upwards.
      encoder.SetAnswer(FakeDisplay::Answer::Later);
      Pipeline pipeline(encoder, c.flags, c.quality, c.frameRate);
      pipeline.Init(fb);
      EXPECT_EQ(c.chain, pipeline.Describe());
      const std::vector<kit::DisplayCall> sizes = encoder.Calls(kit::DisplayCall::Kind::SurfaceResize);
      ASSERT_EQ(1u, sizes.size());
      EXPECT_EQ(Extent(kWidth, kHeight), sizes[0].size);
      ASSERT_EQ(1u, encoder.Renders().size());
      const kit::DisplayCall prime = encoder.Renders()[0];
      EXPECT_EQ(c.id, prime.id);
      EXPECT_EQ(c.type, prime.type);
      EXPECT_EQ(Rectangle(0, 0, kWidth, kHeight), prime.dst);
      EXPECT_EQ(c.basis, prime.basis);
      if (c.type == zel::ZEL::Type::Video) {
        // A decoder can start only from a key frame, so the first video frame has to be one.
        EXPECT_EQ(zel::VideoRef::KEY_FRAME, prime.keyFrame);
      } else if (c.basis == zel::BASIS::ARGB32) {
        // The pointer comparison proves that the raw priming frame refers to the caller's
        // framebuffer and not to a copy, even in the row with the fb-copy stage. The length is 320
        // * 240 * 4 = 307200 bytes.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(fb.AsBuffer().Data()), prime.data);
        EXPECT_EQ(uint64_t(kWidth) * kHeight * 4, prime.length);
      }
      // Whoever attaches now never hears of the priming frame.
      kit::Upstream up(pipeline);
      encoder.ReplyAll(0);
      EXPECT_TRUE(up.answers.empty());
      kit::Settle();
    });
  }
}

// The trees are shared as wired: what went on is not sent again, a change
// goes on as the tiles that differ; without merkle-create nothing is reduced.
TEST(Pipeline, ChangeDetectionSendsOnlyWhatDiffersFromWhatWasSent) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool reduces;
  };
  const Case cases[] = {
      {"reduce with both merkle stages", kChangeDetection, true},
      {"and the framebuffer copy", kChangeDetection | PIPELINE_FB_COPY, true},
      {"reduce without merkle-create", PIPELINE_REDUCE | PIPELINE_MERKLE_COPY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      kit::TightImage fb(kWidth, kHeight, kWidth);
      FakeDisplay encoder;
      Pipeline pipeline(encoder, c.flags);
      pipeline.Init(fb);
      kit::Upstream up(pipeline);
      // Forgets the size and the priming frame, so the counts below cover just the two updates.
      // The priming frame still matters: it is what the first update is compared with.
      encoder.ClearCalls();
      const Rectangle all(0, 0, kWidth, kHeight);
      up.Render(1, zel::BltRef(all, Point(), zel::BufferImage(fb)));
      // The index 100 * 320 + 200 is the pixel at (200, 100). Tiles are 8 pixels wide and high,
      // and 100 / 8 * 8 is 96, so the one tile that differs is (200, 96, 8, 8).
      fb.AsBuffer().Data()[uint64_t(100) * kWidth + 200] = 0;
      up.Render(2, zel::BltRef(all, Point(), zel::BufferImage(fb)));
      // Both updates are answered 0 although a reducing chain sends nothing for the first one. The
      // component above must get its answer even when an update is reduced to nothing.
      EXPECT_EQ(0u, up.AnswerOf(1));
      EXPECT_EQ(0u, up.AnswerOf(2));
      if (c.reduces) {
        ASSERT_EQ(1u, encoder.Renders().size());
        EXPECT_EQ(Rectangle(200, 96, 8, 8), encoder.Renders()[0].dst);
      } else {
        // Without merkle-create the unchanged frame goes on as well, and the second one keeps its
        // full area.
        ASSERT_EQ(2u, encoder.Renders().size());
        EXPECT_EQ(all, encoder.Renders()[1].dst);
      }
    });
  }
}

// Two frames are outstanding at once, and the distinct values 7, NOACTION and 9 show whose answer
// arrived. The three chains cover no stage at all, repair alone, and repair together with rca and
// codecs.
TEST(Pipeline, TheAnswerToThePrimingFrameNeverReachesTheComponentAboveAsItsOwnIdZero) {
  for (uint32_t flags : {0u, uint32_t(PIPELINE_REPAIR), uint32_t(PIPELINE_REPAIR | PIPELINE_RCA | PIPELINE_CODECS)}) {
    SCOPED_TRACE(flags);
    kit::RunInLoop([&] {
      kit::TightImage fb(kWidth, kHeight, kWidth);
      FakeDisplay encoder;
      encoder.SetAnswer(FakeDisplay::Answer::Later);
      Pipeline pipeline(encoder, flags);
      pipeline.Init(fb);
      kit::Upstream up(pipeline);
      // The capture's first update has id 0 too, and is not delivered.
      up.Render(0, zel::BltRef(Rectangle(0, 0, 10, 10), Point(), zel::BufferImage(fb)));
      ASSERT_EQ(2u, encoder.Pending().size());
      // The front of the queue is the older frame, the priming one. Replying takes it off the
      // queue, so the next front is the capture's update.
      encoder.Reply(encoder.Pending().front(), 7);
      EXPECT_FALSE(up.Answered(0)) << "that was the priming frame's answer";
      encoder.Reply(encoder.Pending().front(), zel::NOACTION);
      if (flags & PIPELINE_REPAIR) {
        // Repair sends it again and answers once that is delivered.
        ASSERT_TRUE(kit::RunUntil([&] { return !encoder.Pending().empty(); }));
        encoder.Reply(encoder.Pending().front(), 9);
        EXPECT_EQ(9u, up.AnswerOf(0));
      } else {
        EXPECT_EQ(zel::NOACTION, up.AnswerOf(0));
      }
      // A late copy of the priming frame's answer would show up here as a second entry.
      EXPECT_EQ(1u, up.answers.size());
    });
  }
}

TEST(Pipeline, SizesAndAnswersTravelTheWholeDefaultChain) {
  kit::RunInLoop([] {
    kit::TightImage fb(kWidth, kHeight, kWidth);
    FakeDisplay encoder;
    Pipeline pipeline(encoder, PIPELINE_DEFAULT);
    pipeline.Init(fb);
    kit::Upstream up(pipeline);
    // A size request enters at the encoder and has to pass every stage upwards; the resize further
    // down takes the opposite way. The count of two there is the size sent by Init plus this one.
    encoder.RequestSize(Extent(800, 600));
    ASSERT_EQ(1u, up.resizes.size());
    EXPECT_EQ(Extent(800, 600), up.resizes[0]);
    pipeline.AsDisplaySurface().AsSizeManager().SurfaceResize(Extent(kWidth, kHeight));
    EXPECT_EQ(2u, encoder.Calls(kit::DisplayCall::Kind::SurfaceResize).size());

    // The encoder now answers from inside the render call, so every stage must cope with an answer
    // that arrives before its own call down has returned.
    encoder.SetAnswer(FakeDisplay::Answer::Inside, 12);
    up.Render(5, zel::BltRef(Rectangle(8, 8, 16, 16), Point(), zel::BufferImage(fb)));
    EXPECT_EQ(12u, up.AnswerOf(5));
    EXPECT_EQ(zel::BASIS::JPEG, encoder.Renders().back().basis);
    pipeline.AsDisplaySurface().CursorSet(2);
    EXPECT_EQ(1u, encoder.Calls(kit::DisplayCall::Kind::CursorSet).size());
  });
}

TEST(Pipeline, AStageThatFailsToBuildUnwindsTheOnesBuiltBeforeIt) {
  kit::RunInLoop([] {
    kit::LogCapture log(1);
    // libvpx refuses to encode a screen of no size.
    kit::TightImage empty(0, 0, 0);
    FakeDisplay encoder;
    Pipeline pipeline(encoder, PIPELINE_DEFAULT);
    EXPECT_THROW(pipeline.Init(empty), exception::MessageException);
    EXPECT_NE(std::string::npos, log.TakeMessages().find("Failed initialize encoder"));
    EXPECT_FALSE(pipeline.IsBuilt());
    // Null listeners show that the stages attached before the failure have detached again. The
    // empty call list shows that the failure came before any size or frame was sent.
    EXPECT_EQ(nullptr, encoder.ActionNotify());
    EXPECT_EQ(nullptr, encoder.SizeNotify());
    EXPECT_TRUE(encoder.Calls().empty());
    // Terminate has to be harmless after a failed Init, and it must not keep the next Init from
    // succeeding.
    pipeline.Terminate();
    // The same pipeline builds over a real screen afterwards.
    kit::TightImage fb(kWidth, kHeight, kWidth);
    pipeline.Init(fb);
    EXPECT_TRUE(pipeline.IsBuilt());
  });
}

TEST(Pipeline, TerminateLeavesNothingAttachedBelowAndASecondTerminateDoesNothing) {
  // The sets run from no stage, through single stages, to the whole default chain with framerate,
  // change detection and the framebuffer copy added, so unwinding is tried at every length.
  for (uint32_t flags : {0u, uint32_t(PIPELINE_REPAIR), uint32_t(PIPELINE_CODECS), uint32_t(PIPELINE_VPX),
                         uint32_t(PIPELINE_DEFAULT), uint32_t(PIPELINE_DEFAULT | PIPELINE_FRAMERATE),
                         uint32_t(PIPELINE_DEFAULT | PIPELINE_FRAMERATE | kChangeDetection | PIPELINE_FB_COPY)}) {
    SCOPED_TRACE(flags);
    kit::RunInLoop([&] {
      kit::TightImage fb(kWidth, kHeight, kWidth);
      FakeDisplay encoder;
      Pipeline pipeline(encoder, flags);
      pipeline.Init(fb);
      { kit::Upstream up(pipeline); }
      // The upstream's scope has already closed, so nothing is attached above when the chain is
      // taken down.
      pipeline.Terminate();
      EXPECT_FALSE(pipeline.IsBuilt());
      EXPECT_EQ(nullptr, encoder.ActionNotify());
      EXPECT_EQ(nullptr, encoder.SizeNotify());
      pipeline.Terminate();
      // A viewer's size request after the chain went reaches nobody.
      encoder.RequestSize(Extent(10, 10));
      // An answer with nobody listening must be dropped without a crash, just like the size
      // request before it.
      encoder.SendAnswer(0, 0);
      // Built again over the same encoder.
      pipeline.Init(fb);
      // One size for each Init. A request that still found a listener, or a size sent during
      // teardown, could not go unnoticed in this count.
      EXPECT_EQ(2u, encoder.Calls(kit::DisplayCall::Kind::SurfaceResize).size());
    });
  }
}

}  // namespace
