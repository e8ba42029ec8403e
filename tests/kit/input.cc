/*
 * Builds keyboard and pointer messages as bytes, each starting with a command or kind byte that
 * selects the layout. Key and PointerXY hold the layouts that several messages share.
 */
#include "tests/kit/input.h"

namespace kit {

namespace {

void PutLe16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// Gives 1 + 3 × 4 = 13 bytes.
Bytes Key(uint8_t command, uint32_t flags, uint32_t code, uint32_t keysym) {
  Bytes b{command};
  PutLe32(b, flags);
  PutLe32(b, code);
  PutLe32(b, keysym);
  return b;
}

Bytes PointerXY(uint8_t kind, int32_t x, int32_t y, uint8_t buttons) {
  Bytes b{kind};
  // The cast keeps the two's complement bits, so -1 goes out as FF FF FF FF.
  PutLe32(b, uint32_t(x));
  PutLe32(b, uint32_t(y));
  b.push_back(buttons);
  return b;
}

}  // namespace

Bytes KeyDown(uint32_t flags, uint32_t code, uint32_t keysym) { return Key(0, flags, code, keysym); }
Bytes KeyUp(uint32_t flags, uint32_t code, uint32_t keysym) { return Key(1, flags, code, keysym); }

Bytes CharInput(const std::string& utf8) {
  Bytes b{2};
  b.insert(b.end(), utf8.begin(), utf8.end());
  return b;
}

Bytes KeySync(uint32_t flags) {
  Bytes b{3};
  PutLe32(b, flags);
  return b;
}

Bytes KeyReset() { return Bytes{4}; }

Bytes PointerMotion(int32_t x, int32_t y, uint8_t buttons) { return PointerXY(0, x, y, buttons); }
Bytes PointerButton(bool press, uint8_t buttons, int32_t x, int32_t y) {
  // The kind tells press from release; buttons is sent as given for both.
  return PointerXY(press ? 1 : 2, x, y, buttons);
}

Bytes PointerKey(bool press, uint16_t state, uint16_t keycode) {
  Bytes b{uint8_t(press ? 3 : 4)};
  PutLe16(b, state);
  PutLe16(b, keycode);
  // Pads 1 + 2 + 2 bytes to the 10 of the other pointer messages.
  b.insert(b.end(), 5, 0xEE);  // unused: the server must not read them
  return b;
}

}  // namespace kit
