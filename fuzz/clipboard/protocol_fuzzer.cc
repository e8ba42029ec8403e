// The clipboard endpoint reading arbitrary messages: it never fails out of
// the loop and stops for good at the first malformed one; every callback it
// makes, written back through an endpoint and read again, makes the same
// callback (so nothing read is lost or invented).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clipboard/protocol/common/clipboard.h"
#include "fuzz/common/fuzz_streams.h"

namespace {

using clipboard::DataPacket;
using clipboard::Formats;

// Each callback as one line.
struct Recorder : clipboard::IClipboard::INotify {
  // One line per callback in arrival order: the operation's number, then its fields behind bars.
  // Two passes can then be compared as plain vectors.
  std::vector<std::string> calls;
  void OnAcquireOwner() override { calls.push_back("0"); }
  void OnReleaseOwner() override { calls.push_back("1"); }
  void OnChanged() override { calls.push_back("2"); }
  void OnGetFormats() override { calls.push_back("3"); }
  void OnSetFormats(const Formats& f) override {
    std::string s = "4";
    for (const std::string& n : f) {
      if (n.find('\0') != std::string::npos) __builtin_trap();
      // The length in front keeps names that contain a bar or colon distinct. The names "a" and
      // "b" give "4|1:a|1:b", while the single name "a|1:b" gives "4|5:a|1:b".
      s += "|" + std::to_string(n.size()) + ":" + n;
    }
    calls.push_back(s);
  }
  void OnGetData(const clipboard::Format& f) override { calls.push_back("5|" + f); }
  void OnSetData(const DataPacket& p) override {
    // Only a packet flagged FIRST may announce a total, so a later one has to arrive with zero.
    if (!(p.flags & DataPacket::FIRST) && p.total != 0) __builtin_trap();
    // The data goes last and is taken by length, so it may hold bars or NUL bytes without blurring
    // the fields before it.
    calls.push_back("6|" + std::to_string(p.flags) + "|" + std::to_string(p.total) + "|" +
                    std::string(reinterpret_cast<const char*>(p.data), p.length));
  }
  void OnCancelData() override { calls.push_back("7"); }
  void OnGetConfig() override { calls.push_back("8"); }
  void OnSetConfig(const clipboard::Config& c) override { calls.push_back(c.enabled ? "9|1" : "9|0"); }
  void OnAck() override { calls.push_back("10"); }
};

// Keeps every message written.
class Capture : public stream::IWaitableOutputStream {
 public:
  std::vector<std::string> messages;
  // Set once and never unset, so waiting for room to write ends at once.
  Capture() { m_ready.Set(); }
  // Each call becomes one entry, which the replay below hands to Decode as one whole message.
  // Returning the full size tells the caller that nothing is left to send.
  uint64_t Write(const buffer::Buffer& b) override {
    messages.emplace_back(reinterpret_cast<const char*>(b.Data()), size_t(b.Size()));
    return b.Size();
  }
  waitable::WaitObject AsWaitObject() override { return m_ready.AsWaitObject(); }

 private:
  waitable::FastEvent m_ready;
};

// Forwards every callback to the operation of the same slot.
struct Echo : clipboard::IClipboard::INotify {
  // Held by reference: the endpoint has to outlive this object, which is why writer is declared
  // before echo below.
  clipboard::IClipboard& to;
  explicit Echo(clipboard::IClipboard& t) : to(t) {}
  void OnAcquireOwner() override { to.AcquireOwner(); }
  void OnReleaseOwner() override { to.ReleaseOwner(); }
  void OnChanged() override { to.Changed(); }
  void OnGetFormats() override { to.GetFormats(); }
  void OnSetFormats(const Formats& f) override { to.SetFormats(f); }
  void OnGetData(const clipboard::Format& f) override { to.GetData(f); }
  void OnSetData(const DataPacket& p) override { to.SetData(p); }
  void OnCancelData() override { to.CancelData(); }
  void OnGetConfig() override { to.GetConfig(); }
  void OnSetConfig(const clipboard::Config& c) override { to.SetConfig(c); }
  void OnAck() override { to.Ack(); }
};

// Records what one pass of decoding calls and writes it back.
struct Tee : clipboard::IClipboard::INotify {
  Recorder& rec;
  Echo& echo;
  Tee(Recorder& r, Echo& e) : rec(r), echo(e) {}
  // The comma operator fixes the order here and in the methods below: the recorder runs its checks
  // before the value is written back.
  void OnAcquireOwner() override { rec.OnAcquireOwner(), echo.OnAcquireOwner(); }
  void OnReleaseOwner() override { rec.OnReleaseOwner(), echo.OnReleaseOwner(); }
  void OnChanged() override { rec.OnChanged(), echo.OnChanged(); }
  void OnGetFormats() override { rec.OnGetFormats(), echo.OnGetFormats(); }
  void OnSetFormats(const Formats& f) override { rec.OnSetFormats(f), echo.OnSetFormats(f); }
  void OnGetData(const clipboard::Format& f) override { rec.OnGetData(f), echo.OnGetData(f); }
  void OnSetData(const DataPacket& p) override { rec.OnSetData(p), echo.OnSetData(p); }
  void OnCancelData() override { rec.OnCancelData(), echo.OnCancelData(); }
  void OnGetConfig() override { rec.OnGetConfig(), echo.OnGetConfig(); }
  void OnSetConfig(const clipboard::Config& c) override { rec.OnSetConfig(c), echo.OnSetConfig(c); }
  void OnAck() override { rec.OnAck(), echo.OnAck(); }
};

}  // namespace

// Input is one byte whose remainder by 16 gives the control length, then the control bytes, then
// the wire bytes. With a first byte of 18 the control length is 2; control bytes 5 and 9 then cut
// the wire into chunks of 36 and 64 bytes in turn (1 + 7 times the byte).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t controlLen = data[0] % 16;
  // Equality passes: the wire is then empty and the endpoint sees only the end of the input.
  if (size < 1 + controlLen) return 0;
  const std::string control(reinterpret_cast<const char*>(data + 1), controlLen);
  const std::string wire(reinterpret_cast<const char*>(data + 1 + controlLen), size - 1 - controlLen);

  // Both outlive the loop body, because they are compared after InLoop has returned.
  Recorder first, second;
  fuzzing::InLoop([&] {
    fuzzing::ChunkInput in;
    in.messages = true;
    Capture written;
    stream::WaitableIOStream s(in, written);
    clipboard::protocol::common::Clipboard endpoint(s);
    stream::WaitableIOStream back(in, written);
    // A second endpoint that serves only to encode into written. Events are enabled on the first
    // endpoint alone.
    clipboard::protocol::common::Clipboard writer(back);
    Echo echo(writer);
    Tee tee(first, echo);
    endpoint.AttachNotify(tee);
    endpoint.EnableEvents();
    // The whole script, end included, is queued before the first pass below runs.
    for (const std::string& m : fuzzing::Chunks(wire, control)) in.Push(m);
    in.End();
    // The endpoint is expected to switch its own events off at a malformed message or at the end.
    // The limit turns one that never does into a trap on the next line instead of a hang.
    for (int i = 0; i < 10000 && endpoint.EventsEnabled(); ++i) fuzzing::Passes(1);
    if (endpoint.EventsEnabled() || !endpoint.IsEnded()) __builtin_trap();
    // Everything written back reads as the same callbacks.
    for (const std::string& m : written.messages) {
      try {
        // Decodes the saved bytes directly, with no stream or loop between. A message that reads
        // as incomplete here means the writer produced something its own decoder cannot finish.
        clipboard::protocol::common::Decode(reinterpret_cast<const uint8_t*>(m.data()), m.size(), &second);
      } catch (stream::IncompleteReadException&) {
        __builtin_trap();
      }
    }
  });
  // Comparing the full vectors catches a callback that was lost, added, altered or reordered.
  if (first.calls != second.calls) __builtin_trap();
  return 0;
}
