// The repeatedly-changing-area router over two fake paths on the test clock:
// which updates make an RCA and which go to the video path, the split of an
// update that overlaps the RCA and how its parts' answers become one, the
// settings from the environment and the diagnostic frame.
#include <stdlib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/rca/rca.h"

namespace {

using common::graphics::Box;
using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::FakeDisplay;

// The router keeps references to the framebuffer and both fakes, and up is built on the router, so
// the members must stay in this order: each is constructed after what it uses and destroyed before
// it.
struct Rig {
  explicit Rig(const zel::rca::Settings& settings = zel::rca::Settings()) : router(nonRca, rca, fb, settings) {}
  kit::TightImage fb{640, 480, 640};
  FakeDisplay nonRca, rca;
  zel::rca::Display router;
  kit::Upstream up{router};
  kit::TestClock clock;
  zel::IAction::Id next = 1;

  // Ids count up from 1, and the one just used is returned so that a test can look up its answer
  // in up. The source is always the whole framebuffer; r alone says which part changed.
  zel::IAction::Id Render(const Rectangle& r) {
    up.Render(next, zel::BltRef(r, common::graphics::ORIGIN, zel::BufferImage(fb)));
    return next++;
  }
  // The same rectangle n times, ms apart.
  void Repeat(const Rectangle& r, unsigned n, unsigned ms = 30) {
    // The clock moves before each render, the first included, so a second Repeat also starts ms
    // after the last render of the one before it.
    for (unsigned i = 0; i < n; ++i) {
      clock.AdvanceMs(ms);
      Render(r);
    }
  }
  // Forgets the renders of the set-up, so that Renders()[0] and the sizes checked later belong to
  // the update under test.
  void Clear() {
    nonRca.ClearCalls();
    rca.ClearCalls();
  }
  // kVideo made the RCA; from then on both paths keep their answers.
  void WithRca();
};

// Covers 100 to 299 in both directions; the split cases further down are worked out from these
// edges.
const Rectangle kVideo(100, 100, 200, 200);

void Rig::WithRca() {
  // Ten renders 30 ms apart meet the default frame limit of 10. The answers are switched to Later
  // after them, so the set-up leaves nothing in Pending() and front() is a part of the test's own
  // update.
  Repeat(kVideo, 10);
  Clear();
  nonRca.SetAnswer(FakeDisplay::Answer::Later);
  rca.SetAnswer(FakeDisplay::Answer::Later);
}

TEST(Rca, UpdatesRepeatedInOnePlaceBecomeTheRcaAndGoToTheVideoPath) {
  // A run of renders of one rectangle. A case chains several to change the place or the pace
  // halfway.
  struct Step {
    Rectangle rect;
    unsigned times;
    unsigned apartMs;
  };
  struct Case {
    const char* name;
    zel::rca::Settings settings;
    std::vector<Step> steps;
    size_t toVideo;  // how many of the renders went to the video path
    std::optional<Rectangle> rca;
  };
  zel::rca::Settings lifetime0;
  lifetime0.lifetime = 0;
  zel::rca::Settings limit3;
  limit3.frameLimit = 3;
  const Rectangle a(0, 0, 320, 240), b(320, 0, 320, 240);
  // The tenth render already goes to the video path, so 12 renders give 12 - 9 = 3 there. In the
  // gap case the second run waits 1100 ms before every render, so the count never builds up and
  // all 18 stay on the still-image path. In the last case the small rectangle is too small to be a
  // candidate itself; it is there to make the router look at the clock again after the RCA has
  // expired.
  const Case cases[] = {
      {"the tenth in a row within the lifetime", {}, {{a, 12, 30}}, 3, a},
      {"nine are not enough", {}, {{a, 9, 30}}, 0, std::nullopt},
      {"100 x 100 is never a candidate", {}, {{Rectangle(0, 0, 100, 100), 30, 30}}, 0, std::nullopt},
      {"101 x 101 is", {}, {{Rectangle(0, 0, 101, 101), 10, 30}}, 1, Rectangle(0, 0, 101, 101)},
      {"a gap longer than the lifetime starts the count again", {}, {{a, 9, 30}, {a, 9, 1100}}, 0, std::nullopt},
      {"a lifetime of 0 lets nothing become the rca", lifetime0, {{a, 30, 30}}, 0, std::nullopt},
      {"a frame limit of 3", limit3, {{a, 3, 30}}, 1, a},
      {"an rca nobody refreshes goes", {}, {{a, 10, 30}, {Rectangle(0, 300, 10, 10), 1, 1100}}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT leaves this lambda and not the test, so the remaining cases still run.
    kit::RunInLoop([&] {
      Rig rig(c.settings);
      size_t renders = 0;
      for (const Step& s : c.steps) {
        rig.Repeat(s.rect, s.times, s.apartMs);
        renders += s.times;
      }
      // Nothing is lost or sent twice: each render went down one path once.
      ASSERT_EQ(renders, rig.nonRca.Renders().size() + rig.rca.Renders().size());
      ASSERT_EQ(c.toVideo, rig.rca.Renders().size());
      ASSERT_EQ(c.rca.has_value(), rig.router.Surface().Rca().has_value());
      if (c.rca) {
        EXPECT_EQ(c.rca->AsBox(), rig.router.Surface().Rca()->box);
      }
    });
  }
}

TEST(Rca, TheTenthRenderLogsTheNewRcaAndIsRoutedAsItIs) {
  kit::RunInLoop([] {
    kit::LogCapture log(5);
    Rig rig;
    // Nine renders stop one short of the limit; the tenth is sent separately so that its log
    // messages can be told from the earlier ones.
    rig.Repeat(Rectangle(0, 0, 320, 240), 9);
    EXPECT_EQ(std::string::npos, log.TakeMessages().find("new rca"));
    rig.Repeat(Rectangle(0, 0, 320, 240), 1);
    const std::string messages = log.TakeMessages();
    EXPECT_NE(std::string::npos, messages.find("new rca +0+0 320x240"));
    EXPECT_NE(std::string::npos, messages.find("matching rca"));
    ASSERT_EQ(1u, rig.rca.Renders().size());
    // Still a Blt with its own rectangle: an update equal to the RCA is passed on without being
    // split or copied into an Image.
    EXPECT_EQ(zel::ZEL::Type::Blt, rig.rca.Renders()[0].type);
    EXPECT_EQ(Rectangle(0, 0, 320, 240), rig.rca.Renders()[0].dst);
  });
}

TEST(Rca, OfTwoEqualCandidatesThatQualifyTheNewerReplacesAnRcaPastItsLifetime) {
  kit::RunInLoop([] {
    kit::LogCapture log(4);
    Rig rig;
    const Rectangle a(0, 0, 200, 200), b(300, 0, 200, 200);
    // The two take turns, so each comes back every 60 ms, well within the lifetime. On the last
    // round a gets its tenth render 30 ms before b does, which makes a the RCA.
    for (int i = 0; i < 10; ++i) {
      rig.Repeat(a, 1);
      rig.Repeat(b, 1);
    }
    ASSERT_TRUE(rig.router.Surface().Rca());
    EXPECT_EQ(a.AsBox(), rig.router.Surface().Rca()->box) << "a qualified first";
    // Twenty more rounds take 40 x 30 = 1200 ms, longer than the one-second lifetime, although a
    // is refreshed all the while. The run stops soon after the change, before b has been the RCA
    // for a lifetime of its own and could be replaced in turn.
    for (int i = 0; i < 20; ++i) {
      rig.Repeat(a, 1);
      rig.Repeat(b, 1);
    }
    EXPECT_EQ(b.AsBox(), rig.router.Surface().Rca()->box);
    EXPECT_NE(std::string::npos, log.TakeMessages().find("evicting rca +0+0 200x200 for +300+0 200x200"));
  });
}

TEST(Rca, AnUpdateOverlappingTheRcaSendsTheWholeRcaAndThePiecesOutsideIt) {
  struct Case {
    const char* name;
    Rectangle update;
    std::vector<Rectangle> stills;  // to the still-image path, in order
    bool video;                     // the whole RCA to the video path
  };
  // Pieces come as a full-height column on the left, the strip above, a full-height column on the
  // right and the strip below, with empty ones left out. They must not overlap or leave gaps: for
  // the update around the RCA, 15000 + 10000 + 15000 + 10000 = 50000 pixels, which is 300 x 300
  // less the 200 x 200 of the RCA. Touching is apart because the RCA's last column is 299 and that
  // update starts at 300.
  const Case cases[] = {
      {"inside", Rectangle(150, 150, 10, 10), {}, true},
      {"around",
       Rectangle(50, 50, 300, 300),
       {Rectangle(50, 50, 50, 300), Rectangle(100, 50, 200, 50), Rectangle(300, 50, 50, 300),
        Rectangle(100, 300, 200, 50)},
       true},
      {"over the left edge", Rectangle(50, 150, 100, 50), {Rectangle(50, 150, 50, 50)}, true},
      {"over the bottom right corner",
       Rectangle(250, 250, 100, 100),
       {Rectangle(300, 250, 50, 100), Rectangle(250, 300, 50, 50)},
       true},
      {"apart: the update itself", Rectangle(400, 400, 10, 10), {Rectangle(400, 400, 10, 10)}, false},
      {"touching is apart", Rectangle(300, 100, 10, 10), {Rectangle(300, 100, 10, 10)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      Rig rig;
      rig.WithRca();
      // Needed before the render, as pixels.at(0) below throws if no pixels were kept.
      rig.nonRca.SetCapture(true);
      const zel::IAction::Id id = rig.Render(c.update);
      const std::vector<kit::DisplayCall> stills = rig.nonRca.Renders();
      ASSERT_EQ(c.stills.size(), stills.size());
      for (size_t i = 0; i < stills.size(); ++i) {
        EXPECT_EQ(c.stills[i], stills[i].dst);
        // Each piece must read the framebuffer at its own corner, not at the corner of the update
        // it was cut from.
        EXPECT_EQ(rig.fb.At(uint32_t(c.stills[i].x), uint32_t(c.stills[i].y)), stills[i].pixels.at(0));
      }
      ASSERT_EQ(c.video ? 1u : 0u, rig.rca.Renders().size());
      if (c.video) {
        EXPECT_EQ(kVideo, rig.rca.Renders()[0].dst);
      }
      // One answer, the last part's value, once every part has its own.
      const size_t parts = stills.size() + rig.rca.Renders().size();
      // Answers all parts but one, the video part first and then the stills in order. For the
      // update around the RCA, 10 goes to the video part, 11 to 13 to three stills, and the 99
      // below to the fourth. With a single part the loop does not run.
      for (size_t i = 0; i + 1 < parts; ++i) {
        FakeDisplay& f = rig.rca.Pending().empty() ? rig.nonRca : rig.rca;
        f.Reply(f.Pending().front(), uint32_t(10 + i));
        EXPECT_FALSE(rig.up.Answered(id));
      }
      FakeDisplay& last = rig.rca.Pending().empty() ? rig.nonRca : rig.rca;
      last.Reply(last.Pending().front(), 99);
      EXPECT_EQ(99u, rig.up.AnswerOf(id));
      EXPECT_EQ(0u, rig.router.Surface().InFlight());
    });
  }
}

TEST(Rca, OnePartNotDeliveredAnswersTheUpdateNotDeliveredAtOnceAndTheRestAreIgnored) {
  kit::RunInLoop([] {
    Rig rig;
    rig.WithRca();
    // The set-up renders may have been answered already, so answers are counted from here.
    const size_t before = rig.up.answers.size();
    const zel::IAction::Id id = rig.Render(Rectangle(50, 50, 300, 300));
    ASSERT_EQ(4u, rig.nonRca.Pending().size());
    // The second of four stills fails while three stills and the video part are still out, so the
    // answer going up cannot have waited for them.
    rig.nonRca.Reply(rig.nonRca.Pending()[1], zel::NOACTION);
    EXPECT_EQ(zel::NOACTION, rig.up.AnswerOf(id));
    // These late answers must be absorbed: a second answer for the same id would reach the
    // producer as one it no longer expects.
    rig.nonRca.ReplyAll(5);
    rig.rca.ReplyAll(5);
    EXPECT_EQ(before + 1, rig.up.answers.size());
    EXPECT_EQ(0u, rig.router.Surface().InFlight());
  });
}

TEST(Rca, ALateAnswerToAnOldUpdateCannotCompleteANewOneThatReusedItsId) {
  kit::RunInLoop([] {
    Rig rig;
    rig.WithRca();
    const zel::BltRef split(Rectangle(50, 150, 100, 50), common::graphics::ORIGIN, zel::BufferImage(rig.fb));
    const size_t before = rig.up.answers.size();
    // Id 500 in two parts; the video part is not delivered, so 500 is
    // answered and the still part's answer is still to come.
    rig.up.Render(500, split);
    // The id the router gave the still part on its way down, kept because a second part will be
    // pending beside it after the next render.
    const zel::IAction::Id oldStill = rig.nonRca.Pending().front();
    rig.rca.Reply(rig.rca.Pending().front(), zel::NOACTION);
    ASSERT_EQ(zel::NOACTION, rig.up.AnswerOf(500));
    // The producer reuses 500 for a new update in two parts.
    rig.up.Render(500, split);
    // If parts were matched by the producer's id, this answer would count towards the new update,
    // and the video part's 2 would then complete it while its own still was out.
    rig.nonRca.Reply(oldStill, 1);
    rig.rca.Reply(rig.rca.Pending().front(), 2);
    EXPECT_EQ(before + 1, rig.up.answers.size()) << "one of the new update's parts is still out";
    rig.nonRca.Reply(rig.nonRca.Pending().front(), 3);
    ASSERT_EQ(before + 2, rig.up.answers.size());
    EXPECT_EQ(3u, rig.up.AnswerOf(500));
  });
}

TEST(Rca, AnswersGivenInsideTheRendersOfASplitComeBackOnce) {
  kit::RunInLoop([] {
    Rig rig;
    rig.Repeat(kVideo, 10);
    // Both paths now answer during the Render call, before the router has sent the later parts. It
    // must not take the first answer for the last one. The video part answers 6 and the stills 4,
    // so a 4 going up shows that a still was answered last.
    rig.nonRca.SetAnswer(FakeDisplay::Answer::Inside, 4);
    rig.rca.SetAnswer(FakeDisplay::Answer::Inside, 6);
    const zel::IAction::Id id = rig.Render(Rectangle(50, 50, 300, 300));
    EXPECT_EQ(4u, rig.up.AnswerOf(id)) << "the last part's";
    EXPECT_EQ(0u, rig.router.Surface().InFlight());
  });
}

TEST(Rca, SizesGoToTheStillImagePathOnlyAndRequestsFromEitherPathGoUp) {
  kit::RunInLoop([] {
    Rig rig;
    rig.router.AsDisplaySurface().AsSizeManager().SurfaceResize(Extent(800, 600));
    EXPECT_EQ(1u, rig.nonRca.Calls(kit::DisplayCall::Kind::SurfaceResize).size());
    EXPECT_EQ(0u, rig.rca.Calls(kit::DisplayCall::Kind::SurfaceResize).size());
    rig.rca.RequestSize(Extent(1, 2));
    rig.nonRca.RequestSize(Extent(3, 4));
    EXPECT_EQ((std::vector<Extent>{Extent(1, 2), Extent(3, 4)}), rig.up.resizes);
    rig.router.AsDisplaySurface().CursorSet(3);
    EXPECT_EQ(1u, rig.nonRca.Calls(kit::DisplayCall::Kind::CursorSet).size());
    EXPECT_EQ(0u, rig.rca.Calls(kit::DisplayCall::Kind::CursorSet).size());
  });
}

TEST(Rca, DestroyedItDetachesFromBothPaths) {
  // Declared outside the inner scope so that both outlive the router and can be asked what is
  // attached after it has gone.
  FakeDisplay nonRca, rca;
  kit::TightImage fb(64, 64, 64);
  {
    zel::rca::Display router(nonRca, rca, fb);
    EXPECT_NE(nullptr, rca.ActionNotify());
    EXPECT_NE(nullptr, rca.SizeNotify());
  }
  EXPECT_EQ(nullptr, nonRca.ActionNotify());
  EXPECT_EQ(nullptr, nonRca.SizeNotify());
  EXPECT_EQ(nullptr, rca.ActionNotify());
  EXPECT_EQ(nullptr, rca.SizeNotify());
}

struct Env {
  const char* name;
  const char* value;
};
// Clears all three variables first, so neither an earlier case nor the environment the tests were
// started in leaks into the settings.
void SetEnv(const std::vector<Env>& vars) {
  for (const char* n : {zel::rca::DIAGMODE_VARIABLE, zel::rca::LIFETIME_VARIABLE, zel::rca::FRAME_LIMIT_VARIABLE})
    unsetenv(n);
  for (const Env& e : vars) setenv(e.name, e.value, 1);
}

TEST(Rca, SettingsComeFromTheEnvironment) {
  struct Case {
    std::vector<Env> vars;
    bool diagnostic;
    int64_t lifetime;
    uint32_t frameLimit;
    const char* log;
  };
  // Lifetimes are given in milliseconds and kept in nanoseconds: 250 becomes 250 x 1000000 =
  // 250000000. 3000000 ms gives a value far beyond 32 bits, so the product must be 64-bit. A
  // lifetime of 0 is accepted and logged, while a frame limit of 0 is ignored and leaves the
  // default of 10. An empty log means that no message at all is expected.
  const Case cases[] = {
      {{}, false, 1000000000, 10, ""},
      {{{"ZEL_RCA_LIFETIME_MS", "250"}}, false, 250000000, 10, "lifetime 250000000ns"},
      {{{"ZEL_RCA_LIFETIME_MS", "0"}}, false, 0, 10, "lifetime 0ns"},
      {{{"ZEL_RCA_LIFETIME_MS", "3000000"}}, false, 3000000000000, 10, "lifetime 3000000000000ns"},
      {{{"ZEL_RCA_FRAME_LIMIT", "0"}}, false, 1000000000, 10, ""},
      {{{"ZEL_RCA_FRAME_LIMIT", "3"}}, false, 1000000000, 3, "frame limit 3"},
      {{{"ZEL_RCA_DIAGMODE", "1"}}, true, 1000000000, 10, ""},
      {{{"ZEL_RCA_DIAGMODE", "0"}}, false, 1000000000, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    SetEnv(c.vars);
    kit::LogCapture log(3);
    const zel::rca::Settings s = zel::rca::Settings::FromEnvironment();
    EXPECT_EQ(c.diagnostic, s.diagnostic);
    EXPECT_EQ(c.lifetime, s.lifetime);
    EXPECT_EQ(c.frameLimit, s.frameLimit);
    const std::string messages = log.TakeMessages();
    if (*c.log) {
      EXPECT_NE(std::string::npos, messages.find(c.log)) << messages;
    } else {
      EXPECT_EQ("", messages);
    }
  }
  // Leaves no variables behind for tests that run later in the same process.
  SetEnv({});
}

TEST(Rca, TheDiagnosticFrameGoesOutInACopyAndTheFramebufferStaysAsItWas) {
  kit::RunInLoop([] {
    zel::rca::Settings diagnostic;
    diagnostic.diagnostic = true;
    Rig rig(diagnostic);
    rig.rca.SetCapture(true);
    // A full copy taken before any render; the rows have no padding, so 640 * 480 pixels cover the
    // whole buffer.
    const std::vector<zel::Pixel> before(rig.fb.AsBuffer().Data(), rig.fb.AsBuffer().Data() + 640 * 480);
    rig.Repeat(kVideo, 10);
    // Lies inside the RCA, so the whole RCA goes out again. With the tenth repeat that makes two
    // renders, one for the exact match and one for the split, and both must carry the frame.
    rig.Render(Rectangle(150, 150, 10, 10));
    ASSERT_EQ(2u, rig.rca.Renders().size());
    for (const kit::DisplayCall& c : rig.rca.Renders()) {
      ASSERT_EQ(zel::ZEL::Type::Image, c.type);
      EXPECT_EQ(kVideo, c.dst);
      // The copy is packed without padding, 200 pixels to a row, so pixel (x, y) is p[y * 200 +
      // x]. The checks below take the top left corner, the right end of the second row and the
      // second column halfway down.
      ASSERT_EQ(200u * 200 * 4, c.bytes.size());
      const zel::Pixel* p = reinterpret_cast<const zel::Pixel*>(c.bytes.data());
      EXPECT_EQ(zel::rca::DIAGNOSTIC_PIXEL, p[0]);
      EXPECT_EQ(zel::rca::DIAGNOSTIC_PIXEL, p[1 * 200 + 199]);
      EXPECT_EQ(zel::rca::DIAGNOSTIC_PIXEL, p[100 * 200 + 1]);
      EXPECT_EQ(rig.fb.At(102, 102), p[2 * 200 + 2]) << "inside the frame the screen's pixels";
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), rig.fb.AsBuffer().Data()));
  });
}

TEST(Rca, TheDiagnosticFrameIsTwoPixelsWideAndLeavesAreasUnderFourByFourAlone) {
  struct Case {
    uint32_t width, height;
    std::vector<std::string> rows;  // 'y' framed, '.' left alone
  };
  // At 4 x 4 the two-pixel bands meet and nothing is left inside. At 6 x 5 one row remains between
  // them, with columns 2 and 3 untouched.
  const Case cases[] = {
      {3, 3, {"...", "...", "..."}},
      {4, 4, {"yyyy", "yyyy", "yyyy", "yyyy"}},
      {6, 5, {"yyyyyy", "yyyyyy", "yy..yy", "yyyyyy", "yyyyyy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // Three extra pixels per row stand for the rest of a wider image; the drawing must step by the
    // stride and leave them at 1.
    const uint32_t stride = c.width + 3;
    std::vector<zel::Pixel> pixels(uint64_t(stride) * c.height, 1);
    zel::rca::DrawDiagnosticFrame(pixels.data(), stride, c.width, c.height);
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < stride; ++x) {
        // The width test comes first because the strings in rows have no characters for the
        // padding columns.
        const bool framed = x < c.width && c.rows[y][x] == 'y';
        EXPECT_EQ(framed ? zel::rca::DIAGNOSTIC_PIXEL : 1u, pixels[y * stride + x]) << x << "," << y;
      }
  }
}

}  // namespace
