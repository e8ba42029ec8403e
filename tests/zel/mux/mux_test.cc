// The port multiplexer over a fake downstream: the id layout of each port,
// answers back to the right port, table growth and its cap, size requests to
// the newest port, and a malformed acknowledgement from below.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/mux/display.h"
#include "zel/zel/exception.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::FakeDisplay;
using Kind = kit::DisplayCall::Kind;

const zel::CopyRef kUpdate(Rectangle(0, 0, 4, 4), Point());

TEST(PortMux, EachPortsIdsCarryItsNumberAndAnswersReturnToIt) {
  FakeDisplay fake;
  fake.SetAnswer(FakeDisplay::Answer::Later);
  zel::mux::DisplayMux mux(fake);
  zel::IDisplay* port0 = mux.Create();
  zel::IDisplay* port1 = mux.Create();
  kit::Upstream up0(*port0), up1(*port1);
  up0.Render(7, kUpdate);
  up1.Render(7, kUpdate);
  up1.Render(9, kUpdate);
  EXPECT_EQ((std::vector<zel::IAction::Id>{0x00000000, 0x01000000, 0x01000001}), fake.RenderIds());

  fake.Reply(0x01000000, 22);
  fake.Reply(0x00000000, 11);
  fake.Reply(0x01000001, zel::NOACTION);
  EXPECT_EQ(11u, up0.AnswerOf(7));
  EXPECT_EQ(22u, up1.AnswerOf(7));
  EXPECT_EQ(zel::NOACTION, up1.AnswerOf(9));
  EXPECT_EQ(1u, up0.answers.size());

  // A freed slot is taken again first.
  up1.Render(10, kUpdate);
  EXPECT_EQ(0x01000001u, fake.RenderIds().back());
  fake.ReplyAll(0);
}

TEST(PortMux, AnAnswerGivenInsideRenderReachesThePort) {
  FakeDisplay fake;
  fake.SetAnswer(FakeDisplay::Answer::Inside, 3);
  zel::mux::DisplayMux mux(fake);
  zel::IDisplay* port = mux.Create();
  kit::Upstream up(*port);
  up.Render(5, kUpdate);
  EXPECT_EQ(3u, up.AnswerOf(5));
  EXPECT_EQ(0u, mux.GetPortAction(0)->GetInUse());
}

TEST(PortMux, The4097thPrimitiveInFlightGrowsThePortsTableAndTheCapAnswersNoAction) {
  FakeDisplay fake;
  fake.SetAnswer(FakeDisplay::Answer::Later);
  zel::mux::DisplayMux mux(fake, 8192);
  zel::IDisplay* port0 = mux.Create();
  zel::IDisplay* port1 = mux.Create();
  kit::Upstream up0(*port0), up1(*port1);
  for (zel::IAction::Id id = 0; id < 4097; ++id) up1.Render(id, kUpdate);
  EXPECT_EQ(8192u, mux.GetPortAction(1)->GetCapacity());
  EXPECT_EQ(0x01001000u, fake.RenderIds().back());
  for (zel::IAction::Id id = 4097; id < 8192; ++id) up1.Render(id, kUpdate);
  EXPECT_EQ(0x01001FFFu, fake.RenderIds().back());
  // At the cap: refused instead of a slot that would reach into the port bits.
  up1.Render(8192, kUpdate);
  EXPECT_EQ(zel::NOACTION, up1.AnswerOf(8192));
  EXPECT_EQ(8192u, fake.Renders().size());
  up0.Render(1, kUpdate);
  EXPECT_EQ(0x00000000u, fake.RenderIds().back()) << "another port is not held back";
  fake.ReplyAll(0);
  EXPECT_EQ(8193u, up1.answers.size());
  up1.Render(9000, kUpdate);
  fake.ReplyAll(0);
}

TEST(PortMux, SizeRequestsFromBelowGoToTheNewestPort) {
  FakeDisplay fake;
  zel::mux::DisplayMux mux(fake);
  fake.RequestSize(Extent(1, 1));  // no port yet: dropped
  zel::IDisplay* port0 = mux.Create();
  zel::IDisplay* port1 = mux.Create();
  kit::Upstream up0(*port0);
  // Port 1 has nobody above yet: the request takes port 0's way up.
  fake.RequestSize(Extent(2, 2));
  EXPECT_EQ(std::vector<Extent>{Extent(2, 2)}, up0.resizes);
  {
    kit::Upstream up1(*port1);
    fake.RequestSize(Extent(1920, 1080));
    EXPECT_EQ(std::vector<Extent>{Extent(1920, 1080)}, up1.resizes);
    EXPECT_EQ(1u, up0.resizes.size());
  }
  fake.RequestSize(Extent(3, 3));  // port 1's upstream detached: dropped
  EXPECT_EQ(1u, up0.resizes.size());
  // Once the newest port goes, the one left hears the requests.
  mux.Destroy(port1);
  fake.RequestSize(Extent(4, 4));
  EXPECT_EQ((std::vector<Extent>{Extent(2, 2), Extent(4, 4)}), up0.resizes);
}

TEST(PortMux, PortOperationsReachTheDownstreamOnce) {
  FakeDisplay fake;
  zel::mux::DisplayMux mux(fake);
  zel::IDisplay* port = mux.Create();
  zel::IDisplaySurface& s = port->AsDisplaySurface();
  s.AsSizeManager().SurfaceResize(Extent(640, 480));
  zel::cursor::Animation shape;
  s.CursorDefine(140, shape);
  s.CursorSet(140);
  fake.SetReady(false, 777);
  EXPECT_EQ(777, s.AsSurface().TimeToReady());
  EXPECT_EQ(fake.AsDisplaySurface().AsSurface().AsWaitObject(), s.AsSurface().AsWaitObject());
  EXPECT_EQ(nullptr, port->Create(Extent(1, 1)));
  const std::vector<kit::DisplayCall>& calls = fake.Calls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(Kind::SurfaceResize, calls[0].kind);
  EXPECT_EQ(Extent(640, 480), calls[0].size);
  EXPECT_EQ(Kind::CursorDefine, calls[1].kind);
  EXPECT_EQ(Kind::CursorSet, calls[2].kind);
}

TEST(PortMux, AnswersTheMultiplexerNeverAskedForAreIgnoredOrRaised) {
  kit::LogCapture log(1);
  FakeDisplay fake;
  fake.SetAnswer(FakeDisplay::Answer::Later);
  zel::mux::DisplayMux mux(fake);
  zel::IDisplay* port = mux.Create();
  kit::Upstream up(*port);
  up.Render(7, kUpdate);
  fake.SendAnswer(0x05000000, 1);  // a port that does not exist
  fake.SendAnswer(0x00000001, 1);  // a free slot
  EXPECT_TRUE(up.answers.empty());
  EXPECT_TRUE(log.Take().empty());

  EXPECT_THROW(fake.SendAnswer(0x00001000, 1), zel::Exception);
  EXPECT_NE(std::string::npos, log.Take().find("Protocol error: aid 4096 entry 4096"));
  // The table is as it was.
  fake.Reply(0, 6);
  EXPECT_EQ(6u, up.AnswerOf(7));
}

TEST(PortMux, PortsAreNumberedFromTheLowestFreeAndStopAt256) {
  FakeDisplay fake;
  fake.SetAnswer(FakeDisplay::Answer::Later);
  zel::mux::DisplayMux mux(fake);
  std::vector<zel::IDisplay*> ports;
  for (unsigned i = 0; i < zel::mux::MAX_PORTS; ++i) ports.push_back(mux.Create());
  EXPECT_EQ(nullptr, mux.Create());
  {
    kit::Upstream up(*ports[255]);
    up.Render(1, kUpdate);
    EXPECT_EQ(0xFF000000u, fake.RenderIds().back());
    up.Forget(1);
  }
  mux.Destroy(ports[255]);
  mux.Destroy(ports[3]);
  fake.SendAnswer(0xFF000000, 0);  // in flight on a destroyed port: forgotten
  zel::IDisplay* again = mux.Create();
  ASSERT_NE(nullptr, again);
  kit::Upstream up(*again);
  up.Render(2, kUpdate);
  EXPECT_EQ(0x03000000u, fake.RenderIds().back());
  fake.Reply(0x03000000, 0);
}

}  // namespace
