// The keyboard's X back end: an observer of a key-event source that injects
// the viewer's keys through XTEST and keeps the X server's locked modifiers
// in step with the viewer's flags. In the universal keymap mode it loads a
// keymap of its own at start, rewrites a character key's keysym before each
// press so the viewer's character comes out whatever the keymap held, and
// types whole texts on the editable keys in turn.
//
// Construction does every step of attaching: the keyboard-model property,
// the attachment to the source and, in universal mode, the keymap. An owner
// builds one per source and repeats none of them, so every key reaches the X
// server exactly once. Destruction detaches it and removes the property.
//
// The modifier state comes from the server's state events on the shared
// connection rather than a round trip per key, so a key costs one round trip
// (the sync after its injection).
#pragma once

#include <cstdint>
#include <memory>

#include "keyboard/keyboard.h"

namespace common {
namespace x11 {
class XDisplayBase;
}
}  // namespace common

namespace keyboard {
namespace x11 {
namespace server {

// Root-window property, INTEGER/32, one item: 1 universal, 0 hardware mode.
extern const char* const KEYBOARD_MODEL_PROPERTY;
extern const char* const DEFAULT_RULES_PATH;
// The universal keymap's rule names.
extern const char* const UNIVERSAL_MODEL;
extern const char* const UNIVERSAL_LAYOUT;

// Key codes the back end acts on; others are ignored.
constexpr KeyCode MIN_KEY_CODE = 9;
constexpr KeyCode MAX_KEY_CODE = 210;

// The fixed key-code sets.
bool IsEditableKey(KeyCode code);
bool IsModifierKey(KeyCode code);
bool IsShiftLevelKey(KeyCode code);
bool IsAlphabeticKey(KeyCode code);
// The level (0 to 3, in the key's first group) that the flags select.
int ShiftLevel(uint32_t flags, KeyCode code);
// The X modifiers to hold locked for the flags.
unsigned LockedModifiers(uint32_t flags);
// The keysym to put on a key for a viewer's keysym or a typed code point,
// 0 for none.
uint32_t TargetKeysym(uint32_t value);
// The editable key after code, wrapping round.
KeyCode NextEditableKey(KeyCode code);

class Keyboard final : public IKeyboard::INotify {
 public:
  // rulesPath: the XKB rules file for the universal keymap (kept, not copied).
  Keyboard(IKeyboard& source, common::x11::XDisplayBase& display, bool universal,
           const char* rulesPath = DEFAULT_RULES_PATH);
  ~Keyboard();

  void OnKeyDown(const uint32_t& flags, const KeyCode& code, const uint32_t& keysym) override;
  void OnKeyUp(const uint32_t& flags, const KeyCode& code, const uint32_t& keysym) override;
  void OnCharInput(const string::unicode::utf32::String& text) override;
  void OnSyncKeyboard(const uint32_t& flags) override;
  void OnReset() override;

  bool IsUniversal() const { return m_universal; }

 private:
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  class StateWatch;

  void SetKeyboardModelProperty();
  void ClearKeyboardModelProperty();
  void SetUniversalKeymap();
  void ApplyMappingChange(uint32_t flags, KeyCode code, uint32_t keysym);
  void SendKeyEvent(KeyCode code, bool press);

  IKeyboard& m_source;
  common::x11::XDisplayBase& m_display;
  unsigned long m_root;
  bool m_universal;
  const char* m_rulesPath;
  // The locked and latched modifiers as the server reported them; null
  // without XKB state events, and then each key event asks for them.
  std::unique_ptr<StateWatch> m_pState;
};

}  // namespace server
}  // namespace x11
}  // namespace keyboard
