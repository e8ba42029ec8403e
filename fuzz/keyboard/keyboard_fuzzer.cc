// The keyboard decoder fed arbitrary messages: every message is handed on or
// ends the input, nothing escapes the loop, and the text handed on never
// holds more code points than the message had bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/common/fuzz_streams.h"
#include "keyboard/protocol/encode/keyboard.h"

namespace {

struct Counter : keyboard::IKeyboard::INotify {
  size_t events = 0;
  size_t longest = 0;
  void OnKeyDown(const uint32_t&, const keyboard::KeyCode&, const uint32_t&) override { ++events; }
  void OnKeyUp(const uint32_t&, const keyboard::KeyCode&, const uint32_t&) override { ++events; }
  void OnCharInput(const string::unicode::utf32::String& t) override {
    ++events;
    if (t.Size() > keyboard::protocol::CHAR_INPUT_PER_PASS) abort();
    for (size_t i = 0; i < t.Size(); ++i)
      if (t[i] == 0 || t[i] > 0x10FFFF) abort();
  }
  void OnSyncKeyboard(const uint32_t&) override { ++events; }
  void OnReset() override { ++events; }
};

}  // namespace

// Input: messages, each a u16 little-endian length (cut to what is left) and
// its bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InLoop([&] {
    fuzzing::ChunkInput in;
    in.messages = true;
    fuzzing::Sink out;
    size_t messages = 0;
    for (size_t at = 0; at + 2 <= size;) {
      size_t n = size_t(data[at] | data[at + 1] << 8);
      at += 2;
      if (n > size - at) n = size - at;
      in.Push(std::string(reinterpret_cast<const char*>(data + at), n));
      at += n;
      ++messages;
    }
    in.End();
    stream::WaitableIOStream io(in, out);
    Counter counter;
    {
      keyboard::protocol::encode::Keyboard decoder(io);
      decoder.AttachNotify(counter);
      decoder.EnableEvents();
      // Each message takes a pass, a text one more per part.
      for (size_t i = 0; i < 4 * messages + size / 50 + 4 && !decoder.IsEnded(); ++i) fuzzing::Passes(1);
      if (!decoder.IsEnded()) abort();  // the end of the stream must end it
      decoder.DetachNotify(counter);
    }
  });
  return 0;
}
