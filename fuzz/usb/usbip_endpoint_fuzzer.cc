// The USB/IP endpoint fed arbitrary kernel bytes in arbitrary reads, over a
// device that answers some transfers (any status, up to twice the data asked
// for) and leaves the rest pending, with an output that takes a few bytes at
// a time. Nothing may escape the loop; what it writes must be whole replies
// the kernel can read, each to a submit the kernel made (checked by a model
// of the kernel's framing written here), never with more data than asked or
// more descriptors than sent; the end of the stream must end the endpoint,
// and nothing may stay registered once it has gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/dispatch/registration.h"
#include "fuzz/common/fuzz_streams.h"
#include "fuzz/usb/duepasses.h"
#include "usb/interface/interface.h"
#include "usb/usbip/server/interface.h"

namespace {

uint32_t Be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

struct Device;

// An operation leaves the device's list when the endpoint deletes it.
class Op : public usb::TransferRequestOp {
 public:
  Op(Device& device, uint8_t direction, uint32_t length) : TransferRequestOp(direction, length), m_device(device) {}
  ~Op() override;

 private:
  Device& m_device;
};

// Answers each request by the next plan byte: 0-3 leave it pending, others
// complete it with a status and a length chosen from the byte.
struct Device : usb::IInterface {
  std::string plan;
  size_t next = 0;
  std::vector<std::pair<Op*, uint8_t>> pending;

  std::unique_ptr<usb::TransferRequestOp> TransferRequest(const usb::Urb& urb, uint8_t direction,
                                                          const buffer::Buffer& b) override {
    if (b.Size() > usb::MAX_TRANSFER_LENGTH) abort();
    if (urb.Function() != usb::Urb::CONTROL_TRANSFER && urb.Function() != usb::Urb::BULK_OR_INTERRUPT_TRANSFER) abort();
    auto op = std::make_unique<Op>(*this, direction, uint32_t(b.Size()));
    op->Start();
    const uint8_t p = plan.empty() ? 0 : uint8_t(plan[next++ % plan.size()]);
    if (p >= 4) pending.push_back({op.get(), p});
    return op;
  }
  void Answer() {
    std::vector<std::pair<Op*, uint8_t>> now;
    now.swap(pending);
    for (auto& [op, p] : now) {
      usb::TransferResponse r;
      r.direction = op->GetDirection();
      static const uint32_t statuses[] = {0, 0xC0000004, 0xC0000012, 0x40000000};
      r.result.status = statuses[p & 3];
      r.hResult = (p & 0x40) ? 0x80004005 : 0;
      if (r.IsIn() && r.hResult == 0) {
        const size_t n = size_t(op->GetLength()) * ((p >> 2) & 3) / 2 + (p >> 7);
        std::string data(n, char(p));
        r.outputBufferSize = uint32_t(n);
        r.output = usb::Payload::Copy(data.data(), n);
      }
      op->Complete(std::move(r));
    }
  }
  void Forget(async::IOp* op) {
    for (size_t i = 0; i < pending.size(); ++i)
      if (pending[i].first == op) pending.erase(pending.begin() + long(i));
  }
  std::unique_ptr<usb::IoControlOp> IoControl(uint32_t, const buffer::Buffer&, uint32_t, uint32_t) override { abort(); }
  std::unique_ptr<usb::QueryDeviceTextOp> QueryDeviceText(uint32_t, uint32_t) override { abort(); }
  void RetractDevice(uint32_t) override {}
  void DestroyOp(async::IOp*) override {}
  void CancelRequest(uint32_t) override {}
};

Op::~Op() { m_device.Forget(this); }

// The kernel's side: the submits it made, by seqnum, from its own bytes.
struct Submitted {
  bool in;
  int32_t length;
  int32_t packets;
};
std::map<uint32_t, Submitted> KernelSubmits(const std::string& bytes) {
  std::map<uint32_t, Submitted> out;
  size_t at = 0;
  while (bytes.size() - at >= 48) {
    const uint32_t command = Be32(bytes, at), seqnum = Be32(bytes, at + 4), direction = Be32(bytes, at + 12);
    if (command < 1 || command > 4) break;
    size_t size = 48;
    if (command == 1) {
      const int32_t length = int32_t(Be32(bytes, at + 24)), packets = int32_t(Be32(bytes, at + 32));
      if (length < 0 || length > (16 << 20) || direction > 1 || packets > 1024) break;
      size += (direction == 0 ? size_t(length) : 0) + (packets > 0 ? size_t(packets) * 16 : 0);
      if (bytes.size() - at < size) break;
      out[seqnum] = Submitted{direction == 1, length, packets};
    }
    at += size;
  }
  return out;
}

void CheckReplies(std::string bytes, const std::map<uint32_t, Submitted>& submits) {
  while (!bytes.empty()) {
    if (bytes.size() < 48) abort();
    const uint32_t command = Be32(bytes, 0), seqnum = Be32(bytes, 4);
    size_t size = 48;
    if (command == 3) {
      auto it = submits.find(seqnum);
      if (it == submits.end()) abort();
      const int32_t actual = int32_t(Be32(bytes, 24)), packets = int32_t(Be32(bytes, 32));
      if (actual < 0 || actual > it->second.length) abort();
      if (packets > 0 && packets > it->second.packets) abort();
      size += (it->second.in ? size_t(actual) : 0) + (it->second.packets > 0 && packets > 0 ? size_t(packets) * 16 : 0);
    } else if (command != 4) {
      abort();
    }
    if (bytes.size() < size) abort();
    bytes.erase(0, size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint8_t flags = data[0];
  const std::string sizes(reinterpret_cast<const char*>(data + 1), 4);
  const std::string plan(reinterpret_cast<const char*>(data + 5), 4);
  const std::string kernel(reinterpret_cast<const char*>(data + 9), size - 9);

  fuzzing::InLoop([&] {
    kit::ScriptInput in;
    kit::ScriptOutput out;
    out.ready.Set();
    if (flags & 1) out.accept = 1 + (flags >> 4);
    stream::WaitableIOStream stream(in, out);
    Device device;
    device.plan = plan;
    {
      usb::usbip::server::Interface endpoint(device, stream);
      for (const std::string& chunk : fuzzing::Chunks(kernel, sizes)) {
        in.Push(chunk);
        fuzzing::DuePasses(2);
        device.Answer();
        fuzzing::DuePasses(2);
      }
      in.End();
      for (int i = 0; i < 16 && !endpoint.IsEnded(); ++i) fuzzing::DuePasses(1);
      // The end of the stream, or a broken command before it, ends it.
      if (!endpoint.IsEnded() && endpoint.IsReading()) abort();
      device.pending.clear();
    }
    fuzzing::DuePasses(2);
    if (dispatch::DispatcherBase::Get()->GetRegistrationCount() != 0) abort();
    CheckReplies(out.taken, KernelSubmits(kernel));
  });
  return 0;
}
