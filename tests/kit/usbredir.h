// Viewer side of the USB-redirection protocol for tests, written byte by byte
// from its tables and independent of the server's classes. All integers are
// little-endian.
//   init request (server, no header): u32 0xE000, u32 major, u32 minor,
//     u32 capabilities, u32 count, count times (u32 length, UTF-8 bytes)
//   init response (peer, no header): u32 0x1E000, u32 major, u32 minor, u32 caps
//   header: u32 messageId, u32 functionId, u32 dataLength, then the body
//   bodies: cancel (1) u32 requestId; IO control (2) u32 code, u32 input
//     size, input, u32 outputBufferSize, u32 requestId; device text (3) u32
//     type, u32 locale; transfer (4) u32 URB size | 0x80000000 for IN, URB
//     (u16 size, u16 function, u32 requestId | 0x80000000 for no-ack, body),
//     u32 bufferLength, OUT data
//   responses: IO control (0x10002) u32 requestId, u32 hResult, u32
//     outputBufferSize, output only with hResult 0; device text (0x10003) u32
//     hResult, u32 count, count UTF-16 units, a 0 unit; transfer (0x10004)
//     u32 requestId, u32 cbUrbResult, result (u16 size, u16 0, u32 USBD
//     status, body by function: none for 8 and 9), u32 hResult, u32
//     outputBufferSize, output only with hResult 0 on IN
//   events: retract (0x20001) and add (0x20002), 11 bytes: u8 class, u8
//     subclass, u8 protocol, u16 vendor, u16 product, u16 bcdUSB, 2 bytes
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kit {
namespace usbredir {

enum : uint32_t {
  CANCEL_REQUEST = 1,
  IO_CONTROL = 2,
  QUERY_DEVICE_TEXT = 3,
  TRANSFER_REQUEST = 4,
  IO_CONTROL_RSP = 0x10002,
  QUERY_DEVICE_TEXT_RSP = 0x10003,
  TRANSFER_RSP = 0x10004,
  RETRACT_DEVICE_EVENT = 0x20001,
  ADD_DEVICE_EVENT = 0x20002,
};

std::string Le16(uint16_t v);
std::string Le32(uint32_t v);
uint16_t Le16At(const std::string& s, size_t at);
uint32_t Le32At(const std::string& s, size_t at);

std::string InitResponse(uint32_t major, uint32_t minor, uint32_t capabilities, uint32_t id = 0x1E000);
std::string Message(uint32_t messageId, uint32_t functionId, const std::string& body);

struct DeviceIdentity {
  uint8_t deviceClass = 0, subClass = 0, protocol = 0;
  uint16_t vendor = 0, product = 0, bcdUSB = 0x0200;
  uint8_t further[2] = {0, 0};
};
std::string DeviceBody(const DeviceIdentity& d);
std::string AddDevice(const DeviceIdentity& d, uint32_t messageId = 0);
std::string RetractDevice(const DeviceIdentity& d, uint32_t messageId = 0);

// Bodies of the responses to functions 8 and 9 (whose results have no body).
// The output goes on the wire only with hResult 0 and a non-zero size; the
// size defaults to the data's.
std::string TransferResponseBody(uint32_t requestId, uint32_t usbdStatus, uint32_t hResult, const std::string& data,
                                 int64_t outputBufferSize = -1);
std::string IoControlResponseBody(uint32_t requestId, uint32_t hResult, uint32_t outputBufferSize,
                                  const std::string& output);
std::string DeviceTextResponseBody(uint32_t hResult, const std::u16string& text);

struct InitRequest {
  uint32_t id = 0, major = 0, minor = 0, capabilities = 0;
  std::vector<std::string> texts;
};
// Takes a whole init request from the front of bytes; false while incomplete.
bool TakeInitRequest(std::string& bytes, InitRequest& out);

struct Msg {
  uint32_t messageId = 0, functionId = 0;
  std::string body;
};
// Takes a whole message from the front of bytes; false while incomplete.
bool TakeMessage(std::string& bytes, Msg& out);

struct Transfer {
  bool valid = false;
  bool in = false;
  uint32_t urbSize = 0;  // from the first word
  uint16_t urbLength = 0, function = 0;
  uint32_t requestId = 0;
  bool noAck = false;
  std::string urbBody;  // after the URB's 8-byte header
  uint32_t bufferLength = 0;
  std::string data;  // OUT
};
Transfer ParseTransfer(const std::string& body);

// The peer's end of a non-blocking descriptor (it does not own it): what it
// sends waits until the descriptor takes it, what arrives is kept until the
// test takes it. Pump() moves both ways without blocking; the Wait forms pump
// while the running loop passes.
class Peer {
 public:
  explicit Peer(int fd) : m_fd(fd) {}
  void Send(const std::string& bytes);
  // Writes what it can and reads what there is; false once the server's end closed.
  bool Pump();
  bool Closed() const { return m_closed; }
  // Stops reading for a while (a slow viewer).
  void SetReading(bool reading) { m_reading = reading; }
  std::string& Received() { return m_in; }
  size_t Unsent() const { return m_out.size(); }

  bool WaitInit(InitRequest& out, unsigned timeoutMs = 5000);
  bool WaitMessage(Msg& out, unsigned timeoutMs = 5000);
  // Pumps until everything sent has gone out.
  bool Flush(unsigned timeoutMs = 5000);

 private:
  int m_fd;
  bool m_closed = false;
  bool m_reading = true;
  std::string m_in;
  std::string m_out;
};

}  // namespace usbredir
}  // namespace kit
