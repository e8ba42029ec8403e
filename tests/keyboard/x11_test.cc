// The keyboard's X back end on a private Xvfb, with real X clients as the
// oracle: xev on the focused window sees each injected key, xset q the lock
// sync, xprop the keyboard-model property and the rule names, xmodmap and
// xkbcomp the rewritten keymap. Messages go through the decoder as a
// viewer sends them.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/x11/xdisplaybase.h"
#include "keyboard/protocol/encode/keyboard.h"
#include "keyboard/x11/server/keyboard.h"
#include "tests/keyboard/recorder.h"
#include "tests/kit/input.h"
#include "tests/kit/loop.h"
#include "tests/support/logcapture.h"
#include "tests/support/wires.h"
#include "tests/support/xtools.h"
#include "tests/support/xvfbsuite.h"

namespace kx = keyboard::x11::server;
using keyboard::protocol::encode::Keyboard;

namespace {

const std::string UNIV_RULES = std::string(ZEL_TEST_DIR) + "/univ.rules";

// The words of xmodmap's line for one key code ("keycode  38 = a A a A").
std::vector<std::string> KeyLine(int code) {
  std::istringstream in(kit::RunTool("xmodmap", {"-pke"}));
  // The " +" takes up the padding xmodmap puts before short codes, and the " =" right after the
  // number ties the match to one code: 38 finds "keycode  38 = a A a A" and gives {a, A, a, A}.
  const std::regex line("^keycode +" + std::to_string(code) + " =(.*)$");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    std::istringstream words(m[1].str());
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  // A key that xmodmap lists with no symbols gives the same empty vector, so callers that index
  // the words first assert that there are some.
  return {};
}

// The symbols of one group of a key in the keymap xkbcomp reads back.
std::string GroupSymbols(const std::string& keyName, int group) {
  const std::string keymap = kit::RunTool("xkbcomp", {"-xkb", getenv("DISPLAY"), "-"});
  const size_t at = keymap.find("key <" + keyName + ">");
  if (at == std::string::npos) return "";
  // Cut at the first "};" after the key's name, so that the searches below can't run on into the
  // next key's symbols.
  const std::string block = keymap.substr(at, keymap.find("};", at) - at);
  // A key of one plain group is written without the group's name.
  std::smatch m;
  const std::regex named("symbols\\[Group" + std::to_string(group) + "\\]= \\[([^\\]]*)\\]");
  const std::regex bare("\\{\\s*\\[([^\\]]*)\\]");
  // The unnamed form counts for group 1 alone. Asked for group 2 of a one-group key, this gives ""
  // rather than the symbols of group 1.
  if (!std::regex_search(block, m, named) && !(group == 1 && std::regex_search(block, m, bare))) return "";
  return std::regex_replace(m[1].str(), std::regex("\\s+"), "");
}

std::string XsetLed(const char* name) {
  std::smatch m;
  const std::string q = kit::RunTool("xset", {"q"});
  // The name goes into the pattern as it is, so it must hold no regex characters. "Caps Lock"
  // matches "Caps Lock:   off" and gives "off"; a name xset doesn't print gives "".
  if (!std::regex_search(q, m, std::regex(std::string(name) + ":\\s+(on|off)"))) return "";
  return m[1];
}

// The rule names on the root window, as one line of quoted strings.
std::string RuleNames() { return kit::RunTool("xprop", {"-root", "_XKB_RULES_NAMES"}); }

// Back to the stock keymap, whatever rules file the names name now.
void StockKeymap(const std::string& layout = "us", const std::string& variant = "") {
  std::vector<std::string> args = {"-rules", "evdev", "-model", "pc105", "-layout", layout};
  if (!variant.empty()) args.insert(args.end(), {"-variant", variant});
  kit::RunTool("setxkbmap", args);
}

// A second client's view of the keyboard state.
struct Observer {
  // A connection of its own, so that what it reads is the state the server holds and not something
  // the back end's connection has yet to send.
  Display* dpy = XOpenDisplay(nullptr);
  ~Observer() {
    if (dpy) XCloseDisplay(dpy);
  }
  XkbStateRec State() {
    XkbStateRec s = {};
    XkbGetState(dpy, XkbUseCoreKbd, &s);
    return s;
  }
  std::vector<int> KeysDown() {
    char keys[32];
    // The server fills 32 bytes with one bit per key code: code 38 is bit 6 of byte 4. The scan
    // starts at 8, the lowest code X allows, and goes upwards, so the result is sorted and can be
    // compared with a plain list.
    XQueryKeymap(dpy, keys);
    std::vector<int> down;
    for (int c = 8; c < 256; ++c)
      if (keys[c / 8] & (1 << (c % 8))) down.push_back(c);
    return down;
  }
};

// A source that only counts who is attached.
struct CountingSource : keyboard::IKeyboard {
  // Kept as a list and not a flag, so that a back end attaching twice would show up as a size of
  // 2.
  std::vector<INotify*> attached;
  void AttachNotify(INotify& n) override { attached.push_back(&n); }
  void DetachNotify(INotify& n) override {
    attached.erase(std::remove(attached.begin(), attached.end(), &n), attached.end());
  }
};

// Decoder and back end as a session wires them; messages are sent as bytes.
struct Rig {
  // The order of the members matters: the decoder is built on the wire's packets, and the back end
  // on decoder and display. A Rig has to be made inside a running loop, because the wire starts
  // reading in its constructor.
  common::x11::XDisplay display;
  kit::PacketWire wire;
  Keyboard decoder{*wire.packets};
  kit::KeyRecorder seen;
  std::unique_ptr<kx::Keyboard> backEnd;

  explicit Rig(bool universal, const char* rules = kx::DEFAULT_RULES_PATH) {
    // The back end attaches itself while it is built. Events are enabled last, when both listeners
    // are in place, so that neither misses a message.
    backEnd.reset(new kx::Keyboard(decoder, display, universal, rules));
    decoder.AttachNotify(seen);
    decoder.EnableEvents();
  }
  ~Rig() {
    // The recorder is taken off the decoder while both still exist. The back end goes next, before
    // the decoder and the display it was given are destroyed.
    decoder.DetachNotify(seen);
    backEnd.reset();
  }
  // Sends the messages and runs the loop until the decoder handed each on.
  void Send(const std::vector<kit::Bytes>& messages) {
    // Counted from what is already recorded, so that Send can be called several times on one Rig:
    // with 1 event seen and 2 messages to send, it waits for 3. A message that the decoder never
    // hands on makes the wait fail.
    const size_t want = seen.events.size() + messages.size();
    for (const kit::Bytes& m : messages) ASSERT_TRUE(wire.Send(m));
    // The event count isn't enough for text, whose typing can outlast its event; the loop
    // therefore runs on until the decoder is no longer typing. A failed assertion leaves this
    // method but not the calling test.
    ASSERT_TRUE(kit::RunUntil([&] { return seen.events.size() >= want && !decoder.IsTyping(); }));
  }
};

class KeyboardX11Test : public kit::XvfbSuite<320, 240> {
 protected:
  void SetUp() override {
    // The base class comes first: the tools and the observer below need its server to be running.
    XvfbSuite::SetUp();
    // Every case starts from the same keymap, nothing locked, no key down.
    StockKeymap();
    Observer o;
    // The mask 0xFF selects the eight real modifiers and the value 0 unlocks them. Keys that an
    // earlier case left down are released next, and XSync waits until the server has handled it
    // all, so that none of it reaches the case's own xev.
    XkbLockModifiers(o.dpy, XkbUseCoreKbd, 0xFF, 0);
    for (int c : o.KeysDown()) XTestFakeKeyEvent(o.dpy, c, False, 0);
    XSync(o.dpy, False);
  }
};

// These are plain functions without a display, so the test does without the Xvfb fixture.
TEST(KeyboardX11Sets, FixedSetsLevelsLocksAndKeysyms) {
  int editable = 0;
  for (unsigned c = 0; c < 256; ++c) editable += kx::IsEditableKey(c);
  // Pins the size of the editable set. Adding or removing a key also shifts which key typed text
  // lands on.
  EXPECT_EQ(58, editable);
  struct Level {
    uint32_t flags;
    keyboard::KeyCode code;
    int level;
  };
  // Levels count from 0. Shift (0x1) and lock (0x2) each raise a letter to level 1 and cancel out
  // together (0x3 gives 0), while lock does nothing on key 10. AltGr (0x40) adds 2, so 0x41 on key
  // 10 gives 2 + 1 = 3, and 0x43 on key 24 gives 2.
  const Level levels[] = {{0x1, 38, 1},  {0x2, 38, 1}, {0x3, 38, 0}, {0x41, 10, 3}, {0x2, 10, 0},
                          {0x40, 38, 2}, {0x1, 36, 1}, {0x1, 22, 0}, {0x43, 24, 2}};
  for (const Level& l : levels) {
    SCOPED_TRACE(testing::Message() << "flags " << l.flags << " code " << l.code);
    EXPECT_EQ(l.level, kx::ShiftLevel(l.flags, l.code));
  }
  EXPECT_EQ(0x1Fu, kx::LockedModifiers(0x1F));
  // 0xA0 is Mod3Mask | Mod5Mask (0x20 | 0x80). Neither the bits above the low byte nor 0x40
  // itself, which X would take for Mod4, may come through.
  EXPECT_EQ(0xA0u, kx::LockedModifiers(0x40040 | 0x100000 | 0x20 | 0x80));
  // Printable Latin-1 stands for itself and higher code points get 0x1000000 added, so 0x20AC
  // becomes 0x10020AC. A value already in that form is kept, or folded back when it is Latin-1
  // (0x10000E9 gives 0xE9). Control characters, surrogates and values past 0x10FFFF give 0, which
  // means nothing to write.
  const std::pair<uint32_t, uint32_t> syms[] = {
      {0x41, 0x41},           {0xE9, 0xE9},         {0x0A, 0},       {0x7F, 0},
      {0x20AC, 0x10020AC},    {0x1F600, 0x101F600}, {0xD800, 0},     {0x110000, 0},
      {0x101F600, 0x101F600}, {0x10000E9, 0xE9},    {0xFFFFFFFF, 0}, {0x100D800, 0},
  };
  for (const auto& s : syms) {
    SCOPED_TRACE(testing::Message() << std::hex << s.first);
    EXPECT_EQ(s.second, kx::TargetKeysym(s.first));
  }
  // The search starts after the given code, skips keys that aren't editable (21 goes to 24) and
  // wraps from the top back to 10.
  EXPECT_EQ(11u, kx::NextEditableKey(10));
  EXPECT_EQ(24u, kx::NextEditableKey(21));
  EXPECT_EQ(247u, kx::NextEditableKey(132));
  EXPECT_EQ(10u, kx::NextEditableKey(254));
}

struct KeyCase {
  const char* name;
  uint32_t flags;
  uint32_t code;
  uint32_t keysym;
  size_t presses;           // KeyPress events xev must see (and as many releases)
  unsigned long xevKeysym;  // what the press gave, 0 for no check
};

TEST_F(KeyboardX11Test, HardwareKeysGiveOnePressAndOneReleaseEachAndLeaveTheKeymap) {
  // Flags 0x1 come with no Shift key press, so xev can report 0x41 only if the modifiers were
  // synchronised before the key. The 0x20AC case shows that the key code alone decides in this
  // mode. Codes 8 and 211 lie just outside the accepted range.
  const KeyCase cases[] = {
      {"letter", 0, 38, 0x61, 1, 0x61},
      {"shifted letter through the lock sync", 0x1, 38, 0x41, 1, 0x41},
      {"keysym not rewritten in hardware mode", 0, 38, 0x20AC, 1, 0x61},
      {"return", 0, 36, 0xFF0D, 1, 0xFF0D},
      {"repeated letter is injected", keyboard::FLAG_REPEAT, 38, 0x61, 1, 0x61},
      {"repeated modifier is discarded", keyboard::FLAG_REPEAT, 50, 0xFFE1, 0, 0},
      {"code below 9", 0, 8, 0x61, 0, 0},
      {"code above 210", 0, 211, 0x61, 0, 0},
      {"huge code", 0, 0xFFFFFFFF, 0x61, 0, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new xev for each case starts the counts at zero. It has to be ready before the Rig injects
    // anything, or the events would be lost.
    kit::Xev xev;
    ASSERT_TRUE(xev.Ready()) << xev.Output();
    const auto before = KeyLine(38);
    kit::RunInLoop([&] {
      Rig rig(false);
      rig.Send({kit::KeyDown(c.flags, c.code, c.keysym), kit::KeyUp(c.flags, c.code, c.keysym)});
    });
    // The release is the last event of a pair, so once it has arrived the press is there too.
    xev.WaitCount("KeyRelease", c.presses, c.presses ? 5000 : 300);
    const auto presses = xev.Events("KeyPress");
    const auto releases = xev.Events("KeyRelease");
    ASSERT_EQ(c.presses, presses.size()) << xev.Output();
    ASSERT_EQ(c.presses, releases.size());
    if (c.presses) {
      EXPECT_EQ(int(c.code), presses[0].keycode);
      EXPECT_EQ(int(c.code), releases[0].keycode);
      EXPECT_EQ(c.xevKeysym, presses[0].keysym);
      // X marks events made with XSendEvent, and some clients ignore them; injected keys have to
      // look like real input.
      EXPECT_FALSE(presses[0].synthetic);
    }
    EXPECT_EQ(before, KeyLine(38));
  }
}

TEST_F(KeyboardX11Test, HardwareModeRefusesText) {
  kit::LogCapture log(2);
  kit::Xev xev;
  ASSERT_TRUE(xev.Ready()) << xev.Output();
  kit::RunInLoop([&] {
    Rig rig(false);
    rig.Send({kit::CharInput("abc")});
  });
  // With no event to wait for, xev's output is gathered for a fixed 300 ms before its absence is
  // checked.
  xev.Collect(300);
  EXPECT_TRUE(xev.Events("KeyPress").empty());
  EXPECT_NE(std::string::npos, log.TakeMessages().find("Unicode input in hardware mode"));
}

TEST_F(KeyboardX11Test, LocksFollowTheFlagsAndLatchesAreCleared) {
  Observer o;
  kit::RunInLoop([&] {
    Rig rig(false);
    rig.Send({kit::KeySync(keyboard::FLAG_LOCK | keyboard::FLAG_MOD2)});
    EXPECT_EQ("on", XsetLed("Caps Lock"));
    EXPECT_EQ("on", XsetLed("Num Lock"));
    // A sync replaces the locked set rather than adding to it: Caps Lock goes off because these
    // flags leave it out. The level 3 flag ends up as Mod5, giving 0x80 | 0x20.
    rig.Send({kit::KeySync(keyboard::FLAG_LEVEL3 | keyboard::FLAG_MOD3)});
    EXPECT_EQ("off", XsetLed("Caps Lock"));
    EXPECT_EQ(unsigned(Mod5Mask | Mod3Mask), unsigned(o.State().locked_mods));
    // A latch another client set goes with the next key event.
    XkbLatchModifiers(o.dpy, XkbUseCoreKbd, ShiftMask, ShiftMask);
    // The latch is set on another connection than the back end's, so it must have reached the
    // server before the next key message is sent.
    XSync(o.dpy, False);
    // Without a latch in place, the check below that it was cleared would prove nothing.
    ASSERT_EQ(unsigned(ShiftMask), unsigned(o.State().latched_mods));
    rig.Send({kit::KeyDown(0, 38, 0x61), kit::KeyUp(0, 38, 0x61)});
    const XkbStateRec s = o.State();
    EXPECT_EQ(0u, unsigned(s.latched_mods));
    EXPECT_EQ(0u, unsigned(s.locked_mods));
    EXPECT_EQ("off", XsetLed("Num Lock"));
  });
}

TEST_F(KeyboardX11Test, ModelPropertyHoldsTheModeWhileTheBackEndLivesAndOneAttachment) {
  for (bool universal : {false, true}) {
    SCOPED_TRACE(universal ? "universal" : "hardware");
    kit::LogCapture log(2);
    kit::RunInLoop([&] {
      common::x11::XDisplay display;
      CountingSource source;
      {
        // The inner block ends the back end while source and display live on, so that its
        // detaching and the removal of the property can be seen. The missing rules file keeps the
        // keymap out of this test.
        kx::Keyboard backEnd(source, display, universal, "/nonexistent/zel/rules");
        EXPECT_EQ(1u, source.attached.size());
        const std::string prop = kit::RunTool("xprop", {"-root", kx::KEYBOARD_MODEL_PROPERTY});
        EXPECT_EQ(std::string("KDQ_KEYBOARD_MODEL(INTEGER) = ") + (universal ? "1" : "0") + "\n", prop);
      }
      EXPECT_TRUE(source.attached.empty());
      // xprop is a client of its own, so the deletion has to be at the server by the time the
      // destructor has returned.
      EXPECT_NE(std::string::npos, kit::RunTool("xprop", {"-root", kx::KEYBOARD_MODEL_PROPERTY}).find("not found"));
    });
    const std::string messages = log.TakeMessages();
    // Compared with the mode and not just expected: in hardware mode the rules file must not be
    // missed, as it isn't needed there.
    EXPECT_EQ(universal, messages.find("/nonexistent/zel/rules rules file not found. Some keys may not function "
                                       "correctly") != std::string::npos)
        << messages;
  }
}

struct RewriteCase {
  const char* name;
  uint32_t flags;
  uint32_t code;
  uint32_t keysym;
  int column;               // xmodmap word that must hold the name, 0: the line stays as it was
  const char* symbolName;   // in xmodmap's words
  unsigned long xevKeysym;  // what the press gave
};

TEST_F(KeyboardX11Test, UniversalModeRewritesTheLevelTheFlagsSelectBeforeThePress) {
  // Core columns of a one-group key: 1, 2 are levels 1, 2; 5, 6 levels 3, 4.
  const RewriteCase cases[] = {
      {"shift writes level 2", 0x1, 38, 0xE9, 2, "eacute", 0xE9},
      {"shift and lock on a letter write level 1", 0x3, 38, 0x62, 1, "b", 0x62},
      {"shift and AltGr write level 4", 0x41, 10, 0x20AC, 6, "U20AC", 0x10020AC},
      {"a code point above Latin-1", 0, 38, 0x20AC, 1, "U20AC", 0x10020AC},
      {"a code point beyond 16 bits stays whole", 0, 39, 0x1F600, 1, "U0001F600", 0x101F600},
      {"a key that is not editable is only pressed", 0, 36, 0x20AC, 0, nullptr, 0xFF0D},
      {"a control character is not written", 0, 40, 0x0A, 0, nullptr, 0x64},
  };
  // This variant has AltGr levels, so that xmodmap prints the columns 5 and 6 that the level 4
  // case looks at.
  StockKeymap("us", "altgr-intl");
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    kit::Xev xev;
    ASSERT_TRUE(xev.Ready()) << xev.Output();
    // Read again for each case, because rewritten keys stay rewritten after the Rig is gone: the
    // first case leaves eacute on key 38, which the next ones use too.
    const auto before = KeyLine(c.code);
    ASSERT_FALSE(before.empty());
    kit::RunInLoop([&] {
      Rig rig(true, "/nonexistent/zel/rules");
      rig.Send({kit::KeyDown(c.flags, c.code, c.keysym), kit::KeyUp(0, c.code, 0)});
    });
    const auto after = KeyLine(c.code);
    if (c.column == 0) {
      EXPECT_EQ(before, after);
    } else {
      ASSERT_GE(after.size(), size_t(c.column));
      EXPECT_EQ(c.symbolName, after[c.column - 1]);
      // xmodmap repeats the levels of a one-group key, as in "a A a A", so writing level 2 changes
      // columns 2 and 4. A column that held the same name as the target beforehand may therefore
      // change; any other change is a failure.
      for (size_t i = 0; i < after.size() && i < before.size(); ++i)
        if (int(i) != c.column - 1 && after[i] != before[i] && before[i] != before[c.column - 1])
          ADD_FAILURE() << "column " << i + 1 << " changed from " << before[i] << " to " << after[i];
    }
    ASSERT_TRUE(xev.WaitCount("KeyPress", 1));
    // The written symbol must already be in force when the key goes down, otherwise xev would
    // report the old one.
    EXPECT_EQ(c.xevKeysym, xev.Events("KeyPress")[0].keysym);
    EXPECT_EQ(1u, xev.Events("KeyPress").size());
  }
}

TEST_F(KeyboardX11Test, AltGrNeverWritesIntoTheSecondGroup) {
  StockKeymap("us,ru");
  const std::string group1 = GroupSymbols("AC01", 1), group2 = GroupSymbols("AC01", 2);
  ASSERT_EQ("a,A", group1);
  ASSERT_EQ("Cyrillic_ef,Cyrillic_EF", group2);
  kit::RunInLoop([&] {
    Rig rig(true, "/nonexistent/zel/rules");
    // Key 38 has two levels per group here, so there is no third level to write. In the core
    // layout, columns 3 and 4 belong to group 2, and a write there would replace Cyrillic_ef.
    rig.Send({kit::KeyDown(keyboard::FLAG_LEVEL3, 38, 0xE9), kit::KeyUp(0, 38, 0)});
  });
  EXPECT_EQ(group1, GroupSymbols("AC01", 1));
  EXPECT_EQ(group2, GroupSymbols("AC01", 2));
}

TEST_F(KeyboardX11Test, TypedTextLandsOnTheEditableKeysInTurn) {
  // xev's keysyms lag behind a quick run of keymap changes (it refreshes its
  // copy of the keymap lazily), so the characters are read from the keys xev
  // saw pressed and what the server's keymap holds on them afterwards: a
  // short text uses each key once.
  struct TextCase {
    const char* name;
    std::string utf8;
    std::vector<int> codes;
    std::vector<std::string> symbols;
  };
  // A new Rig starts at key 10. The tab presses nothing but uses up key 11, so "b" lands on 12. In
  // the second text the 2, 3 and 4 byte sequences are one character, and so one key, each.
  const TextCase cases[] = {
      {"a tab is skipped but moves on", "a\tb", {10, 12}, {"a", "b"}},
      {"beyond ASCII", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {10, 11, 12}, {"eacute", "U20AC", "U0001F600"}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    kit::Xev xev;
    ASSERT_TRUE(xev.Ready()) << xev.Output();
    kit::RunInLoop([&] {
      Rig rig(true, "/nonexistent/zel/rules");
      rig.Send({kit::CharInput(c.utf8)});
    });
    ASSERT_TRUE(xev.WaitCount("KeyRelease", c.codes.size()));
    // A little longer than needed for the expected events, so that a surplus press would be
    // counted as well.
    xev.Collect(100);
    const auto presses = xev.Events("KeyPress");
    ASSERT_EQ(c.codes.size(), presses.size()) << xev.Output();
    EXPECT_EQ(c.codes.size(), xev.Events("KeyRelease").size());
    for (size_t i = 0; i < presses.size(); ++i) {
      EXPECT_EQ(c.codes[i], presses[i].keycode);
      const auto line = KeyLine(c.codes[i]);
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(c.symbols[i], line[0]);
      EXPECT_EQ(0u, presses[i].state) << "no modifier synchronisation while typing";
    }
  }
}

TEST_F(KeyboardX11Test, ResetReleasesHeldKeysAndUnlocks) {
  Observer o;
  kit::Xev xev;
  ASSERT_TRUE(xev.Ready()) << xev.Output();
  kit::RunInLoop([&] {
    Rig rig(false);
    // No key-up is sent for these two keys, so the releases xev sees later can only come from the
    // reset.
    rig.Send({kit::KeyDown(keyboard::FLAG_SHIFT, 50, 0xFFE1), kit::KeyDown(keyboard::FLAG_SHIFT, 38, 0x41)});
    EXPECT_EQ((std::vector<int>{38, 50}), o.KeysDown());
    rig.Send({kit::KeyReset()});
    EXPECT_TRUE(o.KeysDown().empty());
    EXPECT_EQ(0u, unsigned(o.State().locked_mods));
  });
  ASSERT_TRUE(xev.WaitCount("KeyRelease", 2));
  std::vector<int> released;
  for (const auto& e : xev.Events("KeyRelease")) released.push_back(e.keycode);
  // The order in which a reset releases the keys is left open.
  std::sort(released.begin(), released.end());
  EXPECT_EQ((std::vector<int>{38, 50}), released);
}

TEST_F(KeyboardX11Test, UniversalKeymapLoadsThroughTheRulesFileAndOnlyThenIsAnnounced) {
  {
    kit::LogCapture log(4);
    // Building the Rig is enough to load the keymap, so no message is sent.
    kit::RunInLoop([&] { Rig rig(true, UNIV_RULES.c_str()); });
    const std::string messages = log.TakeMessages();
    EXPECT_NE(std::string::npos, messages.find("Keyboard rules file loaded: " + UNIV_RULES)) << messages;
    EXPECT_NE(std::string::npos, messages.find("model = pc105, layout = us"));
    // Model pc105 is carried over from the names in force before, while rules and layout are
    // replaced. The names are read after the Rig has gone, so they outlive the back end.
    EXPECT_EQ("_XKB_RULES_NAMES(STRING) = \"" + UNIV_RULES + "\", \"pc105\", \"kdq_vndr/univ\", \"\", \"\"\n",
              RuleNames());
    // Four symbols show the new keymap at work; the stock one has just "1,exclam" on this key, as
    // checked after the failed load below.
    EXPECT_EQ("1,exclam,onesuperior,exclamdown", GroupSymbols("AE01", 1));
  }
  StockKeymap();
  {
    // The stock rules resolve the layout to symbols this server cannot load.
    kit::LogCapture log(2);
    kit::RunInLoop([&] { Rig rig(true, kx::DEFAULT_RULES_PATH); });
    EXPECT_NE(std::string::npos, log.TakeMessages().find("universal keymap not loaded"));
    // After a failed load the names must still describe the keymap the server really uses, or
    // other clients would be misled.
    EXPECT_EQ("_XKB_RULES_NAMES(STRING) = \"evdev\", \"pc105\", \"us\", \"\", \"\"\n", RuleNames());
    EXPECT_EQ("1,exclam", GroupSymbols("AE01", 1));
  }
}

TEST_F(KeyboardX11Test, KeyContentsStayOutOfTheLog) {
  kit::LogCapture log(5);
  kit::RunInLoop([&] {
    Rig rig(true, "/nonexistent/zel/rules");
    rig.Send({kit::KeyDown(0x1, 38, 0x20AC), kit::KeyUp(0x1, 38, 0x20AC), kit::CharInput("pw\xC3\xA9")});
    rig.Send({kit::KeyReset()});
  });
  const std::string messages = log.TakeMessages();
  // The same contents in the forms a log might use: key code 38 is 26 in hex, and 0x20AC is 8364
  // in decimal. The search is for substrings, so even a longer number containing 38 fails the
  // test.
  for (const char* secret : {"38", "26", "20ac", "20AC", "8364", "0x70", "0x77", "0xe9", "pw"}) {
    EXPECT_EQ(std::string::npos, messages.find(secret)) << secret << " in the log:\n" << messages;
  }
}

}  // namespace
