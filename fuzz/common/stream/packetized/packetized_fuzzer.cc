// Packet input against a plain reference parse of the same bytes, fed in
// fuzzer-chosen splits, read into fuzzer-chosen room.
#include <cstdint>
#include <string>
#include <vector>

#include "common/stream/packetized/packetized.h"
#include "fuzz/common/fuzz_streams.h"

namespace {
// Used both as the stream's limit and in the reference parse, so the two stop at the same packet.
constexpr uint64_t MAX = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool messages = data[0] & 1;
  // Ranges from 1 to 4081 in steps of 16, so a byte of 3 gives 49. It stays below MAX, so the
  // largest packets take the oversize path whatever the input.
  const uint64_t room = 1 + (uint64_t(data[1]) << 4);
  const size_t splitLen = data[2] % 16;
  if (size < 3 + splitLen) return 0;
  const std::string sizes(reinterpret_cast<const char*>(data + 3), splitLen);
  const std::string wire(reinterpret_cast<const char*>(data + 3 + splitLen), size - 3 - splitLen);

  // Reference: whole packets up to the first over-long declaration.
  std::vector<std::string> expect;
  for (size_t at = 0; wire.size() - at >= 4;) {
    uint64_t n = fuzzing::Le32(wire, at);
    // Comparing with what is left keeps at within the wire. For a packet of 2 bytes followed by
    // one declaring 5 with 1 present, only the first is expected.
    if (n > MAX || wire.size() - at - 4 < n) break;
    expect.push_back(wire.substr(at + 4, size_t(n)));
    at += 4 + size_t(n);
  }

  std::vector<std::string> got;
  bool ended = false;
  fuzzing::InLoop([&] {
    fuzzing::ChunkInput sub;
    sub.messages = messages;
    stream::packetized::InputStream in(sub, 64, MAX);
    for (const std::string& c : fuzzing::Chunks(wire, sizes)) sub.Push(c);
    sub.End();
    for (int round = 0; round < 100000 && !ended; ++round) {
      fuzzing::Passes(1);
      for (;;) {
        std::string out(size_t(room), '\0');
        buffer::VarBuffer b(&out[0], 0, room);
        try {
          in.Read(b);
          got.push_back(out.substr(0, size_t(b.Filled())));
        } catch (stream::PacketizedReadException& e) {
          // The exception is legitimate only for a packet that exceeds the offered room yet keeps
          // to the limit.
          if (e.GetSize() <= room || e.GetSize() > MAX) __builtin_trap();
          std::string big(size_t(e.GetSize()), '\0');
          buffer::VarBuffer bb(&big[0], 0, e.GetSize());
          // The refused packet is still queued, so a buffer of the reported size must receive it
          // whole. The handlers beside this one do not cover an exception thrown here.
          in.Read(bb);
          got.push_back(big);
        } catch (stream::WouldBlockException&) {
          break;
        } catch (stream::EOSException&) {
          ended = true;
          break;
        }
      }
      // Growth follows arriving bytes, bounded by the largest packet.
      if (!messages && in.Capacity() > MAX + 4) __builtin_trap();
    }
    if (sub.EmptyReads()) __builtin_trap();  // every read offers room
  });
  // A truncated or over-long tail still has to finish as end of stream, after exactly the whole
  // packets before it.
  if (!ended || got != expect) __builtin_trap();
  return 0;
}
