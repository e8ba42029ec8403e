// The pointer decoder over a socket pair (a raw byte stream, as the
// stand-alone server reads it) and over a session channel: every kind,
// messages in pieces and back to back, the per-pass bound, long and short
// channel messages and the end marker.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "pointer/protocol/encode/pointer.h"
#include "tests/kit/input.h"
#include "tests/kit/loop.h"
#include "tests/pointer/recorder.h"
#include "tests/support/wires.h"

using pointer::protocol::encode::Pointer;
using End = Pointer::End;
// Feeds pointer messages to the decoder and compares the text its recorders collect with an
// expected list. The byte-stream tests write raw bytes, which the decoder has to cut into ten-byte
// messages itself; the channel test sends framed messages, where each frame must hold a message of
// its own. Each test builds its wire, decoder and recorders inside the loop, attaches the
// recorders, enables events and then writes. Besides the events, the checks look at the bytes of
// an unfinished message and at how the input ended.
typedef std::vector<std::string> Lines;

namespace {

kit::Bytes Cat(std::initializer_list<kit::Bytes> parts) {
  kit::Bytes all;
  for (const kit::Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The decoder reading a byte wire, with one recorder attached.
struct Rig {
  // Has to stay above decoder, which is built on wire.bytes: members are initialised in this order
  // and destroyed in reverse.
  kit::ByteWire wire;
  Pointer decoder{*wire.bytes};
  kit::PointerRecorder rec;
  Rig() {
    decoder.AttachNotify(rec);
    decoder.EnableEvents();
  }
};

struct Case {
  const char* name;
  std::vector<kit::Bytes> writes;  // one write each, a loop pass between
  Lines events;
};

// Kinds 9 and 255 give no event but still use up their ten bytes, so the motion behind them is
// read from its first byte. The message in pieces is cut into 3, 1 and 6 bytes and must give one
// event, not three.
TEST(PointerDecoder, EachKindReachesTheObserversFromAByteStream) {
  const kit::Bytes motion = kit::PointerMotion(100, 200, 0);
  const Case cases[] = {
      {"motion", {motion}, {"motion 100 200 0"}},
      {"negative position and buttons held", {kit::PointerMotion(-5, -70000, 0x11)}, {"motion -5 -70000 17"}},
      {"press and release",
       {kit::PointerButton(true, 4, 9, 9), kit::PointerButton(false, 4)},
       {"press 4", "release 4"}},
      {"odd buttons still reach the observers",
       {kit::PointerButton(true, 3), kit::PointerButton(true, 32), kit::PointerButton(false, 0)},
       {"press 3", "press 32", "release 0"}},
      {"keys",
       {kit::PointerKey(true, 0x1, 38), kit::PointerKey(false, 0x8004, 300)},
       {"keypress 1 38", "keyrelease 8004 300"}},
      {"kinds above 4 are ignored",
       {{9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {255, 0, 0, 0, 0, 0, 0, 0, 0, 0}, motion},
       {"motion 100 200 0"}},
      {"two messages in one write", {Cat({motion, kit::PointerButton(true, 1)})}, {"motion 100 200 0", "press 1"}},
      {"a message in pieces",
       {kit::Bytes(motion.begin(), motion.begin() + 3), kit::Bytes(motion.begin() + 3, motion.begin() + 4),
        kit::Bytes(motion.begin() + 4, motion.end())},
       {"motion 100 200 0"}},
      {"pieces across two messages",
       {Cat({motion, kit::Bytes(motion.begin(), motion.begin() + 7)}), kit::Bytes(motion.begin() + 7, motion.end())},
       {"motion 100 200 0", "motion 100 200 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      kit::ByteWire wire;
      Pointer decoder(*wire.bytes);
      kit::PointerRecorder a, b;
      decoder.AttachNotify(a);
      decoder.AttachNotify(b);
      decoder.EnableEvents();
      for (const kit::Bytes& w : c.writes) {
        ASSERT_TRUE(wire.Raw(w));
        // Lets the decoder read this piece before the next is written; without the pause the
        // pieces could be read as one and the split would go untested.
        kit::RunFor(5);
      }
      kit::RunFor(20);
      EXPECT_EQ(c.events, a.events);
      EXPECT_EQ(c.events, b.events);
      // Zero shows that the last piece completed its message: across two messages, 17 bytes and
      // then 3 make exactly two.
      EXPECT_EQ(0u, decoder.Partial());
      EXPECT_FALSE(decoder.IsEnded());
    });
  }
}

TEST(PointerDecoder, ABurstIsDecodedAFewMessagesPerPass) {
  kit::RunInLoop([&] {
    Rig rig;
    kit::Bytes burst;
    for (int i = 0; i < 100; ++i) {
      kit::Bytes m = kit::PointerMotion(i, 2 * i);
      burst.insert(burst.end(), m.begin(), m.end());
    }
    // All 1000 bytes go out in one write, so that more messages are waiting than one pass may
    // decode.
    ASSERT_TRUE(rig.wire.Raw(burst));
    size_t seen = 0;
    // The limit of 200 passes turns a stalled decoder into a failed count below instead of an
    // endless loop.
    for (int pass = 0; pass < 200 && rig.rec.events.size() < 100; ++pass) {
      kit::Pass(5);
      EXPECT_LE(rig.rec.events.size() - seen, pointer::protocol::MESSAGES_PER_PASS);
      seen = rig.rec.events.size();
    }
    ASSERT_EQ(100u, rig.rec.events.size());
    EXPECT_EQ("motion 99 198 0", rig.rec.events.back());
  });
}

TEST(PointerDecoder, TheEndOfTheByteStreamEndsTheInputAndDropsAPart) {
  kit::RunInLoop([&] {
    Rig rig;
    const kit::Bytes m = kit::PointerButton(true, 2);
    // Sixteen bytes: one whole press and the first six bytes of a second.
    ASSERT_TRUE(rig.wire.Raw(Cat({m, kit::Bytes(m.begin(), m.begin() + 6)})));
    // The close must come after the part has been read, or the test would not show that a held
    // part is dropped.
    ASSERT_TRUE(kit::RunUntil([&] { return rig.decoder.Partial() == 6; }));
    rig.wire.CloseViewer();
    ASSERT_TRUE(kit::RunUntil([&] { return rig.decoder.IsEnded(); }));
    EXPECT_EQ(End::END_OF_STREAM, rig.decoder.GetEnd());
    EXPECT_EQ(Lines{"press 2"}, rig.rec.events);
    kit::Settle(5);
  });
}

struct ChannelCase {
  const char* name;
  std::vector<kit::Bytes> messages;  // channel 11 messages; an empty one is the end marker
  Lines events;
  End end;
};

// Frames are not joined as stream bytes are: four bytes followed by ten end the input as
// malformed, and the motion behind them is not heard. A frame of fourteen bytes gives one event
// and its last four bytes are not carried into the next frame.
TEST(PointerDecoder, ChannelMessagesAreOnePointerMessageEach) {
  const kit::Bytes motion = kit::PointerMotion(7, 8, 1);
  const ChannelCase cases[] = {
      {"whole messages", {motion, kit::PointerKey(true, 4, 40)}, {"motion 7 8 1", "keypress 4 40"}, End::NONE},
      {"a longer message gives its first ten bytes",
       {Cat({motion, {1, 2, 3, 4}}), kit::PointerButton(false, 1)},
       {"motion 7 8 1", "release 1"},
       End::NONE},
      {"a message above the bound ends the input",
       {kit::Bytes(pointer::protocol::MAX_CHANNEL_MESSAGE + 1, 0), motion},
       {},
       End::MALFORMED},
      {"a short message does not line up",
       {kit::Bytes(motion.begin(), motion.begin() + 4), motion},
       {},
       End::MALFORMED},
      {"the end marker", {motion, {}, motion}, {"motion 7 8 1"}, End::END_OF_STREAM},
  };
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      kit::ChannelWire wire(11);
      Pointer decoder(wire.channel);
      kit::PointerRecorder rec;
      decoder.AttachNotify(rec);
      decoder.EnableEvents();
      for (const kit::Bytes& m : c.messages) {
        ASSERT_TRUE(wire.viewer.Send(11, m));
      }
      kit::RunFor(30);
      EXPECT_EQ(c.events, rec.events);
      EXPECT_EQ(c.end, decoder.GetEnd());
      // The end marker ends the whole session input, while a malformed message ends this decoder
      // and leaves the mux running.
      EXPECT_EQ(c.end == End::END_OF_STREAM, wire.mux.IsEnded());
    });
  }
}

TEST(PointerDecoder, AListenerAttachedTwiceHearsTwiceAndOneDetachRemovesBoth) {
  kit::RunInLoop([&] {
    kit::ByteWire wire;
    Pointer decoder(*wire.bytes);
    kit::PointerRecorder twice, once;
    decoder.AttachNotify(twice);
    decoder.AttachNotify(once);
    decoder.AttachNotify(twice);
    decoder.EnableEvents();
    ASSERT_TRUE(wire.Raw(kit::PointerButton(true, 1)));
    ASSERT_TRUE(kit::RunUntil([&] { return once.events.size() == 1; }));
    EXPECT_EQ(2u, twice.events.size());
    decoder.DetachNotify(twice);
    ASSERT_TRUE(wire.Raw(kit::PointerButton(false, 1)));
    // The second event at once proves that the release was delivered, so the unchanged count of
    // twice comes from the detach and not from a message still on its way.
    ASSERT_TRUE(kit::RunUntil([&] { return once.events.size() == 2; }));
    EXPECT_EQ(2u, twice.events.size());
  });
}

}  // namespace
