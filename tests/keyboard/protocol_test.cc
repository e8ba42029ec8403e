// The keyboard decoder over a socket pair (packets as the stand-alone server
// reads them) and over a session channel: every command, short bodies,
// trailing bytes, unknown commands, the end marker, long texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keyboard/protocol/encode/keyboard.h"
#include "tests/keyboard/recorder.h"
#include "tests/kit/input.h"
#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/support/wires.h"

using keyboard::protocol::encode::Keyboard;
using End = Keyboard::End;

namespace {

// The decoder reading a packet wire, with one recorder attached.
struct Rig {
  // The decoder is built from wire.packets, so the wire must be declared before it; in the reverse
  // order of destruction the wire also outlives the decoder.
  kit::PacketWire wire;
  Keyboard decoder{*wire.packets};
  kit::KeyRecorder rec;
  Rig() {
    // Attached before events are enabled, so that no message can be decoded while nobody listens.
    decoder.AttachNotify(rec);
    decoder.EnableEvents();
  }
};

kit::Bytes Plus(kit::Bytes b, const kit::Bytes& tail) {
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

struct Case {
  const char* name;
  std::vector<kit::Bytes> packets;
  std::vector<std::string> events;  // as the recorder writes them
  End end;
};

TEST(KeyboardDecoder, EachMessageReachesTheObserversOrEndsTheInput) {
  // The eight bytes hold the flags (1) and the key code (38) in little-endian order; the third
  // 32-bit field is missing altogether.
  const kit::Bytes body8 = {0, 1, 0, 0, 0, 38, 0, 0, 0};  // command 0 with only 8 body bytes
  const Case cases[] = {
      {"key down", {kit::KeyDown(0x1, 38, 0x41)}, {"down 1 38 41"}, End::NONE},
      {"key up", {kit::KeyUp(0x100040, 10, 0x20ac)}, {"up 100040 10 20ac"}, End::NONE},
      {"sync", {kit::KeySync(0x40012)}, {"sync 40012"}, End::NONE},
      {"reset", {kit::KeyReset()}, {"reset"}, End::NONE},
      {"full 32-bit fields",
       {kit::KeyDown(0xFFFFFFFF, 0xFFFFFFFF, 0x1F600)},
       {"down ffffffff 4294967295 1f600"},
       End::NONE},
      {"trailing bytes are ignored",
       {Plus(kit::KeyDown(0, 38, 0x61), {9, 9}), Plus(kit::KeySync(2), {1}), Plus(kit::KeyReset(), {0, 0, 0})},
       {"down 0 38 61", "sync 2", "reset"},
       End::NONE},
      {"unknown commands are skipped", {{7}, {5, 1, 2, 3}, {255}, kit::KeyReset()}, {"reset"}, End::NONE},
      {"short key body ends the input", {body8, kit::KeyReset()}, {}, End::MALFORMED},
      {"short sync body ends the input", {{3, 1, 0}, kit::KeyReset()}, {}, End::MALFORMED},
      {"empty message is the end marker",
       {kit::KeyDown(0, 38, 0), {}, kit::KeyReset()},
       {"down 0 38 0"},
       End::END_MARKER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      kit::PacketWire wire;
      Keyboard decoder(*wire.packets);
      // Both recorders also write to this one list, which shows that each event goes to the
      // observers in the order they were attached before the next event is decoded.
      std::vector<std::string> both;
      kit::KeyRecorder first("a ", &both), second("b ", &both);
      decoder.AttachNotify(first);
      decoder.AttachNotify(second);
      decoder.EnableEvents();
      for (const kit::Bytes& p : c.packets) ASSERT_TRUE(wire.Send(p));
      // A fixed time rather than a wait for a condition, since several cases expect that nothing
      // more arrives, such as the reset sent after a malformed message.
      kit::RunFor(30);
      std::vector<std::string> expected;
      // One "reset" thus becomes "a reset", "b reset".
      for (const std::string& e : c.events) {
        expected.push_back("a " + e);
        expected.push_back("b " + e);
      }
      EXPECT_EQ(expected, both);
      EXPECT_EQ(c.end, decoder.GetEnd());
      // The two queries have to agree in the cases that go on as well as in those that end.
      EXPECT_EQ(c.end != End::NONE, decoder.IsEnded());
    });
  }
}

struct TextCase {
  const char* name;
  std::string utf8;
  // The characters of all parts together; an empty list still requires one notification.
  std::vector<uint32_t> code_points;
};

TEST(KeyboardDecoder, TextIsConvertedFromUtf8AndDeliveredEvenWhenEmpty) {
  const TextCase cases[] = {
      {"two characters", "\xC3\xA9!", {0xE9, 0x21}},
      {"beyond the basic plane", "\xF0\x9F\x98\x80", {0x1F600}},
      {"invalid UTF-8 gives an empty text", "a\xC3(", {}},
      {"nothing behind the command", "", {}},
      {"a NUL byte ends the text", std::string("ab\0cd", 5), {'a', 'b'}},
      {"199 bytes after a 128-byte start", std::string(199, 'x'), std::vector<uint32_t>(199, 'x')},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      Rig rig;
      ASSERT_TRUE(rig.wire.Send(kit::CharInput(c.utf8)));
      // Waits for an event and not for characters, because an empty text is reported as well. The
      // wait for typing to finish matters for the 199-byte case, which takes several parts.
      ASSERT_TRUE(kit::RunUntil([&] { return !rig.rec.events.empty() && !rig.decoder.IsTyping(); }, 2000));
      std::vector<uint32_t> all;
      for (const auto& t : rig.rec.texts) all.insert(all.end(), t.begin(), t.end());
      EXPECT_EQ(c.code_points, all);
      // Invalid UTF-8 costs only its own text; unlike a short key body it does not end the input.
      EXPECT_FALSE(rig.decoder.IsEnded());
    });
  }
}

TEST(KeyboardDecoder, LongTextGoesABoundedPartPerPassAndLaterKeysWaitForIt) {
  kit::RunInLoop([&] {
    Rig rig;
    std::string text;
    // The alphabet repeats every 26 letters, which does not divide the part size of 58: the parts
    // start with a, g, m and s, so swapped parts would show in the joined text.
    for (int i = 0; i < 200; ++i) text += char('a' + i % 26);
    ASSERT_TRUE(rig.wire.Send(kit::CharInput(text)));
    ASSERT_TRUE(rig.wire.Send(kit::KeyDown(0, 36, 0xFF0D)));
    ASSERT_TRUE(kit::RunUntil([&] { return rig.rec.events.size() == 5; }, 2000));
    // 200 = 58 + 58 + 58 + 26, then the key pressed after the text.
    EXPECT_EQ((std::vector<std::string>{"text 58", "text 58", "text 58", "text 26", "down 0 36 ff0d"}), rig.rec.events);
    std::string typed;
    for (const auto& t : rig.rec.texts)
      for (uint32_t u : t) typed += char(u);
    EXPECT_EQ(text, typed);
  });
}

TEST(KeyboardDecoder, TypingALongTextHandsOnOnePartPerPass) {
  kit::RunInLoop([&] {
    Rig rig;
    // Exactly four full parts, so the final count of 4 also rules out an empty fifth one.
    ASSERT_TRUE(rig.wire.Send(kit::CharInput(std::string(58 * 4, 'q'))));
    ASSERT_TRUE(kit::RunUntil([&] { return !rig.rec.texts.empty(); }, 2000));
    size_t parts = rig.rec.texts.size();
    EXPECT_EQ(1u, parts);
    while (rig.decoder.IsTyping()) {
      kit::Pass(0);
      // A pass may hand on nothing, but never two parts; the count is taken anew after each pass.
      EXPECT_LE(rig.rec.texts.size(), parts + 1) << "more than one part in one pass";
      parts = rig.rec.texts.size();
    }
    EXPECT_EQ(4u, rig.rec.texts.size());
  });
}

TEST(KeyboardDecoder, AListenerAttachedTwiceHearsTwiceAndOneDetachRemovesBoth) {
  kit::RunInLoop([&] {
    kit::PacketWire wire;
    Keyboard decoder(*wire.packets);
    kit::KeyRecorder twice("t "), once("o ");
    decoder.AttachNotify(twice);
    decoder.AttachNotify(once);
    // The second entry comes after the other listener, so the one detach below has to find entries
    // that are not neighbours.
    decoder.AttachNotify(twice);
    decoder.EnableEvents();
    ASSERT_TRUE(wire.Send(kit::KeyReset()));
    ASSERT_TRUE(kit::RunUntil([&] { return once.events.size() == 1; }));
    EXPECT_EQ(2u, twice.events.size());
    decoder.DetachNotify(twice);
    ASSERT_TRUE(wire.Send(kit::KeySync(1)));
    // The other listener's second event proves that the sync was delivered, so the unchanged count
    // of 2 is not merely a matter of looking too early.
    ASSERT_TRUE(kit::RunUntil([&] { return once.events.size() == 2; }));
    EXPECT_EQ(2u, twice.events.size());
  });
}

// A listener that leaves while it is being told costs the next one nothing.
TEST(KeyboardDecoder, AListenerLeavingWhileItIsToldSkipsNoOther) {
  struct Leaving : kit::KeyRecorder {
    Keyboard* decoder = nullptr;
    void OnReset() override {
      // Records first and leaves afterwards, still inside the decoder's delivery. The decoder
      // pointer has to be set before the first reset arrives.
      KeyRecorder::OnReset();
      decoder->DetachNotify(*this);
    }
  };
  kit::RunInLoop([&] {
    kit::PacketWire wire;
    Keyboard decoder(*wire.packets);
    Leaving leaving;
    leaving.decoder = &decoder;
    kit::KeyRecorder after;
    decoder.AttachNotify(leaving);
    decoder.AttachNotify(after);
    decoder.EnableEvents();
    ASSERT_TRUE(wire.Send(kit::KeyReset()));
    ASSERT_TRUE(wire.Send(kit::KeySync(1)));
    ASSERT_TRUE(kit::RunUntil([&] { return after.events.size() == 2; }));
    // Had the list closed up at once, the next listener would have moved into the slot just
    // visited and missed the reset.
    EXPECT_EQ(std::vector<std::string>({"reset", "sync 1"}), after.events);
    EXPECT_EQ(std::vector<std::string>({"reset"}), leaving.events);
  });
}

TEST(KeyboardDecoder, EndOfStreamAndOversizedMessagesEndOnlyThisInput) {
  struct EndCase {
    const char* name;
    kit::Bytes raw;  // written as is
    bool close;
    End end;
  };
  // The bound covers the command byte too: max characters make a message of max + 1 bytes, which
  // is refused, while max - 1 characters make exactly max, which is read.
  const uint64_t max = keyboard::protocol::MAX_MESSAGE_SIZE;
  const EndCase cases[] = {
      {"the viewer closes", {}, true, End::END_OF_STREAM},
      {"a message above the bound", kit::Frame(kit::CharInput(std::string(max, 'z'))), false, End::TOO_LARGE},
      {"a message at the bound is read", kit::Frame(kit::CharInput(std::string(max - 1, 'z'))), false, End::NONE},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    kit::RunInLoop([&] {
      Rig rig;
      if (!c.raw.empty()) {
        ASSERT_TRUE(rig.wire.Raw(c.raw));
      }
      if (c.close) rig.wire.CloseViewer();
      // The result is not checked, as the comparison below fails by itself after a timeout. A text
      // at the bound is handed on in parts of 58 over many passes, hence the long limit.
      kit::RunUntil([&] { return rig.decoder.IsEnded() || (!rig.rec.texts.empty() && !rig.decoder.IsTyping()); }, 5000);
      EXPECT_EQ(c.end, rig.decoder.GetEnd());
      if (c.end != End::NONE) {
        // Stopped reading: nothing left registered by the decoder, no busy loop.
        EXPECT_TRUE(waitable::WaitFor(rig.decoder.Ended().AsWaitObject(), false));
        kit::Settle(5);
      }
    });
  }
}

TEST(KeyboardDecoder, EndMarkerOnASessionChannelEndsTheSession) {
  kit::RunInLoop([&] {
    kit::ChannelWire wire(10);
    Keyboard decoder(wire.channel);
    kit::KeyRecorder rec;
    decoder.AttachNotify(rec);
    decoder.EnableEvents();
    ASSERT_TRUE(wire.viewer.Send(10, kit::KeyDown(4, 54, 0x63)));
    ASSERT_TRUE(wire.viewer.SendEnd(10));
    ASSERT_TRUE(kit::RunUntil([&] { return decoder.IsEnded(); }));
    // On a session channel the end marker is reported as the end of the stream, whereas an empty
    // message on the packet wire gives END_MARKER. The key sent before it must still be delivered.
    EXPECT_EQ(End::END_OF_STREAM, decoder.GetEnd());
    EXPECT_EQ(std::vector<std::string>{"down 4 54 63"}, rec.events);
    EXPECT_TRUE(wire.mux.IsEnded());
  });
}

TEST(KeyboardDecoder, KeyContentsStayOutOfTheLog) {
  // Starts before the loop, so that whatever the decoder logs from its construction on is caught.
  kit::LogCapture log;
  kit::RunInLoop([&] {
    Rig rig;
    ASSERT_TRUE(rig.wire.Send(kit::KeyDown(0x123, 0x4567, 0xABCDE)));
    ASSERT_TRUE(rig.wire.Send(kit::CharInput("secret\xE2\x82\xAC")));
    ASSERT_TRUE(rig.wire.Send(kit::KeySync(0x9876)));
    ASSERT_TRUE(kit::RunUntil([&] { return rig.rec.events.size() == 3; }));
  });
  const std::string text = log.TakeMessages();
  // The command names must be found, since in an empty log the absence of the contents would prove
  // nothing.
  EXPECT_NE(std::string::npos, text.find("CMD_KEY_DOWN"));
  EXPECT_NE(std::string::npos, text.find("CMD_CHAR_INPUT"));
  // The forms a leak might take: 17767 is 0x4567 in decimal, 20ac is the code point of the three
  // bytes after "secret", and the key symbol is tried in both letter cases.
  for (const char* secret : {"123", "4567", "17767", "abcde", "ABCDE", "secret", "20ac", "9876"}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in the log:\n" << text;
  }
}

}  // namespace
