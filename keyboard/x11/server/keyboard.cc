/*
 * Replays a key source's events on an X display through XTest. An accepted key event first brings
 * the core keyboard's locked and latched modifiers in line with the viewer's flags; a press in
 * universal mode then writes the wanted keysym onto an editable key, and last the key event itself
 * is sent. Text arrives without key codes, so its characters are placed on successive editable
 * keys that are pressed and released. StateWatch keeps a local copy of the modifier state, which
 * spares a server query per event. The order of modifiers, mapping and key event matters, because
 * the press is interpreted with the state and map then in force.
 */
#include "keyboard/x11/server/keyboard.h"

#include <stdio.h>  // before the rules header, which uses FILE

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBrules.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

#include "common/x11/ignoreerrors.h"
#include "common/x11/xdisplaybase.h"
#include "framework/logging/processlogfile.h"

namespace keyboard {
namespace x11 {
namespace server {

const char* const KEYBOARD_MODEL_PROPERTY = "KDQ_KEYBOARD_MODEL";
const char* const DEFAULT_RULES_PATH = "/usr/share/X11/xkb/rules/evdev";
const char* const UNIVERSAL_MODEL = "pc105";
const char* const UNIVERSAL_LAYOUT = "kdq_vndr/univ";

namespace {

using logging::ProcessLogFile;

// Bits, because a key can be in several sets: code 10 is both editable and shift-level.
enum : uint8_t { EDITABLE = 1, MODIFIER = 2, SHIFT_LEVEL = 4, ALPHABETIC = 8 };

struct Range {
  KeyCode first, last;
  uint8_t kind;
};

// Codes and their sets; key contents never go to the log, only what was done.
constexpr Range KEY_SETS[] = {
    {10, 21, EDITABLE | SHIFT_LEVEL},
    {23, 23, SHIFT_LEVEL},
    {24, 33, EDITABLE | ALPHABETIC},
    {34, 35, EDITABLE | SHIFT_LEVEL},
    {36, 36, SHIFT_LEVEL},
    {37, 37, MODIFIER},
    {38, 46, EDITABLE | ALPHABETIC},
    {47, 49, EDITABLE | SHIFT_LEVEL},
    {50, 50, MODIFIER},
    {51, 58, EDITABLE | ALPHABETIC},
    {59, 61, EDITABLE | SHIFT_LEVEL},
    {62, 62, MODIFIER},
    {64, 64, MODIFIER},
    {66, 66, MODIFIER},
    {77, 78, MODIFIER},
    {94, 94, EDITABLE | SHIFT_LEVEL},
    {97, 97, EDITABLE | ALPHABETIC},
    {101, 101, MODIFIER},
    {105, 105, MODIFIER},
    {108, 108, MODIFIER},
    {130, 131, MODIFIER},
    {132, 132, EDITABLE | ALPHABETIC},
    {133, 134, MODIFIER},
    {204, 204, MODIFIER},
    {207, 207, MODIFIER},
    {209, 210, MODIFIER},
    {247, 254, EDITABLE},
};

// Spreads the ranges into one byte per code at compile time, so a lookup is a single index. A
// range reaching past 255 would not compile, and codes in no range, such as 22, stay 0.
struct KeyTable {
  uint8_t kinds[256] = {};
  constexpr KeyTable() {
    for (const Range& r : KEY_SETS)
      for (KeyCode c = r.first; c <= r.last; ++c) kinds[c] |= r.kind;
  }
};
constexpr KeyTable KEYS;

// Codes arrive as 32-bit values from the viewer, so the bound is tested before the table is
// indexed.
bool Is(KeyCode code, uint8_t kind) { return code < 256 && (KEYS.kinds[code] & kind) != 0; }

constexpr KeyCode FIRST_TEXT_KEY = 10;

const char* const SET_PROPERTY = "keyboard.x11.server.Keyboard.SetKeyboardModelProperty";
const char* const SET_KEYMAP = "keyboard.x11.server.Keyboard.SetUniversalKeymap";
const char* const APPLY_MAPPING = "keySym.x11.server.keySym.ApplyMappingChange";
const char* const SYNC = "keyboard.x11.server.keyboard.OnSyncKeyboard";
const char* const KEY_DOWN = "keyboard.x11.service.keyboard.OnKeyDown";
const char* const KEY_UP = "keyboard.x11.service.keyboard.OnKeyUp";
const char* const RESET = "keyboard.x11.server.keyboard.OnReset";
const char* const CHAR_INPUT = "keyboard.x11.service.keyboard.OnCharInput";

// Rule names may be null, which printf's %s does not allow.
const char* Text(const char* s) { return s ? s : ""; }

// Rule names read from the display, freed with it.
struct RuleNames {
  char* rules = nullptr;
  XkbRF_VarDefsRec names = {};
  ~RuleNames() {
    free(rules);
    free(names.model);
    free(names.layout);
    free(names.variant);
    free(names.options);
  }
};

// Owns the strings that XkbRF_GetComponents fills in; fields left null are fine to pass to free.
struct ComponentNames {
  XkbComponentNamesRec names = {};
  ~ComponentNames() {
    free(names.keymap);
    free(names.keycodes);
    free(names.types);
    free(names.compat);
    free(names.symbols);
    free(names.geometry);
  }
};

}  // namespace

// Follows the core keyboard's locked and latched modifiers from the server's
// state events: those delivered to the handlers, and, before each use, those
// still waiting in Xlib's queue. A report older than this client's own last
// change no longer counts.
class Keyboard::StateWatch final : public common::x11::XDisplayBase::IEventHandler {
 public:
  StateWatch(common::x11::XDisplayBase& display, int eventBase) : m_display(display), m_eventBase(eventBase) {
    Display* dpy = display.GetDisplay();
    const unsigned details = XkbModifierLockMask | XkbModifierLatchMask;
    // Left selected when the watch goes: other users of the connection may
    // rely on it, and an unused report costs nothing.
    XkbSelectEventDetails(dpy, XkbUseCoreKbd, XkbStateNotify, details, details);
    // Read after the events are selected, so a change between the two steps still arrives as a
    // report.
    XkbStateRec state = {};
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) {
      m_locked = state.locked_mods;
      m_latched = state.latched_mods;
    }
    m_display.AddEventHandler(this);
  }
  ~StateWatch() { m_display.RemoveEventHandler(this); }

  bool OnEvent(XEvent& event) override {
    Apply(event);
    return true;
  }
  // Takes in the reports the queue holds and the socket has.
  void Refresh() {
    // Scan refuses every event, so this walks the whole queue without blocking, removes nothing
    // and leaves the XEvent unused. A report seen here is applied again when it is dispatched; it
    // carries the whole state, not a difference, so replaying the reports in order ends in the
    // same state.
    XEvent none;
    XCheckIfEvent(m_display.GetDisplay(), &none, &Scan, reinterpret_cast<XPointer>(this));
  }
  // This client is about to change the state with its next request.
  void Expect(unsigned locked, unsigned latched) {
    // Must come directly before the changing request, since it records that request's serial
    // number.
    m_since = NextRequest(m_display.GetDisplay());
    m_locked = locked;
    m_latched = latched;
  }
  unsigned Locked() const { return m_locked; }
  unsigned Latched() const { return m_latched; }

 private:
  // Looks at every queued event and takes none.
  static Bool Scan(Display*, XEvent* event, XPointer self) {
    // Xlib calls this with the display locked, so Apply must not make Xlib calls.
    reinterpret_cast<StateWatch*>(self)->Apply(*event);
    return False;
  }
  void Apply(const XEvent& event) {
    // All Xkb events share one event type; the kind is in xkb_type. The signed difference keeps
    // serials in order across a wrap: with m_since at 100, a report with serial 99 gives -1 and is
    // dropped, while 100 gives 0 and counts.
    if (event.type != m_eventBase) return;
    const XkbEvent& xkb = reinterpret_cast<const XkbEvent&>(event);
    if (xkb.any.xkb_type != XkbStateNotify || long(xkb.any.serial - m_since) < 0) return;
    m_locked = xkb.state.locked_mods;
    m_latched = xkb.state.latched_mods;
  }

  common::x11::XDisplayBase& m_display;
  int m_eventBase;
  unsigned long m_since = 0;
  unsigned m_locked = 0;
  unsigned m_latched = 0;
};

bool IsEditableKey(KeyCode code) { return Is(code, EDITABLE); }
bool IsModifierKey(KeyCode code) { return Is(code, MODIFIER); }
bool IsShiftLevelKey(KeyCode code) { return Is(code, SHIFT_LEVEL); }
bool IsAlphabeticKey(KeyCode code) { return Is(code, ALPHABETIC); }

// Picks the symbol column a press will select. Shift-level keys ignore Lock; on alphabetic keys
// Shift and Lock cancel out, so both together give 0. AltGr adds 2, so Shift with AltGr on code 10
// gives 3.
int ShiftLevel(uint32_t flags, KeyCode code) {
  const bool shift = flags & FLAG_SHIFT;
  const bool lock = flags & FLAG_LOCK;
  int level = 0;
  if (IsShiftLevelKey(code))
    level = shift ? 1 : 0;
  else if (IsAlphabeticKey(code))
    level = shift != lock ? 1 : 0;
  if (flags & FLAG_LEVEL3) level += 2;
  return level;
}

// The five low flags have the same bits as the X masks and are copied. The other two must be
// moved: 0x40 would be Mod4 in X, so flags 0x41 become 0x81, Shift and Mod5. The repeat flag is
// dropped.
unsigned LockedModifiers(uint32_t flags) {
  unsigned mask = flags & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask);
  if (flags & FLAG_MOD3) mask |= Mod3Mask;
  if (flags & FLAG_LEVEL3) mask |= Mod5Mask;
  return mask;
}

// Returns 0 for values that cannot be typed, and callers then leave the mapping alone. 0x41 stays
// 0x41, 0x20AC becomes 0x10020AC, and 0x1000041 is reduced to 0x41 by one recursive step.
uint32_t TargetKeysym(uint32_t value) {
  if ((value >= 0x20 && value <= 0x7E) || (value >= 0xA0 && value <= 0xFF)) return value;  // Latin-1 keysyms
  if (value <= 0xFF) return 0;                                                             // control characters
  if (value >= 0xD800 && value <= 0xDFFF) return 0;                                        // no characters
  if (value <= 0x10FFFF) return 0x1000000 + value;                                         // Unicode keysyms
  // Already a Unicode keysym: kept whole, never cut to 16 bits.
  if (value >= 0x1000000 && value <= 0x10000FF) return TargetKeysym(value - 0x1000000);
  if (value >= 0x1000100 && value <= 0x110FFFF && !(value >= 0x100D800 && value <= 0x100DFFF)) return value;
  return 0;
}

// Steps through the editable keys in a circle: 21 skips 22 and 23 and gives 24, and 254 wraps to
// 10. The loop ends because code 10 is itself editable.
KeyCode NextEditableKey(KeyCode code) {
  do {
    code = code >= 254 ? FIRST_TEXT_KEY : code + 1;
  } while (!IsEditableKey(code));
  return code;
}

Keyboard::Keyboard(IKeyboard& source, common::x11::XDisplayBase& display, bool universal, const char* rulesPath)
    : m_source(source),
      m_display(display),
      m_root(DefaultRootWindow(display.GetDisplay())),
      m_universal(universal),
      m_rulesPath(rulesPath ? rulesPath : DEFAULT_RULES_PATH) {
  int opcode = 0, eventBase = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  // Without the extension m_pState stays null, and OnSyncKeyboard queries the state itself.
  if (XkbQueryExtension(display.GetDisplay(), &opcode, &eventBase, &errorBase, &major, &minor))
    m_pState.reset(new StateWatch(display, eventBase));
  SetKeyboardModelProperty();
  m_source.AttachNotify(*this);
  if (m_universal) SetUniversalKeymap();
}

Keyboard::~Keyboard() {
  // Detached first, so no event reaches an object being torn down.
  m_source.DetachNotify(*this);
  ClearKeyboardModelProperty();
}

void Keyboard::SetKeyboardModelProperty() {
  Display* dpy = m_display.GetDisplay();
  const Atom atom = XInternAtom(dpy, KEYBOARD_MODEL_PROPERTY, False);
  if (atom == 0) {
    ProcessLogFile::Error(SET_PROPERTY, "Failed to intern atom.");
    return;
  }
  // Xlib takes 32-bit property data as an array of long, whatever the size of long.
  const long value = m_universal ? 1 : 0;
  XChangeProperty(dpy, m_root, atom, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value),
                  1);
  XFlush(dpy);
}

void Keyboard::ClearKeyboardModelProperty() {
  Display* dpy = m_display.GetDisplay();
  // Looks the atom up without creating it; if it does not exist, there is no property to delete.
  const Atom atom = XInternAtom(dpy, KEYBOARD_MODEL_PROPERTY, True);
  if (atom == 0) return;
  XDeleteProperty(dpy, m_root, atom);
  XFlush(dpy);
}

// Loads the universal model and layout through the rules file. Each failure on the way leaves the
// current keymap in place, and keys go on working with that.
void Keyboard::SetUniversalKeymap() {
  Display* dpy = m_display.GetDisplay();
  RuleNames current;
  if (!XkbRF_GetNamesProp(dpy, &current.rules, &current.names)) return;
  ProcessLogFile::Debug(SET_KEYMAP, "model = %s, layout = %s, variant=%s, options=%s", Text(current.names.model),
                        Text(current.names.layout), Text(current.names.variant), Text(current.names.options));

  XkbRF_RulesPtr rules = XkbRF_Create(120, 0);
  if (!rules) return;
  FILE* file = fopen(m_rulesPath, "r");
  if (!file) {
    ProcessLogFile::Warning(SET_KEYMAP, "%s rules file not found. Some keys may not function correctly", m_rulesPath);
    XkbRF_Free(rules, True);
    return;
  }
  ProcessLogFile::Info(SET_KEYMAP, "Keyboard rules file loaded: %s", m_rulesPath);
  if (XkbRF_LoadRules(file, rules)) {
    // These names point at constants, so they are not held in a RuleNames, whose destructor would
    // free them.
    XkbRF_VarDefsRec universal = {};
    universal.model = const_cast<char*>(UNIVERSAL_MODEL);
    universal.layout = const_cast<char*>(UNIVERSAL_LAYOUT);
    ComponentNames components;
    XkbDescPtr keymap = nullptr;
    // All components are requested, but geometry is not required, so a keymap lacking only that
    // still loads.
    if (XkbRF_GetComponents(rules, &universal, &components.names))
      keymap = XkbGetKeyboardByName(dpy, XkbUseCoreKbd, &components.names, XkbGBN_AllComponentsMask,
                                    XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask, True);
    ProcessLogFile::Debug(SET_KEYMAP, "set success %p", static_cast<void*>(keymap));
    if (keymap) {
      // Only a keymap that did load is announced to other clients.
      XkbRF_SetNamesProp(dpy, const_cast<char*>(m_rulesPath), &universal);
      XkbFreeKeyboard(keymap, XkbAllComponentsMask, True);
    } else {
      ProcessLogFile::Warning(SET_KEYMAP, "universal keymap not loaded; the current keymap stays");
    }
  }
  fclose(file);
  XkbRF_Free(rules, True);
}

void Keyboard::SendKeyEvent(KeyCode code, bool press) {
  Display* dpy = m_display.GetDisplay();
  XTestFakeKeyEvent(dpy, code, press ? True : False, 0);
  // Each event reaches the server before the next step.
  XSync(dpy, False);
}

void Keyboard::OnSyncKeyboard(const uint32_t& flags) {
  Display* dpy = m_display.GetDisplay();
  unsigned locked = 0, latched = 0;
  if (m_pState) {
    m_pState->Refresh();
    locked = m_pState->Locked();
    latched = m_pState->Latched();
  } else {
    XkbStateRec state = {};
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return;
    locked = state.locked_mods;
    latched = state.latched_mods;
  }
  const unsigned mask = LockedModifiers(flags);
  // Already in step, so no request is sent. With nothing locked, a first event with Shift locks
  // mask 1, and Expect records it, so the next event with the same flags returns here.
  if (locked == mask && latched == 0) return;
  if (m_pState) m_pState->Expect(mask, 0);
  // The 0xFF covers all eight modifiers, so those absent from the mask are unlocked too.
  if (locked != mask) XkbLockModifiers(dpy, XkbUseCoreKbd, 0xFF, mask);
  if (latched) XkbLatchModifiers(dpy, XkbUseCoreKbd, 0xFF, 0);
  ProcessLogFile::Debug(SYNC, "modifier locks and latches brought in step");
  XFlush(dpy);
}

// Changes one symbol of one key: reads the current map, edits the local copy and sends back only
// that key's symbols.
void Keyboard::ApplyMappingChange(uint32_t flags, KeyCode code, uint32_t keysym) {
  Display* dpy = m_display.GetDisplay();
  XkbDescPtr xkb = XkbGetMap(dpy, XkbAllMapComponentsMask, XkbUseCoreKbd);
  if (!xkb) {
    ProcessLogFile::Error(APPLY_MAPPING, "XkbGetMap failed");
    return;
  }
  const int level = ShiftLevel(flags, code);
  // Only levels of the key's first group: a level past its width is left
  // alone rather than written into the next group.
  int width = 0;
  // The code is checked against the map's range before the map is indexed. Outside it, or without
  // a group, width stays 0 and nothing is written; a two-level key likewise ignores an AltGr level
  // of 2.
  if (code >= xkb->min_key_code && code <= xkb->max_key_code && XkbKeyNumGroups(xkb, code) > 0)
    width = XkbKeyGroupWidth(xkb, code, 0);
  if (level < width && keysym != 0) {
    KeySym* syms = XkbKeySymsPtr(xkb, code);
    // An unchanged symbol sends nothing, which spares the other clients a mapping notification.
    if (syms[level] != keysym) {
      syms[level] = keysym;
      XkbMapChangesRec changes = {};
      changes.changed = XkbKeySymsMask;
      changes.first_key_sym = static_cast<::KeyCode>(code);
      changes.num_key_syms = 1;
      // Another client may have changed the key's types since the map was
      // read; the server then refuses the change, which is no error of ours.
      common::x11::IgnoreErrors ignored(dpy);
      XkbChangeMap(dpy, xkb, &changes);
    }
  }
  XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
}

void Keyboard::OnKeyDown(const uint32_t& flags, const KeyCode& code, const uint32_t& keysym) {
  if (code < MIN_KEY_CODE || code > MAX_KEY_CODE) return;
  // Repeats of ordinary keys pass; only modifiers are filtered.
  if (IsModifierKey(code) && (flags & FLAG_REPEAT)) {
    ProcessLogFile::Debug(KEY_DOWN, "Key down is a repeated modifier - discard");
    return;
  }
  OnSyncKeyboard(flags);
  // Keys outside the editable set, such as code 36, keep their symbols. The same flags set the
  // modifiers and choose the level, so the new symbol lands where the press will look for it.
  const uint32_t target = IsEditableKey(code) ? TargetKeysym(keysym) : 0;
  if (m_universal && target) ApplyMappingChange(flags, code, target);
  SendKeyEvent(code, true);
}

// A release is identified by its code alone, so the keysym goes unused and the mapping is not
// touched.
void Keyboard::OnKeyUp(const uint32_t& flags, const KeyCode& code, const uint32_t&) {
  if (code < MIN_KEY_CODE || code > MAX_KEY_CODE) return;
  if (IsModifierKey(code) && (flags & FLAG_REPEAT)) {
    ProcessLogFile::Debug(KEY_UP, "Key up is a repeatied modifier - discard");
    return;
  }
  OnSyncKeyboard(flags);
  SendKeyEvent(code, false);
}

void Keyboard::OnReset() {
  char keys[32] = {};
  XQueryKeymap(m_display.GetDisplay(), keys);
  unsigned released = 0;
  for (KeyCode code = MIN_KEY_CODE; code <= MAX_KEY_CODE; ++code) {
    // The server's answer holds one bit per key: code 50 is bit 2 of byte 6.
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    // With flags 0 modifier keys are not taken for repeats and are released too, and the first key
    // found also clears the locks and latches.
    OnKeyUp(0, code, 0);
    ++released;
  }
  ProcessLogFile::Debug(RESET, "Reset %u keys up", released);
}

void Keyboard::OnCharInput(const string::unicode::utf32::String& text) {
  // Typing text needs keys to be rewritten, which is done only in universal mode.
  if (!m_universal) {
    ProcessLogFile::Warning(CHAR_INPUT, "Unicode input in hardware mode");
    return;
  }
  // Each call starts again at code 10 and gives every character a key of its own, so a symbol is
  // not replaced while clients may still be handling its press. The editable set has 58 keys; a
  // longer call would come round to the first again. For é and €, key 10 gets 0xE9 and key 11 gets
  // 0x10020AC.
  KeyCode code = FIRST_TEXT_KEY;
  for (size_t i = 0; i < text.Size(); ++i) {
    const uint32_t keysym = TargetKeysym(text[i]);
    if (keysym) {
      ApplyMappingChange(0, code, keysym);
      SendKeyEvent(code, true);
      SendKeyEvent(code, false);
    }
    // Advances even when the character had no keysym and nothing was typed.
    code = NextEditableKey(code);
  }
}

}  // namespace server
}  // namespace x11
}  // namespace keyboard
