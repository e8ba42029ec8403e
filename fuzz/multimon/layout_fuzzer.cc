// The layout decoder on arbitrary bytes, alone and as the channel endpoint
// fed a sequence of messages: nothing escapes the loop, reading always ends,
// and every layout handed to a listener keeps the layout bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/common/fuzz_streams.h"
#include "multimon/protocol/encode/layout.h"
#include "multimon/protocol/encode/multimonitor.h"

namespace {

using multimon::MonitorList;
namespace mp = multimon::protocol;

struct Checker : multimon::IMultiMonitor::INotify {
  void OnMonitors(const MonitorList& list) override {
    if (list.GetCount() > multimon::MAX_MONITOR_COUNT || !multimon::CheckLayout(list).empty()) __builtin_trap();
    list.GetRange();
  }
};

void DecodeAlone(const uint8_t* data, size_t size, bool additions) {
  MonitorList list;
  uint32_t detail = 0;
  if (mp::DecodeLayout(data, size, additions, list, detail) != mp::DecodeResult::OK) return;
  if (list.GetCount() > multimon::MAX_MONITOR_COUNT) __builtin_trap();
  for (const multimon::Monitor& m : list) {
    if (m.name.size() > mp::MAX_NAME_LENGTH) __builtin_trap();
    if (!additions && m.scale != 100) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeAlone(data, size, true);
  DecodeAlone(data, size, false);

  // As messages: each a u16 little-endian length and its bytes.
  fuzzing::InLoop([&] {
    fuzzing::ChunkInput in;
    in.messages = true;
    fuzzing::Sink out;
    stream::WaitableIOStream s(in, out);
    mp::encode::MultiMonitor decoder(s, size > 0 && (data[0] & 1) ? 0xFFFFFFFF : 0);
    Checker checker;
    decoder.AttachNotify(checker);
    for (size_t at = 1; at + 2 <= size;) {
      size_t n = size_t(data[at]) | size_t(data[at + 1]) << 8;
      at += 2;
      if (n > size - at) n = size - at;
      if (n > 0) in.Push(std::string(reinterpret_cast<const char*>(data + at), n));
      at += n;
    }
    in.End();
    decoder.EnableEvents();
    for (int pass = 0; decoder.EventsEnabled(); ++pass) {
      if (pass > 100000) __builtin_trap();  // reading never ends
      fuzzing::Passes(1);
    }
    if (!in.Drained()) __builtin_trap();
  });
  return 0;
}
