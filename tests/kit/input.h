// Viewer side of the keyboard and pointer protocols for tests, written byte
// by byte from the wire tables:
//   keyboard, one message per packet: u8 command, then
//     0 key down / 1 key up: u32 flags, u32 X key code, u32 keysym
//     2 text: the UTF-8 bytes to the end of the packet
//     3 sync: u32 flags        4 reset: nothing
//   pointer, 10 bytes each: u8 kind, then
//     0 motion / 1 press / 2 release: i32 x, i32 y, u8 buttons (one bit each)
//     3 key press / 4 key release: u16 state, u16 keycode, 5 unused bytes
// all little-endian.
#pragma once

#include <cstdint>
#include <string>

#include "tests/kit/channels.h"

namespace kit {

Bytes KeyDown(uint32_t flags, uint32_t code, uint32_t keysym);
Bytes KeyUp(uint32_t flags, uint32_t code, uint32_t keysym);
Bytes CharInput(const std::string& utf8);
Bytes KeySync(uint32_t flags);
Bytes KeyReset();

Bytes PointerMotion(int32_t x, int32_t y, uint8_t buttons = 0);
Bytes PointerButton(bool press, uint8_t buttons, int32_t x = 0, int32_t y = 0);
Bytes PointerKey(bool press, uint16_t state, uint16_t keycode);

}  // namespace kit
