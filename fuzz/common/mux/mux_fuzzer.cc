// The demultiplexer against a reference split of the same packets: channels
// 0 to 7 are open and read at fuzzer-chosen moments; whatever each channel
// delivers must be a prefix of what the wire holds for it (all of it when no
// end marker stops the session early).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/mux/mux.h"
#include "fuzz/common/fuzz_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t controlLen = data[0] % 32;
  if (size < 1 + controlLen) return 0;
  const std::string control(reinterpret_cast<const char*>(data + 1), controlLen);
  const std::string wire(reinterpret_cast<const char*>(data + 1 + controlLen), size - 1 - controlLen);

  std::map<int, std::vector<std::string>> expect;
  bool marker = false;
  for (size_t at = 0; wire.size() - at >= 4;) {
    uint64_t n = fuzzing::Le32(wire, at);
    if (n > stream::packetized::MAX_PAYLOAD_LENGTH || wire.size() - at - 4 < n) break;
    if (n > 0) {
      int id = uint8_t(wire[at + 4]);
      if (id < 8) {
        if (n == 1) marker = true;
        expect[id].push_back(n == 1 ? "<end>" : wire.substr(at + 5, size_t(n - 1)));
      }
    }
    at += 4 + size_t(n);
  }

  std::map<int, std::vector<std::string>> got;
  fuzzing::InLoop([&] {
    fuzzing::ChunkInput in;
    fuzzing::Sink out;
    stream::WaitableIOStream s(in, out);
    common::mux::Mux mux(s);
    std::vector<std::unique_ptr<common::mux::Stream>> channels;
    for (int id = 0; id < 8; ++id) channels.emplace_back(new common::mux::Stream(mux, uint8_t(id)));
    for (const std::string& c : fuzzing::Chunks(wire, control)) in.Push(c);
    in.End();
    std::vector<bool> done(8, false);
    bool last = false;
    for (size_t round = 0; round < 200000; ++round) {
      fuzzing::Passes(1);
      // Once ended, one last round reads everything still queued.
      last = mux.IsEnded();
      // Read the channels the control bytes pick this round (all, every 8th).
      uint8_t pick = control.empty() ? 0xFF : uint8_t(control[round % control.size()]) | (round % 8 ? 0 : 0xFF);
      if (last) pick = 0xFF;
      for (int id = 0; id < 8; ++id) {
        if (!(pick & (1 << id)) || done[size_t(id)]) continue;
        common::mux::InputStream& ch = channels[size_t(id)]->GetInput();
        if (ch.Queued() > common::mux::CHANNEL_QUEUE_LENGTH) __builtin_trap();
        for (;;) {
          std::string buf(64, '\0');
          buffer::VarBuffer b(&buf[0], 0, 64);
          try {
            ch.Read(b);
            got[id].push_back(buf.substr(0, size_t(b.Filled())));
          } catch (stream::PacketizedReadException& e) {
            std::string big(size_t(e.GetSize()), '\0');
            buffer::VarBuffer bb(&big[0], 0, e.GetSize());
            ch.Read(bb);
            got[id].push_back(big);
          } catch (stream::WouldBlockException&) {
            break;
          } catch (stream::EOSException&) {
            got[id].push_back("<end>");
            done[size_t(id)] = true;
            break;
          }
        }
      }
      if (last) break;
    }
    if (!mux.IsEnded()) __builtin_trap();   // the input always ends
    if (in.EmptyReads()) __builtin_trap();  // every read offers room
  });
  for (auto& g : got) {
    const std::vector<std::string>& e = expect[g.first];
    if (g.second.size() > e.size()) __builtin_trap();
    for (size_t i = 0; i < g.second.size(); ++i)
      if (g.second[i] != e[i]) __builtin_trap();
  }
  if (!marker)
    for (auto& e : expect)
      if (got[e.first] != e.second) __builtin_trap();
  return 0;
}
