/*
 * Serves the kernel's USB/IP commands from a redirected device. A submit becomes a control or a
 * bulk/interrupt URB, Request files it in m_pending and starts it, and TransferRequestCompletion
 * takes it out again and sends the reply. An unlink takes the same entry out first, so a transfer
 * is answered by its completion or by the unlink, not both. The length of m_pending also throttles
 * the reader, which pauses at MAX_PENDING and resumes when an entry leaves. Any failure of the
 * stream or of the replies ends in End, which signals the owner once.
 */
#include "usb/usbip/server/interface.h"

#include <algorithm>
#include <utility>

#include "framework/encoding/inline.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "usb/protocol/exception.h"

namespace usb::usbip::server {

using logging::ProcessLogFile;
using protocol::Header;
using protocol::Submit;

namespace {

const char* const SUBMIT_CMD = "usb.usbip.server.Interface.SubmitCmd";
const char* const SETUP_REQUEST = "usb.usbip.server.Interface.ProcessSetupRequest";
const char* const EP_COMMAND = "usb.usbip.server.Interface.ProcessEPCommand";
const char* const COMPLETION = "usb.usbip.server.Interface.TransferRequestCompletion";
const char* const SEND_USBIP = "usb.usbip.server.Interface.SendUSBIP";
const char* const UNLINK_CMD = "usb.usbip.server.Interface.UnlinkCommand";
const char* const ENDED = "usb.usbip.server.Interface";

// The USBD statuses the kernel hears as a stalled endpoint.
constexpr uint32_t STALL_STATUSES[] = {0xC0000001, 0xC0000004, 0xC0000005, 0xC0000008,
                                       0xC0000009, 0xC000000F, 0xC0010000};
// The top bit marks failure in both the USBD status and the HRESULT.
constexpr uint32_t FAILED_BIT = 0x80000000;

// Every submit the reader takes must fit one transfer request, or the
// kernel would hear ENOMEM for a length it was allowed to send.
static_assert(protocol::MAX_TRANSFER_BUFFER_LENGTH <= usb::MAX_TRANSFER_LENGTH,
              "the USB/IP cap passes the redirection's");

struct Setup {
  uint8_t requestType, request;
  uint16_t value, index, length;
};

// The setup bytes are little-endian as on the USB bus, unlike the rest of the command. 80 06 00 01
// 00 00 12 00 reads as requestType 0x80, request 6, value 0x0100, index 0, length 18.
Setup SetupOf(const Submit& s) {
  const uint8_t* p = s.setup.data();
  return {p[0], p[1], encoding::LoadLE16(p + 2), encoding::LoadLE16(p + 4), encoding::LoadLE16(p + 6)};
}

void LogSubmit(const char* category, const Submit& s) {
  ProcessLogFile::Debug(category,
                        "Submit transferFlags:%u transferBufferLength:%d startFrame:%d numberOfPackets:%d interval:%d",
                        s.transferFlags, s.transferBufferLength, s.startFrame, s.numberOfPackets, s.interval);
}

}  // namespace

Interface::Interface(usb::IInterface& device, stream::WaitableIOStream& stream)
    : m_device(device), m_output(stream.WaitableOutput(), MAX_QUEUED_REPLIES), m_reader(stream, *this) {
  m_output.SetOnFailed([this] { End("a reply could not be written"); });
}

Interface::~Interface() {
  // Stopped first, so no new submit arrives while the pending ones are dropped.
  m_reader.Stop();
  // Deleting an operation takes it off the engine, so a late answer to it is
  // dropped there.
  m_pending.clear();
}

// The results are USB's transfer type codes: 0 control, 1 isochronous, 2 bulk, 3 interrupt. The
// packet count is tested before the interval, as an isochronous submit can have both. Since
// SubmitCmd refuses those, ProcessEPCommand gets 2 or 3 for a non-zero endpoint.
uint32_t Interface::EndpointType(const Header& header, const Submit& submit) {
  if (header.ep == 0) return 0;
  if (submit.numberOfPackets > 0) return 1;
  if (submit.interval != 0) return 3;
  return 2;
}

uint32_t Interface::ConvertTransferFlags(uint32_t transferFlags) {
  uint32_t flags = 0;
  if (transferFlags & protocol::URB_DIR_IN) flags |= USBD_TRANSFER_DIRECTION_IN;
  // The meaning is inverted: Linux flags the transfers where a short read is an error, USBD those
  // where it is fine. 0x0200 thus gives direction IN plus short transfer OK, and 0x0201 direction
  // IN alone.
  if (!(transferFlags & protocol::URB_SHORT_NOT_OK)) flags |= USBD_SHORT_TRANSFER_OK;
  if (transferFlags & protocol::URB_ISO_ASAP) flags |= USBD_START_ISO_TRANSFER_ASAP;
  return flags;
}

// The stall list is searched first, because its values have the failure bit too and would
// otherwise all become EPROTO. 0xC0000004 gives EPIPE, 0xC0000002 gives EPROTO, and a zero USBD
// status with a failed hResult also gives EPROTO.
int32_t Interface::ReplyStatus(uint32_t usbdStatus, uint32_t hResult) {
  if (std::find(std::begin(STALL_STATUSES), std::end(STALL_STATUSES), usbdStatus) != std::end(STALL_STATUSES))
    return STATUS_EPIPE;
  if ((usbdStatus & FAILED_BIT) || (hResult & FAILED_BIT)) return STATUS_EPROTO;
  return STATUS_OK;
}

void Interface::SubmitCmd(const Header& header, const Submit& submit) {
  ProcessLogFile::Debug(SUBMIT_CMD, "Header SeqNum:%u DevID:%u Dir:%u EP:%u", header.seqnum, header.devid,
                        header.direction, header.ep);
  LogSubmit(SUBMIT_CMD, submit);
  // Tested before the endpoint number, so neither path below sees a submit with packet
  // descriptors.
  if (submit.IsIsochronous()) {
    RejectIsochronous(header, submit);
    return;
  }
  if (header.ep == 0)
    ProcessSetupRequest(header, submit);
  else
    ProcessEPCommand(header, submit);
}

void Interface::ProcessSetupRequest(const Header& header, const Submit& submit) {
  const Setup setup = SetupOf(submit);
  ProcessLogFile::Debug(SETUP_REQUEST, "direction: %u requestType: %u request: %u value: %u index: %u length: %u",
                        header.direction, setup.requestType, setup.request, setup.value, setup.index, setup.length);
  // The type bits are printed in place, not shifted down: 0xA1 shows Type 32 and Recipient 1.
  ProcessLogFile::Debug(SETUP_REQUEST, "Type: %u Recipient: %u", setup.requestType & 0x60u, setup.requestType & 0x1Fu);
  usb::Urb urb(usb::Urb::CONTROL_TRANSFER);
  urb.size = 24;
  // The kernel's sequence number doubles as the request id, which is what lets UnlinkCmd cancel by
  // it.
  urb.requestId = header.seqnum;
  auto* body = urb.GetBody<usb::UrbControlTransfer>();
  body->pipeHandle = 0;
  body->transferFlags = USBD_DEFAULT_PIPE_TRANSFER;
  body->setupPacket = submit.setup;
  // A control transfer without data travels as IN of the setup's length.
  if (header.direction == protocol::DIR_OUT && submit.transferBufferLength > 0)
    Request(header, submit, urb, usb::protocol::TransferRequest::OUT, buffer::Buffer(submit.data, submit.dataLength));
  else
    Request(header, submit, urb, usb::protocol::TransferRequest::IN, buffer::Buffer(nullptr, setup.length));
}

void Interface::ProcessEPCommand(const Header& header, const Submit& submit) {
  const Setup setup = SetupOf(submit);
  ProcessLogFile::Debug(EP_COMMAND, "direction:%u requestType:%u request:%u value:%u index:%u length:%u",
                        header.direction, setup.requestType, setup.request, setup.value, setup.index, setup.length);
  LogSubmit(EP_COMMAND, submit);
  usb::Urb urb(usb::Urb::BULK_OR_INTERRUPT_TRANSFER);
  urb.size = 16;
  urb.requestId = header.seqnum;
  auto* body = urb.GetBody<usb::UrbBulkOrInterruptTransfer>();
  // Endpoint 1 IN becomes address 0x81; with an interval set, the type 3 goes above it and the
  // handle is 0x381.
  const uint32_t address = (header.ep & 0x7F) | (header.direction == protocol::DIR_IN ? 0x80u : 0u);
  body->pipeHandle = address | (EndpointType(header, submit) << 8);
  body->transferFlags = ConvertTransferFlags(submit.transferFlags);
  // A zero-length OUT stays an OUT: the device may need the empty packet.
  if (header.direction == protocol::DIR_IN)
    Request(header, submit, urb, usb::protocol::TransferRequest::IN,
            buffer::Buffer(nullptr, uint64_t(submit.transferBufferLength)));
  else
    Request(header, submit, urb, usb::protocol::TransferRequest::OUT, buffer::Buffer(submit.data, submit.dataLength));
}

// Starts the transfer and keeps what its reply will need. An IN passes a null buffer whose length
// says how much is wanted.
void Interface::Request(const Header& header, const Submit& submit, const usb::Urb& urb, uint8_t direction,
                        const buffer::Buffer& buffer) {
  auto pending = std::make_unique<Pending>();
  pending->header = header;
  pending->submit = submit;
  // The OUT data lies in the reader's queue and is gone once this command has been handled, so the
  // kept copy must not point at it.
  pending->submit.data = nullptr;
  pending->submit.dataLength = 0;
  // The entry's own address stays the same when the list moves its pointers, so the callback can
  // hold it.
  Pending* p = pending.get();
  m_pending.push_back(std::move(pending));
  try {
    p->op = m_device.TransferRequest(urb, direction, buffer);
    p->done.AddOnce(*p->op, [this, p] { TransferRequestCompletion(p); });
  } catch (const exception::Exception&) {
    // No descriptor left for the operation's event: the kernel hears of it
    // now, and the device goes on.
    ProcessLogFile::Error(ENDED, "No room for the transfer of seqnum %u", header.seqnum);
    // Taken out before replying, so an unlink that follows finds nothing to answer for. The reply
    // uses the caller's header and submit, as the entry is destroyed here.
    Take(p);
    SendUSBIP(header, submit, STATUS_ENOMEM, 0, nullptr, 0);
    return;
  }
  // The current submit is already in the list; the pause holds back the commands behind it until
  // ResumeIfRoom finds space.
  if (m_pending.size() >= MAX_PENDING) m_reader.Pause();
}

void Interface::TransferRequestCompletion(Pending* p) {
  std::unique_ptr<Pending> pending = Take(p);
  // Null means an unlink took the entry and has answered for it.
  if (!pending) return;
  usb::TransferRequestOp& op = *pending->op;
  // An abandoned operation belongs to a device that is going away; its
  // detach follows.
  if (op.GetStatus() == async::IOp::COMPLETE) {
    const usb::TransferResponse& r = op.GetResult();
    const Header& h = pending->header;
    const int32_t status = ReplyStatus(r.result.status, r.hResult);
    ProcessLogFile::Debug(COMPLETION, "Result:%d SeqNum:%u", int32_t(r.hResult), h.seqnum);
    ProcessLogFile::Debug(COMPLETION, "Found request send to usbip. Result:%d SeqNum:%u Status:%d", int32_t(r.hResult),
                          h.seqnum, status);
    // Data goes back for IN only, and never more than the kernel's buffer.
    const bool in = h.direction == protocol::DIR_IN && r.output.IsPresent();
    // A device answering 64 bytes to an 18-byte buffer has 18 passed on. ParseCommand has refused
    // negative lengths, so the cast cannot yield a huge limit.
    const uint64_t length =
        in ? std::min<uint64_t>(r.output.Size(), uint64_t(pending->submit.transferBufferLength)) : 0;
    SendUSBIP(h, pending->submit, status, r.hResult, in ? r.output.Data() : nullptr, length);
  }
  // Released before resuming, because Resume may hand on buffered submits at once and these start
  // operations of their own.
  pending.reset();
  ResumeIfRoom();
}

void Interface::RejectIsochronous(const Header& header, const Submit& submit) {
  // The redirection takes bulk and interrupt transfers only. Each descriptor
  // comes back unfilled, and the status tells the driver to stop streaming
  // instead of resubmitting at once.
  ProcessLogFile::Warning(SUBMIT_CMD, "Isochronous transfer refused, seqnum %u", header.seqnum);
  // Between 1 and MAX_ISO_PACKETS, by IsIsochronous and the parser's limit.
  const uint64_t count = uint64_t(submit.numberOfPackets);
  std::vector<protocol::IsoPacket> packets(count);
  for (uint64_t i = 0; i < count; ++i) {
    protocol::IsoPacket d = submit.IsoPacketAt(uint32_t(i));
    packets[i] = {d.offset, d.length, 0, STATUS_ESHUTDOWN};
  }
  protocol::Header h;
  // The kernel matches a reply to its submit by the sequence number; the other header fields stay
  // zero.
  h.seqnum = header.seqnum;
  protocol::SubmitReturn reply;
  reply.status = STATUS_ESHUTDOWN;
  reply.startFrame = submit.startFrame;
  // Must equal the number of descriptors written, since it tells the kernel how many to read
  // behind the body.
  reply.numberOfPackets = submit.numberOfPackets;
  reply.errorCount = submit.numberOfPackets;
  const uint64_t size = protocol::SubmitReturnSize(0, count);
  Send(size, [&](uint8_t* p) {
    encoding::Writer w(p, size);
    protocol::WriteSubmitReturn(w, h, reply, nullptr, 0, packets.data(), count);
  });
}

void Interface::SendUSBIP(const Header& header, const Submit& submit, int32_t status, uint32_t hResult,
                          const uint8_t* data, uint64_t dataLength) {
  protocol::SubmitReturn reply;
  reply.status = status;
  // For an IN this is also the number of data bytes behind the body, so the two must agree or the
  // kernel loses step. For an OUT it is only a count: 512 bytes delivered reports 512 in a reply
  // of 48 bytes.
  reply.actualLength = int32_t(dataLength);
  // What an OUT transfer delivered: all of it when it succeeded, none when
  // it failed.
  if (header.direction == protocol::DIR_OUT) {
    reply.actualLength = status == STATUS_OK ? submit.transferBufferLength : 0;
    if (header.ep != 0 && status == STATUS_OK)
      ProcessLogFile::Debug(SEND_USBIP, "Set response length to data written:%d", reply.actualLength);
  }
  reply.startFrame = submit.startFrame;
  reply.numberOfPackets = submit.numberOfPackets;
  reply.errorCount = int32_t(hResult);
  protocol::Header h;
  h.seqnum = header.seqnum;
  const uint64_t size = protocol::SubmitReturnSize(dataLength, 0);
  Send(size, [&](uint8_t* p) {
    encoding::Writer w(p, size);
    protocol::WriteSubmitReturn(w, h, reply, data, dataLength);
  });
}

// A transfer still pending is dropped and reported as ECONNRESET, and gets no submit reply. One
// not found leaves the status at 0, which tells the kernel there was nothing left to unlink.
void Interface::UnlinkCmd(const Header& header, const protocol::Unlink& unlink) {
  ProcessLogFile::Debug(UNLINK_CMD, "Header SeqNum:%u DevID:%u Dir:%u EP:%u Unlink SeqNum:%u", header.seqnum,
                        header.devid, header.direction, header.ep, unlink.seqnum);
  protocol::UnlinkReturn reply;
  if (std::unique_ptr<Pending> pending = Take(unlink.seqnum)) {
    ProcessLogFile::Debug(UNLINK_CMD, "Found:%u Remove from list.", unlink.seqnum);
    reply.status = STATUS_ECONNRESET;
  }
  m_device.CancelRequest(unlink.seqnum);
  protocol::Header h;
  // The reply carries the unlink command's own number, not that of the transfer: command 12
  // unlinking 9 is answered as 12.
  h.seqnum = header.seqnum;
  h.devid = header.devid;
  h.direction = header.direction;
  Send(protocol::COMMAND_SIZE, [&](uint8_t* p) {
    encoding::Writer w(p, protocol::COMMAND_SIZE);
    protocol::WriteUnlinkReturn(w, h, reply);
  });
  // The entry just removed may have been the one that kept the reader paused.
  ResumeIfRoom();
}

void Interface::SubmitReturnCmd(const Header& header, const protocol::SubmitReturn&) {
  ProcessLogFile::Debug("usb.usbip.server.Interface.SubmitreturnCmd", "Header SeqNum:%u DevID:%u Dir:%u EP:%u",
                        header.seqnum, header.devid, header.direction, header.ep);
}

void Interface::UnlinkReturnCmd(const Header& header, const protocol::UnlinkReturn&) {
  ProcessLogFile::Debug("usb.usbip.server.Interface.UnlinkReturnCmd", "Header SeqNum:%u DevID:%u Dir:%u EP:%u",
                        header.seqnum, header.devid, header.direction, header.ep);
}

void Interface::StreamEnded(const char* why) { End(why); }

template <class F>
void Interface::Send(uint64_t size, F&& write) {
  // Completions can still arrive between the end and the destruction; their replies are dropped
  // here.
  if (m_isEnded) return;
  // The output's failure callback may have ended the endpoint during the call, with its own
  // reason, hence the second look at m_isEnded.
  if (!m_output.Send(size, std::forward<F>(write)) && !m_isEnded) End("the kernel does not read its replies");
}

template <class P>
std::unique_ptr<Interface::Pending> Interface::TakeIf(P&& matches) {
  auto it = std::find_if(m_pending.begin(), m_pending.end(), std::forward<P>(matches));
  if (it == m_pending.end()) return nullptr;
  // Ownership moves out before the erase, so the entry outlives its place in the list and the
  // caller decides when it dies.
  std::unique_ptr<Pending> p = std::move(*it);
  m_pending.erase(it);
  return p;
}

std::unique_ptr<Interface::Pending> Interface::Take(uint32_t seqnum) {
  return TakeIf([seqnum](const std::unique_ptr<Pending>& p) { return p->header.seqnum == seqnum; });
}

std::unique_ptr<Interface::Pending> Interface::Take(const Pending* pending) {
  // Compares addresses without following the argument, so a pointer to an entry already gone
  // simply matches nothing.
  return TakeIf([pending](const std::unique_ptr<Pending>& p) { return p.get() == pending; });
}

void Interface::ResumeIfRoom() {
  // An ended endpoint keeps its reader paused for good. Called from within a command, Resume only
  // lifts the pause and the reader's loop goes on.
  if (!m_isEnded && m_reader.IsPaused() && m_pending.size() < MAX_PENDING) m_reader.Resume();
}

void Interface::End(const char* why) {
  if (m_isEnded) return;
  // Set first, so that a failure reported while closing returns at once and the first reason is
  // the one logged.
  m_isEnded = true;
  // Pausing, unlike Stop, also halts a command loop in progress, so commands already buffered are
  // not handed on.
  m_reader.Pause();
  m_output.Close();
  if (why)
    ProcessLogFile::Error(ENDED, "USB/IP stream ended: %s", why);
  else
    ProcessLogFile::Debug(ENDED, "USB/IP stream closed by the kernel");
  // Comes last, when the endpoint is fully shut, as its owner reacts by destroying it.
  m_ended.Set();
}

}  // namespace usb::usbip::server
