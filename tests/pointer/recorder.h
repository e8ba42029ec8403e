// An observer of the pointer events that writes each down as a line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "pointer/pointer.h"

namespace kit {

// Turns each notification into text through one shared Add, so that a test can compare a whole
// sequence of calls, in order, with a list of strings.
struct PointerRecorder : pointer::IPointer::INotify {
  std::vector<std::string> events;

  void Add(const char* fmt, int a = 0, int b = 0, int c = 0) {
    char line[96];
    snprintf(line, sizeof line, fmt, a, b, c);
    events.push_back(line);
  }
  void OnMotion(int x, int y, const uint8_t& buttons) override { Add("motion %d %d %d", x, y, buttons); }
  void OnButtonPress(const uint8_t& b) override { Add("press %d", b); }
  void OnButtonRelease(const uint8_t& b) override { Add("release %d", b); }
  // The first value is written in hex without a prefix, the second in decimal: 0x8004 and 300 give
  // "keypress 8004 300".
  void OnKeyPress(const uint16_t& s, const uint16_t& k) override { Add("keypress %x %d", s, k); }
  void OnKeyRelease(const uint16_t& s, const uint16_t& k) override { Add("keyrelease %x %d", s, k); }
};

}  // namespace kit
