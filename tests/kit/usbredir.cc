/*
 * Builds and parses the little-endian messages a test peer exchanges with the server and moves
 * them over a non-blocking descriptor. The builders nest: a body goes into Message, and the result
 * goes to Peer::Send. Incoming bytes collect in m_in, and the Take functions either cut one
 * complete message off its front or leave it as it is, so they can be tried again after each Pump.
 * ParseTransfer works on the body of a message already taken.
 */
#include "tests/kit/usbredir.h"

#include <unistd.h>

#include "tests/kit/loop.h"
#include "tests/kit/pump.h"

namespace kit {
namespace usbredir {

std::string Le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(uint16_t(v)) + Le16(uint16_t(v >> 16)); }
// Each byte passes through uint8_t because values from 0x80 up would sign-extend where char is
// signed. The caller checks that both bytes are there.
uint16_t Le16At(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }
uint32_t Le32At(const std::string& s, size_t at) { return Le16At(s, at) | uint32_t(Le16At(s, at + 2)) << 16; }

std::string InitResponse(uint32_t major, uint32_t minor, uint32_t capabilities, uint32_t id) {
  return Le32(id) + Le32(major) + Le32(minor) + Le32(capabilities);
}

std::string Message(uint32_t messageId, uint32_t functionId, const std::string& body) {
  return Le32(messageId) + Le32(functionId) + Le32(uint32_t(body.size())) + body;
}

std::string DeviceBody(const DeviceIdentity& d) {
  return std::string{char(d.deviceClass), char(d.subClass), char(d.protocol)} + Le16(d.vendor) + Le16(d.product) +
         Le16(d.bcdUSB) + std::string{char(d.further[0]), char(d.further[1])};
}

std::string AddDevice(const DeviceIdentity& d, uint32_t messageId) {
  return Message(messageId, ADD_DEVICE_EVENT, DeviceBody(d));
}

std::string RetractDevice(const DeviceIdentity& d, uint32_t messageId) {
  return Message(messageId, RETRACT_DEVICE_EVENT, DeviceBody(d));
}

std::string TransferResponseBody(uint32_t requestId, uint32_t usbdStatus, uint32_t hResult, const std::string& data,
                                 int64_t outputBufferSize) {
  const uint32_t size = outputBufferSize < 0 ? uint32_t(data.size()) : uint32_t(outputBufferSize);
  // The result counts 8 bytes from its own size field through the status: 2 + 2 + 4. An explicit
  // size may disagree with the data: "abc" with size 10 announces 10 bytes and sends 3.
  std::string body = Le32(requestId) + Le32(8) + Le16(8) + Le16(0) + Le32(usbdStatus) + Le32(hResult) + Le32(size);
  if (hResult == 0 && size != 0) body += data;
  return body;
}

std::string IoControlResponseBody(uint32_t requestId, uint32_t hResult, uint32_t outputBufferSize,
                                  const std::string& output) {
  std::string body = Le32(requestId) + Le32(hResult) + Le32(outputBufferSize);
  if (hResult == 0 && outputBufferSize != 0) body += output;
  return body;
}

std::string DeviceTextResponseBody(uint32_t hResult, const std::u16string& text) {
  // The count leaves out the closing zero unit: two units give count 2 and six bytes of text.
  std::string body = Le32(hResult) + Le32(uint32_t(text.size()));
  for (char16_t unit : text) body += Le16(uint16_t(unit));
  return body + Le16(0);
}

bool TakeInitRequest(std::string& bytes, InitRequest& out) {
  if (bytes.size() < 20) return false;
  size_t at = 20;
  InitRequest r;
  r.id = Le32At(bytes, 0);
  r.major = Le32At(bytes, 4);
  r.minor = Le32At(bytes, 8);
  r.capabilities = Le32At(bytes, 12);
  const uint32_t count = Le32At(bytes, 16);
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes.size() < at + 4) return false;
    const uint32_t length = Le32At(bytes, at);
    // The check above keeps the subtraction from going below zero.
    if (bytes.size() - at - 4 < length) return false;
    r.texts.push_back(bytes.substr(at + 4, length));
    at += 4 + length;
  }
  // Only a complete request gets here, so a false return has changed neither bytes nor out.
  bytes.erase(0, at);
  out = r;
  return true;
}

bool TakeMessage(std::string& bytes, Msg& out) {
  if (bytes.size() < 12) return false;
  const uint32_t length = Le32At(bytes, 8);
  if (bytes.size() - 12 < length) return false;
  out.messageId = Le32At(bytes, 0);
  out.functionId = Le32At(bytes, 4);
  out.body = bytes.substr(12, length);
  bytes.erase(0, 12 + size_t(length));
  return true;
}

Transfer ParseTransfer(const std::string& b) {
  Transfer t;
  if (b.size() < 12) return t;
  const uint32_t first = Le32At(b, 0);
  t.in = (first & 0x80000000u) != 0;
  t.urbSize = first & 0x7FFFFFFFu;
  t.urbLength = Le16At(b, 4);
  t.function = Le16At(b, 6);
  const uint32_t word = Le32At(b, 8);
  t.requestId = word & 0x7FFFFFFFu;
  t.noAck = (word & 0x80000000u) != 0;
  // urbLength includes the URB's 8-byte header. With 12, the URB body is 4 bytes, bufferLength
  // sits at 16 and OUT data starts at 20. Returning early keeps the fields read so far, with valid
  // still false.
  if (t.urbLength < 8 || b.size() < 4 + size_t(t.urbLength) + 4) return t;
  t.urbBody = b.substr(12, t.urbLength - 8);
  size_t at = 4 + t.urbLength;
  t.bufferLength = Le32At(b, at);
  at += 4;
  // OUT data must fill the rest exactly; an IN request must end right after bufferLength.
  if (!t.in) {
    if (b.size() - at != t.bufferLength) return t;
    t.data = b.substr(at);
  } else if (b.size() != at) {
    return t;
  }
  t.valid = true;
  return t;
}

// Appending behind unsent bytes keeps the order; whatever this one Pump leaves over goes out with
// a later one.
void Peer::Send(const std::string& bytes) {
  m_out += bytes;
  Pump();
}

bool Peer::Pump() { return PumpSocket(m_fd, m_out, m_reading ? &m_in : nullptr, m_closed); }

bool Peer::WaitInit(InitRequest& out, unsigned timeoutMs) {
  return RunUntil(
      [&] {
        Pump();
        return TakeInitRequest(m_in, out);
      },
      timeoutMs);
}

bool Peer::WaitMessage(Msg& out, unsigned timeoutMs) {
  return RunUntil(
      [&] {
        Pump();
        return TakeMessage(m_in, out);
      },
      timeoutMs);
}

bool Peer::Flush(unsigned timeoutMs) {
  return RunUntil(
      [&] {
        Pump();
        return m_out.empty();
      },
      timeoutMs);
}

}  // namespace usbredir
}  // namespace kit
