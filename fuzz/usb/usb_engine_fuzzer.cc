// The USB-redirection bus and a device's request engine fed arbitrary peer
// bytes in arbitrary reads, with requests outstanding and an output that
// takes a few bytes at a time: nothing may escape the loop, the bus must stop
// at the end of the stream, nothing may stay registered once it has gone,
// and everything written must be whole messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "async/completion.h"
#include "framework/dispatch/registration.h"
#include "fuzz/common/fuzz_streams.h"
#include "fuzz/usb/duepasses.h"
#include "usb/protocol/encode/usb.h"

namespace {

using kit::Le32;

std::string InitResponse() { return Le32(0x1E000) + Le32(1) + Le32(0) + Le32(0); }
std::string AddDevice() {
  return Le32(0) + Le32(0x20002) + Le32(11) + std::string("\x03\x01\x02\x6d\x04\x52\x0c\x10\x01\x00\x00", 11);
}

// Sends one request of each kind when a device comes, and reads every result.
struct Driver : device::IBus::INotify {
  void OnDeviceAttached(device::IBus::AttachID, device::IDevice& d) override {
    usb::IInterface& engine = static_cast<usb::Device&>(d).GetInterface();
    usb::Urb control(usb::Urb::CONTROL_TRANSFER);
    control.requestId = 1;
    Watch(engine.TransferRequest(control, 1, buffer::Buffer(nullptr, 18)));
    usb::Urb bulk(usb::Urb::BULK_OR_INTERRUPT_TRANSFER);
    bulk.requestId = 2;
    Watch(engine.TransferRequest(bulk, 1, buffer::Buffer(nullptr, 16384)));
    Watch(engine.TransferRequest(bulk, 0, buffer::Buffer("hello", 5)));
    engine.CancelRequest(2);
    WatchAny(engine.IoControl(0x00220013, buffer::Buffer(), 4, 3));
    WatchAny(engine.QueryDeviceText(0, 0x409));
  }
  void OnDeviceDetached(device::IBus::AttachID, device::IDevice&) override {}

  static void Watch(std::unique_ptr<usb::TransferRequestOp> op) {
    async::OnCompletion<usb::TransferRequestOp>(std::move(op), [](usb::TransferRequestOp& done) {
      if (done.GetStatus() != async::IOp::COMPLETE) abort();
      const usb::TransferResponse& r = done.GetResult();
      // Data comes only with success on IN, exactly as long as it says.
      if (r.output.IsPresent() && (r.hResult != 0 || !r.IsIn() || r.output.Size() != r.outputBufferSize)) abort();
    });
  }
  template <class O>
  static void WatchAny(std::unique_ptr<O> op) {
    async::OnCompletion<O>(std::move(op), [](O& done) {
      if (done.GetStatus() != async::IOp::COMPLETE) abort();
      done.GetResult();
    });
  }
};

// What the program wrote: an init request, then whole messages.
void CheckWritten(std::string bytes) {
  if (bytes.size() < 20) abort();
  const uint32_t texts = uint32_t(uint8_t(bytes[16]));
  if (texts != 0) abort();
  bytes.erase(0, 20);
  while (!bytes.empty()) {
    if (bytes.size() < 12) abort();
    const uint32_t length = kit::Le32(bytes, 8);
    if (bytes.size() - 12 < length) abort();
    bytes.erase(0, 12 + size_t(length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  const std::string sizes(reinterpret_cast<const char*>(data + 1), 4);
  std::string peer(reinterpret_cast<const char*>(data + 5), size - 5);
  if (flags & 1) peer = InitResponse() + AddDevice() + peer;

  fuzzing::InLoop([&] {
    kit::ScriptInput in;
    kit::ScriptOutput out;
    out.ready.Set();
    if (flags & 2) out.accept = 1 + (flags >> 4);
    stream::WaitableIOStream stream(in, out);
    Driver driver;
    {
      usb::protocol::encode::USB usb(stream);
      usb.Subscribe(driver, {device::IBus::Interest{device::USBDescriptor::TYPE, ""}});
      for (const std::string& chunk : fuzzing::Chunks(peer, sizes)) {
        in.Push(chunk);
        fuzzing::DuePasses(3);
      }
      in.End();
      for (int i = 0; i < 64 && !usb.IsStopped(); ++i) fuzzing::DuePasses(1);
      if (!usb.IsStopped()) abort();  // the end of the stream must stop the bus
      fuzzing::DuePasses(4);
      usb.Unsubscribe(static_cast<const device::IBus::INotify&>(driver));
    }
    fuzzing::DuePasses(4);
    if (dispatch::DispatcherBase::Get()->GetRegistrationCount() != 0) abort();
    CheckWritten(out.taken);
  });
  return 0;
}
