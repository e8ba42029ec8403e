// What the USB/IP side drives a redirected device through. Each request goes
// to the remote device as one message and hands back an operation that
// completes when the device answers (or is abandoned when the device goes
// away first); the caller owns the operation and usually gives it to an
// async completion. Results are the protocol's own response values, their
// data owned, so they outlive the bytes they were read from.
#pragma once

#include <cstdint>
#include <memory>

#include "async/op.h"
#include "device/bus.h"
#include "device/device.h"
#include "framework/buffer/buffer.h"
#include "usb/protocol/messages.h"
#include "usb/protocol/transfer.h"
#include "usb/protocol/urb.h"

namespace usb {

// The largest transfer one request may carry or ask for. A peer's message may
// be a little larger (its result fields), never more than the engine's cap.
constexpr uint64_t MAX_TRANSFER_LENGTH = uint64_t(16) << 20;

typedef protocol::TransferResponse TransferResponse;
typedef protocol::IOControlResponse IoControlResponse;
typedef protocol::QueryDeviceTextResponse QueryDeviceTextResponse;

class TransferRequestOp : public async::EventOp<TransferResponse> {
 public:
  // TransferRequest::IN or OUT, and the bytes asked for (IN) or sent (OUT).
  uint8_t GetDirection() const { return m_direction; }
  uint32_t GetLength() const { return m_length; }

 protected:
  TransferRequestOp(uint8_t direction, uint32_t length) : m_direction(direction), m_length(length) {}

 private:
  uint8_t m_direction;
  uint32_t m_length;
};

class IoControlOp : public async::EventOp<IoControlResponse> {};
class QueryDeviceTextOp : public async::EventOp<QueryDeviceTextResponse> {};

class IInterface {
 public:
  virtual ~IInterface() = default;
  virtual std::unique_ptr<IoControlOp> IoControl(uint32_t code, const buffer::Buffer& input, uint32_t outputBufferSize,
                                                 uint32_t requestId) = 0;
  virtual std::unique_ptr<QueryDeviceTextOp> QueryDeviceText(uint32_t textType, uint32_t localeId) = 0;
  // Direction 1 (TransferRequest::IN) asks for buffer.Size() bytes and never
  // reads the buffer's memory, so a view without data will do; any other
  // direction sends the buffer's bytes, copied before this returns.
  virtual std::unique_ptr<TransferRequestOp> TransferRequest(const Urb& urb, uint8_t direction,
                                                             const buffer::Buffer& buffer) = 0;
  virtual void RetractDevice(uint32_t reason) = 0;
  virtual void DestroyOp(async::IOp* op) = 0;
  // Asks the remote device to cancel the URB with that request id; nothing
  // answers it, and the transfer's operation is left to its own response.
  virtual void CancelRequest(uint32_t requestId) = 0;
};

// A redirected USB device: its descriptor and the engine that reaches it,
// which the device does not own.
class Device : public device::Device<device::USBDescriptor> {
 public:
  Device(const device::USBDescriptor& descriptor, IInterface& engine)
      : device::Device<device::USBDescriptor>(descriptor), m_pEngine(&engine) {}
  IInterface& GetInterface() const { return *m_pEngine; }

 private:
  IInterface* m_pEngine;
};

// The USB-redirection endpoint as the program sees it: a device bus.
class IUSB {
 public:
  virtual ~IUSB() = default;
  virtual device::IBus& AsBus() = 0;
};

}  // namespace usb
