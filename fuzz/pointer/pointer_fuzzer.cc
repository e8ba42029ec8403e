// The pointer decoder fed arbitrary bytes, as a byte stream cut into reads of
// any size or as channel messages: nothing escapes the loop, the end of the
// stream always ends it, and a byte stream yields exactly one event per whole
// message of a known kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/common/fuzz_streams.h"
#include "pointer/protocol/encode/pointer.h"

namespace {

struct Counter : pointer::IPointer::INotify {
  size_t events = 0;
  void OnMotion(int, int, const uint8_t&) override { ++events; }
  void OnButtonPress(const uint8_t&) override { ++events; }
  void OnButtonRelease(const uint8_t&) override { ++events; }
  void OnKeyPress(const uint16_t&, const uint16_t&) override { ++events; }
  void OnKeyRelease(const uint16_t&, const uint16_t&) override { ++events; }
};

}  // namespace

// Input: one byte choosing the mode (bit 0: messages) and a second giving the
// read sizes' seed, then the stream's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool messages = data[0] & 1;
  const std::string sizes(1, char(data[1]));
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  fuzzing::InLoop([&] {
    fuzzing::ChunkInput in;
    in.messages = messages;
    fuzzing::Sink out;
    size_t chunks = 0;
    for (const std::string& c : fuzzing::Chunks(bytes, messages ? std::string(1, char(data[1] & 1)) : sizes)) {
      in.Push(c);
      ++chunks;
    }
    in.End();
    stream::WaitableIOStream io(in, out);
    Counter counter;
    size_t expected = 0;
    if (!messages) {
      for (size_t at = 0; at + pointer::protocol::MESSAGE_SIZE <= bytes.size(); at += pointer::protocol::MESSAGE_SIZE)
        if (uint8_t(bytes[at]) <= pointer::protocol::KIND_KEY_RELEASE) ++expected;
    }
    {
      pointer::protocol::encode::Pointer decoder(io);
      decoder.AttachNotify(counter);
      decoder.EnableEvents();
      for (size_t i = 0; i < 2 * chunks + bytes.size() / 10 + 4 && !decoder.IsEnded(); ++i) fuzzing::Passes(1);
      if (!decoder.IsEnded()) abort();
      if (!messages && counter.events != expected) abort();
    }
  });
  return 0;
}
