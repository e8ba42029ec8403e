// The display-protocol encoder's readers (acknowledgements on channel 2, size
// requests on channel 3) against a reference model of the wire-id table: the
// fuzzer renders primitives and sends the viewer's messages in any order and
// shape; each answer must be the one the model expects, every size request
// must arrive as the model reads it, and a malformed message must end the
// connection and nothing else.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/mux/mux.h"
#include "framework/dispatch/registration.h"
#include "framework/waitable/waitable.h"
#include "fuzz/common/fuzz_streams.h"
#include "zel/protocol/encode/display.h"

namespace {

using common::graphics::Extent;

// Loop passes that never wait: nothing here has a descriptor, and a pass
// with nothing ready would wait for good.
void Passes(int n) {
  dispatch::Registration tick;
  for (int i = 0; i < n; ++i) {
    tick.AddOnce(waitable::READY, [] {});
    dispatch::DispatcherBase::Get()->DispatchOnce();
  }
}

struct Info : zel::protocol::encode::IStreamInfo {
  uint64_t Latency() override { return 0; }
};

struct Above : zel::IAction::INotify, zel::ISizeManager::ISizeNotify {
  std::map<uint32_t, uint32_t> answers;
  std::vector<Extent> sizes;
  void OnAction(zel::IAction::Id id, uint32_t value) override {
    if (!answers.emplace(id, value).second) abort();  // answered twice
  }
  void OnResizeEvent(Extent size) override { sizes.push_back(size); }
};

// The table as the protocol describes it: last freed, first reused.
struct Model {
  std::map<uint32_t, uint32_t> upstream;  // wire id in use -> upstream id
  std::vector<uint32_t> freed;
  uint32_t fresh = 0;  // ids from here on were never used
  std::map<uint32_t, uint32_t> answers;
  std::vector<Extent> sizes;
  bool ended = false;
  void Render(uint32_t up) {
    uint32_t w = fresh;
    if (freed.empty()) {
      ++fresh;
    } else {
      w = freed.back();
      freed.pop_back();
    }
    upstream[w] = up;
  }
  void Acks(const std::string& m) {
    for (size_t at = 0; m.size() - at >= 8 && !ended; at += 8) {
      const uint32_t id = kit::Le32(m, at), value = kit::Le32(m, at + 4);
      if (id >= 0x8000) {
        ended = true;
        return;
      }
      auto it = upstream.find(id);
      if (it == upstream.end()) continue;
      // Nothing ever waits in the output here, so the cost is 0.
      answers[it->second] = value;
      upstream.erase(it);
      freed.push_back(id);
    }
  }
  static bool Leb(const std::string& m, size_t& at, uint32_t& v) {
    uint64_t value = 0;
    for (size_t i = 0; i < 5 && at + i < m.size(); ++i) {
      const uint8_t b = uint8_t(m[at + i]);
      value |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        at += i + 1;
        v = uint32_t(value);
        return value <= 0xFFFFFFFFull;
      }
    }
    return false;
  }
  void Size(const std::string& m) {
    size_t at = 1;
    uint32_t w = 0, h = 0;
    if (m.empty() || uint8_t(m[0]) != 0x0B || !Leb(m, at, w) || !Leb(m, at, h)) {
      ended = true;
      return;
    }
    sizes.emplace_back(w, h);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InLoop([&] {
    fuzzing::ChunkInput in;
    fuzzing::Sink out;
    stream::WaitableIOStream s(in, out);
    common::mux::Mux mux(s);
    Info info;
    zel::protocol::encode::Display encoder(mux, info);
    Above above;
    encoder.AsAction().Attach(above);
    encoder.AsDisplaySurface().AsSizeManager().Attach(above);
    Model model;
    const zel::CopyRef copy(common::graphics::Rectangle(0, 0, 1, 1), common::graphics::Point(0, 0));
    uint32_t next = 0;
    bool marker = false;

    for (size_t at = 0; at < size && !model.ended;) {
      const uint8_t op = data[at++];
      if (op < 0x40) {
        // A few primitives.
        for (int i = 0; i <= op % 8; ++i) {
          encoder.Render(next, copy);
          model.Render(next++);
        }
        continue;
      }
      // One message for channel 2 or 3: its length from the op (acks in
      // whole records or with a tail), its bytes from the input; one in 16 is
      // an empty message, the viewer's end marker.
      const uint8_t channel = op & 1 ? 2 : 3;
      size_t n = size_t(op & 0x3E) >> 1;
      if (channel == 2 && (op & 0x80)) n *= 8;
      if (n > size - at) n = size - at;
      const std::string m(reinterpret_cast<const char*>(data + at), n);
      at += n;
      in.Push(kit::Pkt(std::string(1, char(channel)) + m));
      Passes(8);
      if (m.empty()) {
        marker = true;
        break;
      }
      if (channel == 2)
        model.Acks(m);
      else
        model.Size(m);
    }
    Passes(8);
    if (mux.IsEnded() != (model.ended || marker)) abort();
    if (above.answers != model.answers) abort();
    if (above.sizes != model.sizes) abort();
    if (encoder.GetTable().InUse() > next) abort();
    encoder.AsDisplaySurface().AsSizeManager().Detach();
    encoder.AsAction().Detach();
  });
  return 0;
}
