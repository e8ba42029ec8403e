// The program's end of one virtual device's USB/IP socket. Every submit from
// the kernel becomes one transfer request to the redirected device, and its
// completion one RET_SUBMIT; an unlink cancels the request at the device and
// is answered at once. The kernel is never told more than it asked for (IN
// data is cut to its buffer, a reply carries no more isochronous descriptors
// than the submit had) and never told that a failed transfer succeeded. At
// most MAX_PENDING submits wait for the device; past that the reader pauses
// and the kernel's next commands wait in the socket. The endpoint ends for
// good when the kernel closes its end, a reply cannot be written, or a
// command breaks the stream; its owner then detaches the device.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "framework/dispatch/registration.h"
#include "framework/io/outputqueue.h"
#include "framework/waitable/waitable.h"
#include "usb/interface/interface.h"
#include "usb/usbip/protocol/decode.h"
#include "usb/usbip/protocol/protocol.h"

namespace usb::usbip::server {

// Each waiting submit holds an operation with a pipe, and the loop watches
// descriptors below 1024 only: this keeps well clear of that.
constexpr size_t MAX_PENDING = 256;
// Replies the kernel has not read yet, before the endpoint gives up on it.
constexpr uint64_t MAX_QUEUED_REPLIES = uint64_t(64) << 20;

// Reply statuses, as the kernel's errno values.
enum : int32_t {
  STATUS_OK = 0,
  STATUS_EPIPE = -32,
  STATUS_ENOMEM = -12,
  STATUS_ECONNRESET = -104,
  STATUS_ESHUTDOWN = -108,
  STATUS_EPROTO = -71,
};

// Redirection transfer flags.
enum : uint32_t {
  USBD_TRANSFER_DIRECTION_IN = 1,
  USBD_SHORT_TRANSFER_OK = 2,
  USBD_START_ISO_TRANSFER_ASAP = 4,
  USBD_DEFAULT_PIPE_TRANSFER = 8,
};

class Interface : public protocol::IInterface {
 public:
  // The device's engine is not owned; the stream is not owned and must
  // outlive this. Reads at once.
  Interface(usb::IInterface& device, stream::WaitableIOStream& stream);
  ~Interface() override;

  // Set once the endpoint has ended for good.
  waitable::IWaitable& Ended() { return m_ended; }
  bool IsEnded() const { return m_isEnded; }
  size_t CountPending() const { return m_pending.size(); }
  bool IsReading() const { return !m_reader.IsPaused() && !m_reader.IsEnded(); }

  void SubmitCmd(const protocol::Header& header, const protocol::Submit& submit) override;
  void SubmitReturnCmd(const protocol::Header& header, const protocol::SubmitReturn& submitReturn) override;
  void UnlinkCmd(const protocol::Header& header, const protocol::Unlink& unlink) override;
  void UnlinkReturnCmd(const protocol::Header& header, const protocol::UnlinkReturn& unlinkReturn) override;
  void StreamEnded(const char* why) override;

  // 0 control, 1 isochronous, 2 bulk, 3 interrupt.
  static uint32_t EndpointType(const protocol::Header& header, const protocol::Submit& submit);
  static uint32_t ConvertTransferFlags(uint32_t transferFlags);
  // What the kernel is told of a finished transfer: the device's USBD status
  // and the peer's result code.
  static int32_t ReplyStatus(uint32_t usbdStatus, uint32_t hResult);

 private:
  // A submit waiting for its transfer: the command's fields (without the
  // views of the received bytes) and the operation.
  struct Pending {
    protocol::Header header;
    protocol::Submit submit;
    std::unique_ptr<usb::TransferRequestOp> op;
    dispatch::Registration done;
  };

  void ProcessSetupRequest(const protocol::Header& header, const protocol::Submit& submit);
  void ProcessEPCommand(const protocol::Header& header, const protocol::Submit& submit);
  void Request(const protocol::Header& header, const protocol::Submit& submit, const usb::Urb& urb, uint8_t direction,
               const buffer::Buffer& buffer);
  void TransferRequestCompletion(Pending* pending);
  void RejectIsochronous(const protocol::Header& header, const protocol::Submit& submit);
  void SendUSBIP(const protocol::Header& header, const protocol::Submit& submit, int32_t status, uint32_t hResult,
                 const uint8_t* data, uint64_t dataLength);
  template <class F>
  void Send(uint64_t size, F&& write);
  // Takes the pending submit out of the list (null when it is not there).
  std::unique_ptr<Pending> Take(uint32_t seqnum);
  std::unique_ptr<Pending> Take(const Pending* pending);
  template <class P>
  std::unique_ptr<Pending> TakeIf(P&& matches);
  void ResumeIfRoom();
  void End(const char* why);

  usb::IInterface& m_device;
  io::OutputQueue m_output;
  // In arrival order.
  std::vector<std::unique_ptr<Pending>> m_pending;
  waitable::FastEvent m_ended;
  bool m_isEnded = false;
  // Last: it reads at once, and stops first.
  protocol::decode::Interface m_reader;
};

}  // namespace usb::usbip::server
