// The kernel's side of USB/IP for tests, byte by byte from the protocol's
// tables and independent of the program's classes. All integers big-endian.
//   header, 20 bytes: u32 command (1 CMD_SUBMIT, 2 CMD_UNLINK, 3 RET_SUBMIT,
//     4 RET_UNLINK), u32 seqnum, u32 devid, u32 direction (0 out, 1 in), u32 ep
//   CMD_SUBMIT body, 28 bytes: u32 transfer_flags, i32 transfer_buffer_length,
//     i32 start_frame, i32 number_of_packets, i32 interval, 8 setup bytes; then
//     the data for OUT, then 16 bytes per isochronous packet (u32 offset, u32
//     length, u32 actual_length, i32 status)
//   CMD_UNLINK body: u32 seqnum to unlink, 24 bytes
//   RET_SUBMIT body: i32 status, i32 actual_length, i32 start_frame, i32
//     number_of_packets, i32 error_count, 8 bytes; then actual_length bytes of
//     data when the submit was IN, then its packets' descriptors
//   RET_UNLINK body: i32 status, 24 bytes
// Like the kernel, the reader of replies knows each submit's direction and
// packet count from what it sent.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kit {
namespace usbip {

std::string Be32(uint32_t v);
uint32_t Be32At(const std::string& s, size_t at);

struct SubmitCmd {
  uint32_t seqnum = 1;
  uint32_t devid = 0x10001;
  uint32_t direction = 1;
  uint32_t ep = 0;
  uint32_t flags = 0;
  int32_t length = 0;
  int32_t startFrame = 0;
  int32_t packets = 0;
  int32_t interval = 0;
  std::string setup = std::string(8, '\0');
  std::string data;  // OUT
  std::string iso;   // the packets' descriptors
};
std::string Submit(const SubmitCmd& c);
std::string Unlink(uint32_t seqnum, uint32_t unlinkSeqnum, uint32_t devid = 0x10001, uint32_t direction = 0);
std::string IsoPacket(uint32_t offset, uint32_t length, uint32_t actualLength = 0, int32_t status = 0);
// An 8-byte setup packet (little-endian fields).
std::string Setup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length);

struct Reply {
  uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
  int32_t status = 0, actualLength = 0, startFrame = 0, packets = 0, errorCount = 0;
  std::string data;
  std::string iso;
  std::string raw;  // the whole reply as it came
};

// The kernel's end of a virtual device's socket (not owned): it sends
// commands, remembering each submit as the kernel does, and takes whole
// replies. The Wait forms pump while the running loop passes.
class Kernel {
 public:
  explicit Kernel(int fd) : m_fd(fd) {}
  void Send(const std::string& bytes);
  void Submit(const SubmitCmd& c) {
    Remember(c);
    Send(usbip::Submit(c));
  }
  void Remember(const SubmitCmd& c);
  bool Pump();
  bool Closed() const { return m_closed; }
  std::string& Received() { return m_in; }
  // Takes one whole reply; false while incomplete or when the bytes are not
  // one the kernel could read (then Broken() says why).
  bool Take(Reply& out);
  const std::string& Broken() const { return m_broken; }
  bool WaitReply(Reply& out, unsigned timeoutMs = 5000);
  bool WaitClosed(unsigned timeoutMs = 5000);

 private:
  struct Sent {
    bool in;
    int32_t packets;
    int32_t length;
  };
  int m_fd;
  bool m_closed = false;
  std::string m_in;
  std::string m_out;
  std::string m_broken;
  std::map<uint32_t, Sent> m_sent;
};

}  // namespace usbip
}  // namespace kit
