// The two tree stages over a fake display: merkle-create refreshes its tree
// before anything goes on and rebuilds it at a new size; merkle-copy marks
// what goes on as sent, clears what comes back not delivered, and bounds what
// it remembers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/zel/merkle/samehashes.h"
#include "tests/zel/support/fakedisplay.h"
#include "tests/zel/support/frame.h"
#include "zel/merkle/copy.h"
#include "zel/merkle/create.h"

namespace {

using common::graphics::Box;
using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::DisplayCall;
using kit::FakeDisplay;
using kit::Frame;
using kit::SameHashes;
using zel::merkle::Tree;

TEST(MerkleCreate, EveryPrimitiveRefreshesTheTreeBeforeItGoesOnUnchanged) {
  // Differs from what the frame holds, so a tree hashed from the primitive's data would not match
  // one built from the frame.
  const std::vector<zel::Pixel> raw(8 * 8, 0xFF112233);
  const uint8_t vp8[2] = {9, 9};
  for (int type = 0; type < 4; ++type) {
    SCOPED_TRACE(type);
    Frame frame(64, 48);
    FakeDisplay fake;
    zel::merkle::create::Display create(fake, frame);
    EXPECT_TRUE(SameHashes(Tree(frame, true), create.GetTree()));
    kit::Upstream up(create);
    // Pixel (20, 10) lies inside dst, columns 16 to 23 and rows 8 to 15. It changes without the
    // stage being told, so the tree is out of date until the render refreshes it.
    frame.At(20, 10) = 0;
    bool fresh = false;
    // The comparison runs while the fake is receiving the primitive, against a tree built anew
    // from the frame. A refresh made only after forwarding would leave fresh false, as would a
    // render that never arrived.
    fake.OnRender([&](zel::IAction::Id, const zel::ZEL&) { fresh = SameHashes(Tree(frame, true), create.GetTree()); });
    const Rectangle dst(16, 8, 8, 8);
    switch (zel::ZEL::Type(type)) {
      case zel::ZEL::Type::Copy:
        up.Render(1, zel::CopyRef(dst, Point(0, 0)));
        break;
      case zel::ZEL::Type::Image:
        up.Render(1, zel::ImageRef(dst, Point(), zel::Buffer(raw.data(), raw.size() * 4, zel::BASIS::ARGB32)));
        break;
      case zel::ZEL::Type::Video:
        up.Render(1, zel::VideoRef(dst, zel::Buffer(vp8, 2, zel::BASIS::ARGB32), 1, 0));
        break;
      case zel::ZEL::Type::Blt:
        up.Render(1, zel::BltRef(dst, Point(), zel::BufferImage(frame)));
        break;
    }
    EXPECT_TRUE(fresh);
    ASSERT_EQ(1u, fake.Renders().size());
    EXPECT_EQ(zel::ZEL::Type(type), fake.Renders()[0].type);
    EXPECT_EQ(dst, fake.Renders()[0].dst);
    EXPECT_EQ(1u, fake.Renders()[0].id);
  }
}

TEST(MerkleCreate, ANewSizeRebuildsTheTreeInFullBeforeItGoesOn) {
  Frame frame(64, 48);
  FakeDisplay fake;
  zel::merkle::create::Display create(fake, frame);
  kit::Upstream up(create);
  // The frame must have its new size before the announcement, since the stage rebuilds its tree
  // from the frame.
  frame.Resize(200, 30);
  create.AsDisplaySurface().AsSizeManager().SurfaceResize(Extent(200, 30));
  EXPECT_EQ(Extent(200, 30), create.GetTree().GetExtent());
  EXPECT_TRUE(SameHashes(Tree(frame, true), create.GetTree()));
  const std::vector<DisplayCall> sizes = fake.Calls(DisplayCall::Kind::SurfaceResize);
  ASSERT_EQ(1u, sizes.size());
  EXPECT_EQ(Extent(200, 30), sizes[0].size);
}

// A current tree over a frame and merkle-copy over a fake, with one tile
// changed since the whole frame was marked as sent.
struct CopyRig {
  // The order of these members matters: current is built from frame and copy from fake, so each
  // must follow what it uses.
  Frame frame{100, 60};
  Tree current{frame, true};
  FakeDisplay fake;
  zel::merkle::copy::Display copy{fake};
  const Rectangle tile{40, 24, 8, 8};

  CopyRig() {
    // The source tree has to be set before the first render, as without one nothing is marked as
    // sent.
    copy.SetSourceTree(current);
    kit::Upstream up(copy);
    // Marks the whole frame as sent. Pixel (43, 27) then changes inside the tile at (40, 24), and
    // only the current tree is updated, which leaves exactly that tile unsent.
    up.Render(100, Blt(Rectangle(0, 0, 100, 60)));
    frame.At(43, 27) = 0;
    current.Update(tile);
    fake.ClearCalls();
  }
  zel::BltRef Blt(const Rectangle& r) { return zel::BltRef(r, Point(), zel::BufferImage(frame)); }
  // The area where the current tree and the sent tree disagree. The sent tree is null until a
  // source tree is set, so this needs the constructor's set-up.
  Box Unsent() const { return current.Diff(*copy.GetSentTree()); }
};

TEST(MerkleCopy, WhatGoesOnIsMarkedAsSentFirstAndWhatComesBackNotDeliveredIsNot) {
  struct Case {
    const char* name;
    FakeDisplay::Answer answer;
    uint32_t value;
    bool sent;
  };
  const Case cases[] = {
      {"delivered inside Render", FakeDisplay::Answer::Inside, 3, true},
      {"refused inside Render", FakeDisplay::Answer::NoAction, zel::NOACTION, false},
      {"delivered later", FakeDisplay::Answer::Later, 5, true},
      {"refused later", FakeDisplay::Answer::Later, zel::NOACTION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyRig rig;
    EXPECT_EQ(rig.tile.AsBox(), rig.Unsent());
    kit::Upstream up(rig.copy);
    rig.fake.SetAnswer(c.answer, c.value);
    // Starts as a box that isn't empty, so the check below fails if the callback never runs.
    Box during(1, 1, 1, 1);
    rig.fake.OnRender([&](zel::IAction::Id, const zel::ZEL&) { during = rig.Unsent(); });
    up.Render(7, rig.Blt(rig.tile));
    EXPECT_EQ(Box(), during);
    if (c.answer == FakeDisplay::Answer::Later) {
      EXPECT_EQ(1u, rig.copy.InFlight());
      rig.fake.Reply(7, c.value);
    }
    EXPECT_EQ(c.value, up.AnswerOf(7));
    // A refusal brings the tile back as unsent, whether it came inside Render or later; any other
    // answer leaves it marked.
    EXPECT_EQ(c.sent ? Box() : rig.tile.AsBox(), rig.Unsent());
    EXPECT_EQ(0u, rig.copy.InFlight());
  }
}

TEST(MerkleCopy, OneIdRenderedTwiceIsClearedOverBothAreasWhenEitherComesBackRefused) {
  CopyRig rig;
  kit::Upstream up(rig.copy);
  rig.fake.SetAnswer(FakeDisplay::Answer::Later);
  // A second changed tile at the top left, so that each of the two renders carries something
  // unsent.
  rig.frame.At(3, 3) = 0;
  rig.current.Update(Rectangle(3, 3, 1, 1));
  up.Render(7, rig.Blt(Rectangle(0, 0, 8, 8)));
  up.Render(7, rig.Blt(rig.tile));
  EXPECT_EQ(Box(), rig.Unsent());
  // One entry stands for both renders, as they share an id, and it stays until both answers are
  // in.
  EXPECT_EQ(1u, rig.copy.InFlight());
  rig.fake.Reply(7, 0);
  EXPECT_EQ(1u, rig.copy.InFlight());
  // An answer names only its id, not the area it is for, so one refusal clears both. The box
  // around (0, 0, 8, 8) and the tile that ends at (48, 32) is (0, 0, 48, 32).
  rig.fake.Reply(7, zel::NOACTION);
  EXPECT_EQ(0u, rig.copy.InFlight());
  EXPECT_EQ(Box(0, 0, 48, 32), rig.Unsent());
}

TEST(MerkleCopy, PastItsLimitOfAwaitedAnswersAnAreaGoesOnUnmarked) {
  CopyRig rig;
  kit::Upstream up(rig.copy);
  rig.fake.SetAnswer(FakeDisplay::Answer::Later);
  const size_t limit = zel::merkle::copy::DisplaySurface::MAX_IN_FLIGHT;
  // Fills every place with an area that is already sent, so the changed tile stays the only unsent
  // one.
  for (zel::IAction::Id id = 0; id < limit; ++id) up.Render(id, rig.Blt(Rectangle(0, 0, 8, 8)));
  // One render past the limit. It is still forwarded, but its answer could not be matched to an
  // area later, so the tile must not count as sent.
  up.Render(zel::IAction::Id(limit), rig.Blt(rig.tile));
  EXPECT_EQ(limit + 1, rig.fake.Renders().size());
  EXPECT_EQ(limit, rig.copy.InFlight());
  EXPECT_EQ(rig.tile.AsBox(), rig.Unsent());
  rig.fake.ReplyAll(0);
  EXPECT_EQ(0u, rig.copy.InFlight());
  EXPECT_EQ(0u, up.Outstanding());
}

TEST(MerkleCopy, ANewSizeMarksNothingAsSent) {
  CopyRig rig;
  kit::Upstream up(rig.copy);
  rig.frame.Resize(30, 20);
  // The current tree takes the new size before the stage hears of it, so that the two trees can be
  // compared afterwards.
  rig.current.Resize(true);
  rig.copy.AsDisplaySurface().AsSizeManager().SurfaceResize(Extent(30, 20));
  // The box is made of whole 8x8 tiles: 30 rounds up to 32 and 20 to 24.
  EXPECT_EQ(Box(0, 0, 32, 24), rig.Unsent());
  EXPECT_EQ(1u, rig.fake.Calls(DisplayCall::Kind::SurfaceResize).size());
}

TEST(MerkleCopy, WithoutASourceTreeItOnlyPassesOnAndListensBelowUntilItGoes) {
  Frame frame(64, 64);
  FakeDisplay fake;
  {
    zel::merkle::copy::Display copy(fake);
    EXPECT_EQ(nullptr, copy.GetSentTree());
    EXPECT_NE(nullptr, fake.ActionNotify());
    kit::Upstream up(copy);
    fake.SetAnswer(FakeDisplay::Answer::Later);
    up.Render(4, zel::BltRef(Rectangle(0, 0, 9, 9), Point(), zel::BufferImage(frame)));
    // An answer is still awaited, but with no tree to correct there is nothing to remember; the 11
    // must reach the sender all the same.
    EXPECT_EQ(0u, copy.InFlight());
    copy.AsDisplaySurface().AsSizeManager().SurfaceResize(Extent(64, 64));
    fake.Reply(4, 11);
    EXPECT_EQ(11u, up.AnswerOf(4));
    EXPECT_EQ(1u, fake.Renders().size());
    EXPECT_EQ(1u, fake.Calls(DisplayCall::Kind::SurfaceResize).size());
  }
  // The inner block has destroyed the stage while the fake lives on, which shows that it stopped
  // listening as it went.
  EXPECT_EQ(1u, fake.ActionDetaches());
}

}  // namespace
