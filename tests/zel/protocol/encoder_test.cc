// The display-protocol encoder over a real multiplexer on a socket pair, read
// by the viewer-side kit byte by byte: every message layout, the wire-id table
// and its reuse, the answer's cost, back-pressure, and a viewer's malformed
// messages, which end that viewer's connection only.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mux/mux.h"
#include "framework/stream/fdstream.h"
#include "framework/waitable/waitable.h"
#include "tests/kit/channels.h"
#include "tests/kit/display.h"
#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/zel/protocol/connection.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/protocol/encode/display.h"
#include "zel/protocol/protocol.h"

namespace {

using common::graphics::Extent;
using common::graphics::Point;
using common::graphics::Rectangle;
using kit::Bytes;
using kit::display::Cat;
using kit::display::Leb;
namespace encode = zel::protocol::encode;
using kit::Connection;

// Drives the encoder through a real connection and compares what the viewer end reads with literal
// bytes or parsed primitives. Primitives go in from the upstream, take a wire id and leave on
// channel 1; the viewer's records of id and value come back on channel 2, free the wire id and
// turn into the upstream's answer. Sizes use channel 3 in both directions and cursors use channel
// 4. A message reaches the viewer only while the loop runs or the viewer polls, so tests drain or
// wait before checking, and they acknowledge what is outstanding unless the upstream has been
// detached or told to forget it.
zel::CopyRef Copy(int32_t x, int32_t y, uint32_t w = 4, uint32_t h = 4) {
  return zel::CopyRef(Rectangle(x, y, w, h), Point(0, 0));
}

// Serves both for pixels and for acknowledgements, where each record is two words, the wire id and
// then the value.
Bytes Le32s(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) kit::PutLe32(out, v);
  return out;
}

// Makes a cursor of one frame whose pixels count up from the seed, so a shape can be recognised by
// its bytes: Shape(2, 1, 0x80FF0000) holds 0x80FF0000 and 0x80FF0001.
zel::cursor::Animation Shape(uint32_t w, uint32_t h, zel::Pixel seed, Point hotspot = Point(0, 0)) {
  zel::cursor::Bitmap bitmap(Extent(w, h));
  for (uint64_t i = 0; i < uint64_t(w) * h; ++i) bitmap.AsBuffer().Data()[i] = seed + zel::Pixel(i);
  zel::cursor::Animation a;
  a.m_frames.emplace_back(std::move(bitmap), 0);
  a.m_hotspot = hotspot;
  return a;
}

// Seven bits go into each byte, lowest first, with the top bit set while more follow. For 1920 the
// low seven bits are 0, giving 0x80, and 1920 >> 7 is 15, giving 0x0F.
TEST(Leb128, EncodesAndDecodesByTheTable) {
  struct Case {
    uint32_t value;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {1920, {0x80, 0x0F}},
      {0xFFFFFF, {0xFF, 0xFF, 0xFF, 0x07}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A 32-bit value needs at most five bytes, so eight leave room to spare. The size function
    // must agree with what was really written.
    uint8_t buf[8] = {};
    encoding::Writer w(buf, sizeof buf);
    EXPECT_EQ(c.bytes.size(), zel::protocol::leb128::EncodeUnsignedLEB128(c.value, w));
    EXPECT_EQ(c.bytes, Bytes(buf, buf + w.Size()));
    EXPECT_EQ(c.bytes.size(), zel::protocol::leb128::SizeUnsignedLEB128(c.value));

    // The extra 0x55 has its top bit clear, so a decoder that read one byte too many would swallow
    // it and leave nothing remaining.
    Bytes input = Cat({c.bytes, {0x55}});
    encoding::Reader r(input.data(), input.size());
    uint32_t v = 0;
    ASSERT_TRUE(zel::protocol::leb128::DecodeUnsignedLEB128(r, v));
    EXPECT_EQ(c.value, v);
    EXPECT_EQ(1u, r.Remaining()) << "reads exactly the value's bytes";
  }
}

// The fifth byte holds bits 28 and up, so only its low four bits fit into 32: 0x0F is the largest
// allowed and 0x10 would already set bit 32. Six bytes are refused even where the value they spell
// is 0.
TEST(Leb128, RefusesTruncatedOverlongAndOverwideValues) {
  const std::vector<Bytes> refused = {
      {},
      {0x80},
      {0xFF, 0xFF, 0xFF, 0xFF},
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // six bytes
      {0xFF, 0xFF, 0xFF, 0xFF, 0x1F},        // bit 32
      {0x80, 0x80, 0x80, 0x80, 0x10},
  };
  for (const Bytes& b : refused) {
    SCOPED_TRACE(::testing::PrintToString(b));
    encoding::Reader r(b.data(), b.size());
    uint32_t v = 0;
    EXPECT_FALSE(zel::protocol::leb128::DecodeUnsignedLEB128(r, v));
    // A refusal must leave the reader where it was, not somewhere inside the bad value.
    EXPECT_EQ(b.size(), r.Remaining()) << "nothing consumed";
  }
}

TEST(Encoder, EveryMessageIsByteExact) {
  // A 5 × 4 framebuffer with a stride of 6: the Blt reads rows at (1, 1).
  kit::TightImage frame(5, 4, 6);
  const zel::BufferImage view(frame);
  const uint32_t raw[2] = {0x11223344, 0xAABBCCDD};
  const Bytes jpegBytes = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9};
  const Bytes videoBytes = {9, 8, 7};
  const zel::cursor::Animation shape = Shape(2, 1, 0x80FF0000, Point(1, 2));

  // Collects the rows y = 1 and 2, columns x = 1 to 3, through At, which gives 24 bytes. An
  // encoder that ignored the stride of 6 would send other pixels from the second row on.
  Bytes bltRows;
  for (uint32_t y = 1; y < 3; ++y)
    for (uint32_t x = 1; x < 4; ++x) kit::PutLe32(bltRows, frame.At(x, y));

  struct Case {
    const char* name;
    std::function<void(Connection&)> act;
    uint8_t channel;
    Bytes expected;
  };
  // The first byte of a primitive is its wire id, 0 on a fresh connection, followed by a byte for
  // the kind and then LEB128 fields. In the first row 200 becomes C8 01 and 300 becomes AC 02. The
  // copy flags share the kind byte: bit 0 shows as 0x80 and bit 1 as 0x40, so 3 gives 0xC0 and 2
  // gives 0x40.
  const std::vector<Case> cases = {
      {"copy", [](Connection& c) { c.upstream.Render(1, zel::CopyRef(Rectangle(10, 20, 30, 200), Point(1, 300))); }, 1,
       Cat({{0x00, 0x80, 0x0A, 0x14, 0x1E, 0xC8, 0x01, 0x01, 0xAC, 0x02, 0x00}})},
      {"copy with both flag bits",
       [](Connection& c) { c.upstream.Render(1, zel::CopyRef(Rectangle(0, 0, 1, 1), Point(2, 3), 3)); },
       1,
       {0x00, 0xC0, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x00}},
      {"flag bit 1 alone",
       [](Connection& c) { c.upstream.Render(1, zel::CopyRef(Rectangle(0, 0, 1, 1), Point(2, 3), 2)); },
       1,
       {0x00, 0x40, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x00}},
      {"raw image",
       [&](Connection& c) {
         // The x of 300 takes two bytes, AC 02. The byte before the pixels is the format, 0 here
         // and 5 in the JPEG row, and the pixels follow in little-endian order.
         c.upstream.Render(
             1, zel::ImageRef(Rectangle(300, 5, 2, 1), Point(0, 0), zel::Buffer(raw, sizeof raw, zel::BASIS::ARGB32)));
       },
       1, Cat({{0x00, 0x81, 0xAC, 0x02, 0x05, 0x02, 0x01, 0x00}, Le32s({0x11223344, 0xAABBCCDD})})},
      {"JPEG image",
       [&](Connection& c) {
         c.upstream.Render(1, zel::ImageRef(Rectangle(1, 2, 3, 4), Point(0, 0),
                                            zel::Buffer(jpegBytes.data(), jpegBytes.size(), zel::BASIS::JPEG)));
       },
       1, Cat({{0x00, 0x81, 0x01, 0x02, 0x03, 0x04, 0x05}, jpegBytes})},
      {"video key frame",
       [&](Connection& c) {
         // 640 becomes 80 05 and 480 becomes E0 03. Then come the 7 passed in and the key frame
         // mark, which takes four bytes, and the video data follows as it is.
         c.upstream.Render(1, zel::VideoRef(Rectangle(0, 0, 640, 480),
                                            zel::Buffer(videoBytes.data(), videoBytes.size(), zel::BASIS::ARGB32), 7,
                                            zel::VideoRef::KEY_FRAME));
       },
       1, Cat({{0x00, 0x82, 0x00, 0x00, 0x80, 0x05, 0xE0, 0x03, 0x07, 0xFF, 0xFF, 0xFF, 0x07}, videoBytes})},
      {"blt over a strided framebuffer",
       [&](Connection& c) { c.upstream.Render(1, zel::BltRef(Rectangle(1, 1, 3, 2), Point(0, 0), view)); }, 1,
       Cat({{0x00, 0x81, 0x01, 0x01, 0x03, 0x02, 0x00}, bltRows})},
      {"size announce",
       [](Connection& c) {
         c.encoder.AsDisplaySurface().AsSizeManager().SurfaceResize({1920, 1080});
       },
       3,
       {0x00, 0x80, 0x0F, 0xB8, 0x08}},
      {"cursor define", [&](Connection& c) { c.encoder.CursorDefine(300, shape); }, 4,
       Cat({{0x00, 0xAC, 0x02, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01}, Le32s({0x80FF0000, 0x80FF0001})})},
      {"cursor set", [](Connection& c) { c.encoder.CursorSet(300); }, 4, {0x01, 0xAC, 0x02}},
  };
  kit::RunInLoop([&] {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      // A new connection for every row keeps the wire id at 0, which the expected bytes rely on.
      Connection c;
      k.act(c);
      EXPECT_EQ(k.expected, c.Next(k.channel));
      // Only primitives wait for an acknowledgement; sizes and cursors have no id to answer. The
      // answer also shows that wire id 0 stands for upstream id 1.
      if (k.channel == 1) c.Ack(0, 0, 1);
      c.viewer.Poll(20);
      EXPECT_EQ(0u, c.viewer.Queued(2) + c.viewer.Queued(5)) << "nothing on the viewer's channels";
    }
  });
}

// Freed wire ids behave like a stack. A new id is taken from the count only when no freed one is
// left.
TEST(Encoder, WireIdsCountUpAndTheLastFreedIsReusedFirst) {
  kit::RunInLoop([] {
    Connection c;
    for (zel::IAction::Id id = 100; id < 103; ++id) c.upstream.Render(id, Copy(0, 0));
    EXPECT_EQ(0u, c.NextPrimitive().id);
    EXPECT_EQ(1u, c.NextPrimitive().id);
    EXPECT_EQ(2u, c.NextPrimitive().id);

    c.Ack(1, 0, 101);
    c.upstream.Render(103, Copy(0, 0));
    EXPECT_EQ(1u, c.NextPrimitive().id);

    // Id 0 is freed first and id 2 after it, so 104 gets 2, 105 gets 0, and 106 finds nothing
    // freed and gets 3.
    c.Ack(0, 0, 100);
    c.Ack(2, 0, 102);
    for (zel::IAction::Id id = 104; id < 107; ++id) c.upstream.Render(id, Copy(0, 0));
    EXPECT_EQ(2u, c.NextPrimitive().id);
    EXPECT_EQ(0u, c.NextPrimitive().id);
    EXPECT_EQ(3u, c.NextPrimitive().id);

    // Each answer goes to the id it was sent for.
    c.Ack(1, 7, 103);
    // The acknowledgements come in another order than the sends, each with its own value, so an
    // answer given to the wrong upstream id would be noticed.
    c.Ack(3, 8, 106);
    c.Ack(0, 9, 105);
    c.Ack(2, 6, 104);
    EXPECT_EQ(7u, c.upstream.AnswerOf(103));
    EXPECT_EQ(6u, c.upstream.AnswerOf(104));
    EXPECT_EQ(9u, c.upstream.AnswerOf(105));
    EXPECT_EQ(8u, c.upstream.AnswerOf(106));
    EXPECT_EQ(0u, c.encoder.GetTable().InUse());
  });
}

TEST(Encoder, TheAnswerIsTheViewersValuePlusTheCostAndNeverTurnsIntoNoAction) {
  struct Case {
    uint32_t viewer;
    bool plusCost;
    uint32_t expected;  // when not plus the cost
  };
  // NOACTION has to pass unchanged, since the stage above takes it as a refusal and not as a time.
  // An ordinary value must not become NOACTION by addition, so 0xFFFFFFF0 plus the cost stops at
  // 0xFFFFFFFE.
  const std::vector<Case> cases = {
      {5, true, 0},
      {0, true, 0},
      {zel::NOACTION, false, zel::NOACTION},
      {0xFFFFFFF0, false, 0xFFFFFFFE},  // saturates below NOACTION
      {0xFFFFFFFE, false, 0xFFFFFFFE},
  };
  kit::RunInLoop([&] {
    Connection c;
    c.info.latency = 3000000;  // 3 ms
    zel::IAction::Id id = 1;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.viewer);
      // Sizes of 2000 take two bytes each, which makes the message 11 bytes long and the cost 11 *
      // 3 = 33. A viewer value of 5 is then answered as 38.
      c.upstream.Render(id, Copy(0, 0, 2000, 2000));
      const Bytes m = c.Next(1);
      // Nothing waited behind it and the message is far below a second's
      // worth of the default bandwidth: the cost is its size times 3 ms.
      const uint32_t cost = uint32_t(m.size()) * 3;
      // Wire id 0 fits every round because the previous acknowledgement has just freed it.
      c.Ack(0, k.viewer, id);
      EXPECT_EQ(k.plusCost ? k.viewer + cost : k.expected, c.upstream.AnswerOf(id));
      ++id;
    }
  });
}

TEST(Encoder, RecordsAreReadInPairsAndUnknownIdsAndShortTailsAreIgnored) {
  kit::RunInLoop([] {
    Connection c;
    c.upstream.Render(1, Copy(0, 0));
    c.upstream.Render(2, Copy(0, 0));
    c.Drain();
    // Id 1, an id not in use, then a 4-byte tail that looks like id 0.
    Bytes message = Cat({Le32s({1, 4, 77, 0}), {0, 0, 0, 0}});
    ASSERT_TRUE(c.viewer.Send(2, message));
    ASSERT_TRUE(kit::RunUntil([&] { return c.upstream.Answered(2); }));
    // Gives a wrong answer time to arrive, since the check that follows expects that nothing
    // happened.
    kit::RunFor(20);
    EXPECT_FALSE(c.upstream.Answered(1));
    EXPECT_EQ(1u, c.encoder.GetTable().InUse());
    // An id acknowledged twice is answered once.
    ASSERT_TRUE(c.viewer.SendAcks({{1, 0}}));
    kit::RunFor(20);
    EXPECT_EQ(1u, c.upstream.answers.size());
    c.Ack(0, 0, 1);
    // An id within the table's range that is not in use is only skipped. The malformed message
    // test shows the other case, an id beyond the range, which ends the connection.
    EXPECT_FALSE(c.mux.IsEnded());
  });
}

TEST(Encoder, WithEveryWireIdOutItRefusesAndIsNotReadyUntilOneComesBack) {
  kit::RunInLoop([] {
    Connection c;
    const uint32_t n = encode::Action::SIZE;
    uint32_t sent = 0;
    while (sent < n) {
      const zel::IAction::Id id = sent;
      // A refusal is answered inside Render, so a longer list of answers means this primitive was
      // not sent. The counter then stays where it is and the same id is tried again after a drain.
      const size_t answers = c.upstream.answers.size();
      c.upstream.Render(id, Copy(0, 0));
      if (c.upstream.answers.size() > answers) {
        // The socket is full: the primitive was refused and is sent again.
        ASSERT_EQ(zel::NOACTION, c.upstream.AnswerOf(id));
        c.Drain();
        continue;
      }
      ++sent;
    }
    c.Drain();
    EXPECT_EQ(n, c.encoder.GetTable().InUse());
    EXPECT_FALSE(c.Ready());
    EXPECT_GT(c.Surface().TimeToReady(), 0);

    // The output is empty at this point, so the refusal can come only from the full table, and the
    // byte count proves that nothing slipped out.
    const uint64_t before = c.viewer.BytesReceived();
    c.upstream.Render(n, Copy(0, 0));
    EXPECT_EQ(zel::NOACTION, c.upstream.AnswerOf(n));
    c.viewer.Poll(20);
    EXPECT_EQ(before, c.viewer.BytesReceived()) << "nothing sent";
    kit::Settle();
    EXPECT_FALSE(c.Ready()) << "still no wire id";

    bool woke = false;
    dispatch::Registration wait;
    wait.AddOnce(c.Surface(), [&] { woke = true; });
    // Wire ids were handed out in sending order and refusals took none, so wire id 12345 belongs
    // to upstream id 12345. Giving back this single id must be enough to wake the waiter.
    c.Ack(12345, 0, 12345);
    ASSERT_TRUE(kit::RunUntil([&] { return woke; }));
    EXPECT_TRUE(c.Ready());
    EXPECT_EQ(0, c.Surface().TimeToReady());
    c.upstream.Render(n + 1, Copy(0, 0));
    c.Drain();
    c.viewer.Poll(50);
    std::optional<kit::display::Primitive> last;
    // Reads through the whole backlog to its last packet and skips the channel byte in front of
    // it. That packet must carry the one wire id that came back.
    for (std::optional<Bytes> p; (p = c.viewer.ReceivePacket(0));)
      last = kit::display::ParsePrimitive(Bytes(p->begin() + 1, p->end()));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(12345u, last->id);

    // Everything out is answered before the end.
    std::vector<std::pair<uint32_t, uint32_t>> acks;
    // The table is full again after the last render, so every id from 0 to n - 1 is valid here.
    // The one message of n records also tests a large acknowledgement.
    for (uint32_t i = 0; i < n; ++i) acks.emplace_back(i, 0);
    ASSERT_TRUE(c.viewer.SendAcks(acks));
    ASSERT_TRUE(kit::RunUntil([&] { return c.encoder.GetTable().InUse() == 0; }));
  });
}

TEST(Encoder, ABackedUpOutputRefusesWithNoActionAndKeepsTheWireIdFree) {
  kit::RunInLoop([] {
    Connection c;
    // A 4 MiB frame the socket cannot take at once.
    kit::TightImage frame(1024, 1024, 1024);
    const zel::BufferImage view(frame);
    c.upstream.Render(1, zel::BltRef(Rectangle(0, 0, 1024, 1024), Point(0, 0), view));
    EXPECT_GT(c.mux.GetBufferedOutput(), 0u);
    // The frame has been accepted and waits in the output buffer. It is not refused, so its answer
    // has to wait for the viewer.
    EXPECT_FALSE(c.upstream.Answered(1));
    EXPECT_GT(c.Surface().TimeToReady(), 0);

    c.upstream.Render(2, Copy(0, 0));
    EXPECT_EQ(zel::NOACTION, c.upstream.AnswerOf(2));
    // Only the big frame holds a wire id. An id taken before the check for room would be lost, as
    // the viewer would never hear of it.
    EXPECT_EQ(1u, c.encoder.GetTable().InUse());

    c.Drain();
    EXPECT_EQ(0, c.Surface().TimeToReady());
    EXPECT_TRUE(c.Ready());
    const kit::display::Primitive big = c.NextPrimitive();
    EXPECT_EQ(0u, big.id);
    ASSERT_EQ(1024u * 1024 * 4, big.data.size());
    // The pixel at (1000, 1000) starts at byte 4,100,000 of 4,194,304, so a frame damaged on its
    // way through many partial writes would probably show here.
    EXPECT_EQ(frame.At(1000, 1000), kit::GetLe32(&big.data[(1000 * 1024 + 1000) * 4]));
    c.upstream.Render(3, Copy(0, 0));
    EXPECT_EQ(1u, c.NextPrimitive().id) << "the refused primitive took no id";
    c.Ack(0, 0, 1);
    c.Ack(1, 0, 3);
  });
}

TEST(Encoder, ImagesOfNoAreaAreAnsweredAtOnceAndNotSent) {
  kit::TightImage frame(16, 16, 16);
  const zel::BufferImage view(frame);
  const uint32_t pixel = 0;
  kit::RunInLoop([&] {
    Connection c;
    c.upstream.Render(1, zel::BltRef(Rectangle(3, 3, 0, 10), Point(0, 0), view));
    c.upstream.Render(2,
                      zel::ImageRef(Rectangle(3, 3, 10, 0), Point(0, 0), zel::Buffer(&pixel, 0, zel::BASIS::ARGB32)));
    // Wholly outside the framebuffer: clipped to nothing.
    c.upstream.Render(3, zel::BltRef(Rectangle(100, 100, 5, 5), Point(0, 0), view));
    // The answer is 0 and not NOACTION: there is nothing to paint, so the stage above must count
    // these as delivered and not send them again.
    for (zel::IAction::Id id : {1u, 2u, 3u}) EXPECT_EQ(0u, c.upstream.AnswerOf(id));
    // A copy of no area is still sent, and it is the first message.
    c.upstream.Render(4, Copy(1, 1, 0, 10));
    const kit::display::Primitive p = c.NextPrimitive();
    // Wire id 0 on the first message shows that the three empty images took no id.
    EXPECT_EQ(0u, p.id);
    EXPECT_EQ(0u, p.width);
    EXPECT_EQ(10u, p.height);
    c.Ack(0, 0, 4);
  });
}

TEST(Encoder, ARawImageShorterThanItsAreaIsRefused) {
  // Three pixels are 12 bytes, while an area of 2 by 2 needs 16. Sending them would leave the
  // viewer short of a pixel.
  const uint32_t pixels[3] = {1, 2, 3};
  kit::RunInLoop([&] {
    kit::LogCapture log(1);
    Connection c;
    c.upstream.Render(
        1, zel::ImageRef(Rectangle(0, 0, 2, 2), Point(0, 0), zel::Buffer(pixels, sizeof pixels, zel::BASIS::ARGB32)));
    EXPECT_EQ(zel::NOACTION, c.upstream.AnswerOf(1));
    EXPECT_NE(std::string::npos, log.TakeMessages().find("raw image 2x2 with only 12 bytes"));
    c.viewer.Poll(20);
    EXPECT_EQ(0u, c.viewer.Queued(1));
  });
}

TEST(Encoder, ASizeRequestReachesTheStageAbove) {
  kit::RunInLoop([] {
    Connection c;
    // 0x0B marks a request, unlike the 0x00 of an announcement. The widths use the same LEB128
    // form, 80 0F for 1920 and B8 08 for 1080.
    ASSERT_TRUE(c.viewer.Send(3, Bytes{0x0B, 0x80, 0x0F, 0xB8, 0x08}));
    ASSERT_TRUE(kit::RunUntil([&] { return !c.upstream.resizes.empty(); }));
    EXPECT_EQ(Extent(1920, 1080), c.upstream.resizes[0]);
    // Bytes behind the two values are ignored.
    ASSERT_TRUE(c.viewer.Send(3, Cat({kit::display::SizeRequest(800, 600), {1, 2, 3}})));
    ASSERT_TRUE(kit::RunUntil([&] { return c.upstream.resizes.size() == 2; }));
    EXPECT_EQ(Extent(800, 600), c.upstream.resizes[1]);
  });
}

// A stage above that refuses an answer, as the port multiplexer does for an
// id it never issued.
struct Refusing : zel::IAction::INotify, zel::ISizeManager::ISizeNotify {
  // The exception is thrown while a viewer's message is being handled, so the encoder has to turn
  // it into the end of that connection and not let it escape into the loop.
  void OnAction(zel::IAction::Id, uint32_t) override { throw zel::Exception(); }
  void OnResizeEvent(Extent) override { throw zel::Exception(); }
};

TEST(Encoder, AMalformedMessageEndsThatViewersConnectionOnly) {
  struct Case {
    const char* name;
    uint8_t channel;
    Bytes message;
    const char* log;  // nullptr: the stage above logged
    bool refusingAbove;
  };
  // The id 0x8000 is the first one beyond the range and is logged as 32768; 0xFFFFFFFF is logged
  // as a signed number, -1. The size rows fail on the kind byte, on a value that breaks off, on a
  // missing height and on a width longer than five bytes. In the last two rows the message is well
  // formed and the stage above refuses it.
  const std::vector<Case> cases = {
      {"acknowledgement id 0x8000", 2, Le32s({0x8000, 0}), "Protocol error: aid 32768", false},
      {"acknowledgement id 0xFFFFFFFF", 2, Le32s({0xFFFFFFFF, 0}), "Protocol error: aid -1", false},
      {"size message of another kind", 3, {0x0C, 0x01, 0x01}, "Protocol error: size message 0x0c", false},
      {"size announce sent back", 3, {0x00, 0x01, 0x01}, "Protocol error: size message 0x00", false},
      {"truncated width", 3, {0x0B, 0x80}, "Protocol error: size message of 2 bytes", false},
      {"missing height", 3, {0x0B, 0x05}, "Protocol error: size message of 2 bytes", false},
      {"six-byte width",
       3,
       {0x0B, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01},
       "Protocol error: size message of 8 bytes",
       false},
      {"answer refused above", 2, Le32s({0, 0}), nullptr, true},
      {"size request refused above", 3, {0x0B, 0x01, 0x01}, nullptr, true},
  };
  kit::RunInLoop([&] {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      kit::LogCapture log(1);
      // Both connections live on the same loop, so an error that got past its own connection would
      // disturb the good one too.
      Connection bad, good;
      Refusing refusing;
      // Makes room for the refusing stage. In the other rows nobody is attached above, so the
      // connection has to end by the encoder's own check.
      bad.upstream.Detach();
      if (k.refusingAbove) {
        bad.encoder.AsAction().Attach(refusing);
        bad.encoder.AsDisplaySurface().AsSizeManager().Attach(refusing);
      }
      // Goes straight to the encoder because the upstream is detached. It puts wire id 0 out,
      // without which the row with the record 0, 0 would be skipped as an id not in use and would
      // not reach the stage above.
      bad.encoder.AsDisplaySurface().AsSurface().Render(7, Copy(0, 0));
      good.upstream.Render(7, Copy(0, 0));
      good.Drain();
      bad.Drain();

      ASSERT_TRUE(bad.viewer.Send(k.channel, k.message));
      ASSERT_TRUE(kit::RunUntil([&] { return bad.mux.IsEnded(); }));
      if (k.log) {
        EXPECT_NE(std::string::npos, log.TakeMessages().find(k.log));
      }

      // The other connection goes on.
      EXPECT_FALSE(good.mux.IsEnded());
      // The good connection has to work in both directions afterwards, an answer first and then a
      // size request.
      good.Ack(0, 0, 7);
      ASSERT_TRUE(good.viewer.Send(3, kit::display::SizeRequest(64, 48)));
      ASSERT_TRUE(kit::RunUntil([&] { return good.upstream.resizes.size() == 1; }));
    }
  });
}

TEST(Encoder, SizesAndCursorsWaitingForASlowViewerCoalesceAndPrecedeTheNextPrimitive) {
  const zel::cursor::Animation a1 = Shape(1, 1, 0xA1), b = Shape(1, 1, 0xB0), a2 = Shape(1, 1, 0xA2);
  kit::RunInLoop([&] {
    Connection c;
    kit::TightImage frame(1024, 1024, 1024);
    const zel::BufferImage view(frame);
    // Fills the output first, since sizes and cursors are held back and merged only while
    // something is waiting ahead of them.
    c.upstream.Render(1, zel::BltRef(Rectangle(0, 0, 1024, 1024), Point(0, 0), view));
    ASSERT_GT(c.mux.GetBufferedOutput(), 0u);

    zel::ISizeManager& sizes = c.encoder.AsDisplaySurface().AsSizeManager();
    // Only the last size counts, so 1024 by 768 is the one announced, as 80 08 and 80 06.
    sizes.SurfaceResize({640, 480});
    sizes.SurfaceResize({800, 600});
    sizes.SurfaceResize({1024, 768});
    // The second shape for cursor 5 replaces the first and takes its place at the end of the
    // queue. Selecting cursor 6 replaces selecting cursor 5. What remains is define 6, set 6,
    // define 5, in that order, so cursor 6 is known to the viewer before it is selected.
    c.encoder.CursorDefine(5, a1);
    c.encoder.CursorSet(5);
    c.encoder.CursorDefine(6, b);
    c.encoder.CursorSet(6);
    c.encoder.CursorDefine(5, a2);
    // Not before the sizes and cursors ahead of it.
    c.upstream.Render(2, Copy(0, 0));
    EXPECT_EQ(zel::NOACTION, c.upstream.AnswerOf(2));

    c.Drain();
    c.upstream.Render(3, Copy(0, 0));
    c.Drain();
    std::vector<std::pair<uint8_t, Bytes>> packets;
    for (std::optional<Bytes> p; (p = c.viewer.ReceivePacket(50));)
      packets.emplace_back((*p)[0], Bytes(p->begin() + 1, p->end()));
    // The six are the big frame, one size, three cursor messages and the copy.
    ASSERT_EQ(6u, packets.size());
    EXPECT_EQ(1, packets[0].first);
    EXPECT_EQ((std::pair<uint8_t, Bytes>(3, {0x00, 0x80, 0x08, 0x80, 0x06})), packets[1]);
    EXPECT_EQ((std::pair<uint8_t, Bytes>(4, Cat({{0x00, 6, 0, 0, 1, 0, 1, 1}, Le32s({0xB0})}))), packets[2]);
    EXPECT_EQ((std::pair<uint8_t, Bytes>(4, {0x01, 6})), packets[3]);
    EXPECT_EQ((std::pair<uint8_t, Bytes>(4, Cat({{0x00, 5, 0, 0, 1, 0, 1, 1}, Le32s({0xA2})}))), packets[4]);
    // The copy was sent after them.
    EXPECT_EQ(1, packets[5].first);
    // Wire id 0 is still held by the big frame, and the refused render 2 took none, so the copy
    // gets 1.
    EXPECT_EQ(1u, kit::display::ParsePrimitive(packets[5].second)->id);
    c.Ack(0, 0, 1);
    c.Ack(1, 0, 3);
  });
}

TEST(Encoder, CursorsPilingUpForAViewerThatNeverReadsEndTheConnection) {
  kit::RunInLoop([] {
    kit::LogCapture log(1);
    Connection c;
    kit::TightImage frame(1024, 1024, 1024);
    const zel::BufferImage view(frame);
    c.upstream.Render(1, zel::BltRef(Rectangle(0, 0, 1024, 1024), Point(0, 0), view));
    // The viewer will not answer the frame, so the upstream is told not to expect it.
    c.upstream.Forget(1);
    // 256 KiB each under distinct ids: nothing to coalesce.
    const zel::cursor::Animation big = Shape(256, 256, 0);
    // A hundred shapes would be 25 MiB. The connection has to end before the loop runs out, which
    // bounds the memory that one viewer can hold.
    for (zel::CursorId id = 1000; id < 1100 && !c.mux.IsEnded(); ++id) c.encoder.CursorDefine(id, big);
    EXPECT_TRUE(c.mux.IsEnded());
    EXPECT_NE(std::string::npos, log.TakeMessages().find("does not read, connection ended"));
  });
}

TEST(Encoder, WithReleaseOnWriteEveryPrimitiveIsAnsweredAtOnceUnderWireIdZero) {
  kit::RunInLoop([] {
    Connection c(encode::Release::OnWrite);
    for (zel::IAction::Id id = 1; id <= 3; ++id) {
      c.upstream.Render(id, Copy(0, 0));
      // Answered before the viewer has read anything, so writing alone releases the primitive. As
      // nothing is kept in the table, all of them can share wire id 0.
      EXPECT_EQ(0u, c.upstream.AnswerOf(id));
      EXPECT_EQ(0u, c.NextPrimitive().id);
    }
    EXPECT_EQ(0u, c.encoder.GetTable().InUse());
  });
}

}  // namespace
