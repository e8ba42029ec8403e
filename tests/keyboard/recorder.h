// An observer of the keyboard events that writes each down as a line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "keyboard/keyboard.h"

namespace kit {

struct KeyRecorder : keyboard::IKeyboard::INotify {
  // Lines go to events, and also to shared when given (the order across
  // observers).
  explicit KeyRecorder(std::string tag = "", std::vector<std::string>* sharedLog = nullptr)
      : name(std::move(tag)), shared(sharedLog) {}
  std::string name;
  std::vector<std::string>* shared;
  std::vector<std::string> events;
  std::vector<std::vector<uint32_t>> texts;

  void Add(const char* fmt, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
    char line[96];
    snprintf(line, sizeof line, fmt, a, b, c);
    events.push_back(name + line);
    if (shared) shared->push_back(name + line);
  }
  void OnKeyDown(const uint32_t& f, const keyboard::KeyCode& k, const uint32_t& s) override {
    Add("down %x %u %x", f, k, s);
  }
  void OnKeyUp(const uint32_t& f, const keyboard::KeyCode& k, const uint32_t& s) override {
    Add("up %x %u %x", f, k, s);
  }
  void OnCharInput(const string::unicode::utf32::String& t) override {
    texts.emplace_back(t.Data(), t.Data() + t.Size());
    Add("text %u", uint32_t(t.Size()));
  }
  void OnSyncKeyboard(const uint32_t& f) override { Add("sync %x", f); }
  void OnReset() override { Add("reset"); }
};

}  // namespace kit
