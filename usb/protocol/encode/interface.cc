/*
 * Sends device requests as messages over a link and completes each operation when its response
 * comes back. A request goes out under a fresh message id and is noted in the pending list; input
 * on the link then runs through OnData, ProcessReceived and ProcessOp, which finds the entry and
 * lets the operation parse its own response. The caller owns the operation while the list holds a
 * bare pointer, so the two must be unlinked before either goes. A retract event or the end of the
 * link stops reading and signals that the device is gone.
 */
#include "usb/protocol/encode/interface.h"

#include <algorithm>
#include <string>
#include <utility>

#include "framework/logging/processlogfile.h"
#include "usb/protocol/exception.h"
#include "usb/protocol/messages.h"
#include "usb/protocol/transfer.h"
#include "usb/protocol/usblogging/usblogging.h"

namespace usb::protocol::encode {

namespace {

using logging::ProcessLogFile;

constexpr const char* SEND_REQUEST = "usb.protocol.encode.Interface.SendRequest";
constexpr const char* TRANSFER_REQUEST = "usb.protocol.encode.Interface.TransferRequest";
constexpr const char* IO_CONTROL = "usb.protocol.encode.Interface.IoControl";
constexpr const char* QUERY_DEVICE_TEXT = "usb.protocol.encode.Interface.QueryDeviceText";
constexpr const char* CANCEL_REQUEST = "usb.protocol.encode.Interface.CancelRequest";
constexpr const char* PROCESS_OP = "usb.protocol.encode.Interface.ProcessOp";
constexpr const char* DEVICE_ON_DATA = "usb.protocol.encode.Device.OnData";
// The engine starts with this much room for a read.
constexpr uint64_t READ_ROOM = 2048;

// The operation of one kind of request: leaves the pending list when it ends
// from outside (cancelled, abandoned) or goes.
template <class Base>
class PendingOp : public Base, public Interface::Pending {
 public:
  using Base::Base;
  // Without this the pending list would keep a pointer to a destroyed operation. It does nothing
  // if the entry has already been removed.
  ~PendingOp() override { Forget(); }
  // The request itself is not recalled: a response that still arrives finds no entry and is
  // dropped in ProcessOp.
  void Cancel() override {
    Base::Cancel();
    Forget();
  }
  void Abandon() override {
    Base::Abandon();
    Forget();
  }
  async::IOp& AsOp() override { return *this; }
};

// Keeps the direction and the URB function of the request, because the response cannot be parsed
// without them.
class USBTransferOp final : public PendingOp<TransferRequestOp> {
 public:
  USBTransferOp(uint8_t direction, uint32_t length, uint16_t function)
      : PendingOp<TransferRequestOp>(direction, length), m_function(function) {}

  ParseStatus OnResponse(encoding::Reader& body) override {
    TransferResponse response;
    USB_PARSE_STEP(response.ParseInPlace(body, GetDirection(), m_function));
    // The parsed output may still point into the link's receive buffer, which ProcessReceived
    // consumes after this call, so the response takes its own copy first.
    response.output.Own();
    usblogging::Log(TRANSFER_REQUEST, response);
    // Completing moves the response away, so it has to be logged before this.
    Complete(std::move(response));
    return ParseStatus::Ok();
  }

 private:
  uint16_t m_function;
};

class USBIoControlOp final : public PendingOp<IoControlOp> {
 public:
  ParseStatus OnResponse(encoding::Reader& body) override {
    IoControlResponse response;
    USB_PARSE_STEP(response.ParseInPlace(body));
    response.output.Own();
    usblogging::Log(IO_CONTROL, response);
    Complete(std::move(response));
    return ParseStatus::Ok();
  }
};

class USBQueryDeviceTextOp final : public PendingOp<QueryDeviceTextOp> {
 public:
  ParseStatus OnResponse(encoding::Reader& body) override {
    QueryDeviceTextResponse response;
    USB_PARSE_STEP(response.ParseInPlace(body));
    usblogging::Log(QUERY_DEVICE_TEXT, response);
    Complete(std::move(response));
    return ParseStatus::Ok();
  }
};

}  // namespace

// A null engine pointer means the operation is no longer listed. Interface::Forget, ProcessOp and
// the engine's destructor each clear it, which makes later calls harmless no-ops.
void Interface::Pending::Forget() {
  if (m_pEngine) m_pEngine->Forget(this);
}

Interface::Interface(Link& link) : m_link(link) {
  // The callback captures this engine, so the destructor has to clear it. It is set before reading
  // starts, so no end of the link found while reading goes unreported.
  m_link.SetOnEnded([this] { End(); });
  Start();
}

Interface::~Interface() {
  Stop();
  m_link.SetOnEnded(nullptr);
  // Nobody answers these any more: their completions run without their
  // callbacks and free them.
  std::vector<Entry> pending;
  // Abandoning an operation calls back into Forget. Moving the list to a local and clearing each
  // engine pointer keeps that call from changing the list being walked.
  pending.swap(m_pending);
  for (Entry& e : pending) {
    e.pending->m_pEngine = nullptr;
    async::IOp& op = e.pending->AsOp();
    // An operation that was already cancelled or abandoned is not abandoned a second time.
    if (op.GetStatus() != async::IOp::CANCELLED && op.GetStatus() != async::IOp::ABANDONED) op.Abandon();
  }
}

void Interface::Start() {
  // Once the device is gone, reading cannot be started again.
  if (m_isGone) return;
  m_read.Add(m_link.Input(), [this] { OnData(); });
}

void Interface::Stop() { m_read.Remove(); }

// Can run more than once, for instance for a retract event and then for the link's own end. The
// flag is set before the event, so whoever wakes on the event finds it already true. Pending
// operations stay listed here; the destructor abandons them.
void Interface::End() {
  Stop();
  m_isGone = true;
  m_gone.Set();
}

void Interface::Forget(Pending* pending) {
  pending->m_pEngine = nullptr;
  auto it =
      std::find_if(m_pending.begin(), m_pending.end(), [pending](const Entry& e) { return e.pending == pending; });
  if (it != m_pending.end()) m_pending.erase(it);
}

// The body's encoded size is needed first, because the header carries it and the link is asked for
// header and body as one block. The message id is used up even when the link does not take the
// message.
template <class M>
bool Interface::SendMessage(const char* category, uint32_t functionId, M& body) {
  const Header header = Header::ForBody(m_nextMessageId++, functionId, body.EncodedSize());
  const uint64_t size = Header::SIZE + header.dataLength;
  const bool sent = m_link.Send(size, [&](uint8_t* p) {
    encoding::Writer w(p, size);
    header.Serialize(w);
    body.Serialize(w);
  });
  usblogging::Log(category, header);
  usblogging::Log(category, body);
  return sent;
}

template <class Op, class M>
std::unique_ptr<Op> Interface::SendRequest(std::unique_ptr<Op> op, uint32_t functionId, uint32_t responseFunctionId,
                                           M& request) {
  // Read before SendMessage, which uses this id and advances the counter. With the counter at 7,
  // the header and the pending entry both carry 7 and the next message gets 8. Swapping the two
  // lines would store 8, and the response would never match.
  const uint32_t messageId = m_nextMessageId;
  SendMessage(SEND_REQUEST, functionId, request);
  // Pending even when the link has ended: the engine's end abandons it.
  op->m_pEngine = this;
  // Only a bare pointer is stored; ownership goes back to the caller with the return value.
  m_pending.push_back(Entry{responseFunctionId, messageId, op.get()});
  op->Start();
  return op;
}

std::unique_ptr<TransferRequestOp> Interface::TransferRequest(const Urb& urb, uint8_t direction,
                                                              const buffer::Buffer& buffer) {
  ProcessLogFile::Debug(TRANSFER_REQUEST, "direction=%d", int(direction));
  // Checked on the 64-bit size, before it is narrowed to 32 bits below. A buffer of exactly
  // 16777216 bytes passes; one byte more throws, and nothing has been sent or listed by then.
  if (buffer.Size() > MAX_TRANSFER_LENGTH)
    throw InvalidPacketException("Cannot send a transfer of " + std::to_string(buffer.Size()) +
                                 " bytes, above the limit of " + std::to_string(MAX_TRANSFER_LENGTH));
  const uint32_t length = uint32_t(buffer.Size());
  // An IN request carries only the length. Any other direction refers to the caller's bytes
  // without copying them, which holds because SendRequest serializes the request before it
  // returns.
  protocol::TransferRequest request = direction == protocol::TransferRequest::IN
                                          ? protocol::TransferRequest(urb, length)
                                          : protocol::TransferRequest(urb, Payload::View(buffer.Data(), length));
  return SendRequest(std::make_unique<USBTransferOp>(request.direction, length, urb.Function()),
                     Header::TRANSFER_REQUEST, Header::TRANSFER_RSP, request);
}

std::unique_ptr<IoControlOp> Interface::IoControl(uint32_t code, const buffer::Buffer& input, uint32_t outputBufferSize,
                                                  uint32_t requestId) {
  ProcessLogFile::Debug(IO_CONTROL, "code=%u, outputBufferSize=%u, requestId=%u", code, outputBufferSize, requestId);
  IOControlRequest request(code, Payload::View(input.Data(), input.Size()), outputBufferSize, requestId);
  return SendRequest(std::make_unique<USBIoControlOp>(), Header::IO_CONTROL, Header::IO_CONTROL_RSP, request);
}

std::unique_ptr<QueryDeviceTextOp> Interface::QueryDeviceText(uint32_t textType, uint32_t localeId) {
  ProcessLogFile::Debug(QUERY_DEVICE_TEXT, "textType=%u, localeId=%u", textType, localeId);
  QueryDeviceTextRequest request(textType, localeId);
  return SendRequest(std::make_unique<USBQueryDeviceTextOp>(), Header::QUERY_DEVICE_TEXT, Header::QUERY_DEVICE_TEXT_RSP,
                     request);
}

void Interface::CancelRequest(uint32_t requestId) {
  ProcessLogFile::Debug(CANCEL_REQUEST, "RequestId=%u", requestId);
  // The URB's request id travels in 31 bits; the cancel names it the same way.
  protocol::CancelRequest request;
  // For example, 0x80000005 is sent as 5.
  request.requestId = requestId & Urb::REQUEST_ID_MASK;
  // Not entered in the pending list, since no response will come, but it still takes a message id.
  // Ids of requests can therefore have gaps.
  SendMessage(CANCEL_REQUEST, Header::CANCEL_REQUEST, request);
}

void Interface::RetractDevice(uint32_t reason) {
  ProcessLogFile::Debug("usb.protocol.encode.Interface.RetractDevice", "reason=0x%x", reason);
}

void Interface::DestroyOp(async::IOp* op) {
  ProcessLogFile::Debug("usb.protocol.encode.Interface.DestroyOp", "pOp=%p", static_cast<void*>(op));
}

// Does one read per wakeup, then handles what has been received so far. When nothing was read, it
// simply waits for the next wakeup.
void Interface::OnData() {
  uint64_t count = 0;
  switch (m_link.Read(READ_ROOM, count)) {
    case Link::ReadResult::NOTHING:
      return;
    case Link::ReadResult::END_OF_STREAM:
    case Link::ReadResult::ENDED:
      // The peer has gone: the bus destroys the device as for a retract.
      End();
      return;
    case Link::ReadResult::READ:
      break;
  }
  ProcessLogFile::Debug(DEVICE_ON_DATA, "Read length: %zu", size_t(count));
  ProcessReceived();
}

void Interface::ProcessReceived() {
  buffer::ByteQueue& received = m_link.Received();
  // A retract event sets this flag inside ProcessOp, so messages queued behind it are left
  // unhandled.
  while (!m_isGone) {
    uint64_t size = 0;
    if (!m_link.Next(size)) return;
    // The message is parsed where it lies in the receive queue, so it may be consumed only
    // afterwards. If handling it ended the link, the queue is left alone.
    ProcessOp(received.Data(), size);
    if (m_link.IsEnded()) return;
    m_link.Consume(size);
    if (!received.Empty()) ProcessLogFile::Debug(DEVICE_ON_DATA, "Remaining length: %zu", size_t(received.Size()));
  }
}

void Interface::ProcessOp(const uint8_t* message, uint64_t size) {
  encoding::Reader reader(message, size);
  Header header;
  header.ParseInPlace(reader);
  ProcessLogFile::Debug("usb.protocol.encode.Interface.OnData", "Header: Data length %u, fId %u, mId %u",
                        header.dataLength, header.functionId, header.messageId);
  usblogging::Log(PROCESS_OP, header);
  // Limits the parser to the length the header declares, so it cannot run into the next message.
  encoding::Reader body(message + Header::SIZE, header.dataLength);

  if (header.functionId == Header::RETRACT_DEVICE_EVENT) {
    RetractDeviceEvent event;
    const ParseStatus status = event.ParseInPlace(body);
    if (!status.IsOk()) {
      m_link.EndMalformed(PROCESS_OP, "Malformed retract event", status);
      return;
    }
    End();
    return;
  }

  // Both the function and the message id must match. Responses may come in another order than the
  // requests: with 7 and 8 pending, an answer to 8 completes that one and leaves 7 listed.
  auto it = std::find_if(m_pending.begin(), m_pending.end(), [&header](const Entry& e) {
    return e.responseFunctionId == header.functionId && e.messageId == header.messageId;
  });
  // Usual for an operation that was cancelled or destroyed while its response was on the way; the
  // link carries on.
  if (it == m_pending.end()) {
    ProcessLogFile::Debug(PROCESS_OP, "Response not handled fId:%u mId:%u", header.functionId, header.messageId);
    return;
  }
  Pending* pending = it->pending;
  // Unlinked before the response is handled, because completing may free the operation or send new
  // requests, which would change the list and invalidate the iterator. After an Ok status the
  // pointer is not used again.
  m_pending.erase(it);
  pending->m_pEngine = nullptr;
  const ParseStatus status = pending->OnResponse(body);
  if (status.IsOk()) return;
  // Nobody will answer the request now: its completion frees it.
  pending->AsOp().Abandon();
  m_link.EndMalformed(PROCESS_OP,
                      "Malformed response to message " + std::to_string(header.messageId) + " (function " +
                          std::to_string(header.functionId) + ")",
                      status);
}

// Builds a response from a completed operation without changing the one it holds. The size field
// of the URB result is replaced by the size its encoding really takes, whatever the peer put
// there.
TransferResponse ResponseOf(TransferRequestOp& op) {
  const TransferResponse& done = op.GetResult();
  UrbResult result = done.result;
  const char* category = "protocol.TransferResponse";
  ProcessLogFile::Debug(category, "urbResult incoming size %u", unsigned(result.size));
  result.size = uint16_t(result.EncodedSize());
  ProcessLogFile::Debug(category, "urbResult corrected size %u", unsigned(result.size));
  // IN data is copied, so the new response does not depend on the operation's lifetime. For OUT
  // there is no data, and the length is the one the request was made with.
  if (op.GetDirection() == protocol::TransferRequest::IN)
    return TransferResponse(done.requestId, result, done.hResult,
                            Payload::Copy(done.output.Data(), done.output.Size()));
  return TransferResponse(protocol::TransferRequest::OUT, done.requestId, result, done.hResult, op.GetLength(),
                          Payload());
}

}  // namespace usb::protocol::encode
