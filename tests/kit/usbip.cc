/*
 * Speaks the kernel's end of USB/IP over a socket, building commands as strings and parsing the
 * replies. Submit remembers what was asked under its seqnum, because a reply's size depends on the
 * direction and packets of its submit. Pump moves bytes both ways, Take cuts one whole reply off
 * the front of m_in, and the Wait forms repeat this while the loop passes.
 */
#include "tests/kit/usbip.h"

#include "tests/kit/loop.h"
#include "tests/kit/pump.h"

namespace kit {
namespace usbip {

std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

uint32_t Be32At(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

std::string Submit(const SubmitCmd& c) {
  // Fields go out as given: length is not worked out from data, so the caller keeps the two in
  // step.
  return Be32(1) + Be32(c.seqnum) + Be32(c.devid) + Be32(c.direction) + Be32(c.ep) + Be32(c.flags) +
         Be32(uint32_t(c.length)) + Be32(uint32_t(c.startFrame)) + Be32(uint32_t(c.packets)) +
         Be32(uint32_t(c.interval)) + c.setup + c.data + c.iso;
}

std::string Unlink(uint32_t seqnum, uint32_t unlinkSeqnum, uint32_t devid, uint32_t direction) {
  // 20 bytes of header, 4 of seqnum and 24 of padding make the fixed 48.
  return Be32(2) + Be32(seqnum) + Be32(devid) + Be32(direction) + Be32(0) + Be32(unlinkSeqnum) + std::string(24, '\0');
}

std::string IsoPacket(uint32_t offset, uint32_t length, uint32_t actualLength, int32_t status) {
  return Be32(offset) + Be32(length) + Be32(actualLength) + Be32(uint32_t(status));
}

std::string Setup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return std::string{char(requestType),  char(request),    char(value & 0xFF),  char(value >> 8),
                     char(index & 0xFF), char(index >> 8), char(length & 0xFF), char(length >> 8)};
}

void Kernel::Send(const std::string& bytes) {
  // What the socket does not take now stays in m_out for the next Pump.
  m_out += bytes;
  Pump();
}

void Kernel::Remember(const SubmitCmd& c) { m_sent[c.seqnum] = Sent{c.direction == 1, c.packets, c.length}; }

bool Kernel::Pump() { return PumpSocket(m_fd, m_out, &m_in, m_closed); }

bool Kernel::Take(Reply& out) {
  if (m_in.size() < 48) return false;
  Reply r;
  r.command = Be32At(m_in, 0);
  r.seqnum = Be32At(m_in, 4);
  r.devid = Be32At(m_in, 8);
  r.direction = Be32At(m_in, 12);
  r.ep = Be32At(m_in, 16);
  r.status = int32_t(Be32At(m_in, 20));
  size_t size = 48;
  if (r.command == 3) {
    auto it = m_sent.find(r.seqnum);
    if (it == m_sent.end()) {
      m_broken = "RET_SUBMIT for seqnum " + std::to_string(r.seqnum) + ", which was not submitted";
      return false;
    }
    r.actualLength = int32_t(Be32At(m_in, 24));
    r.startFrame = int32_t(Be32At(m_in, 28));
    r.packets = int32_t(Be32At(m_in, 32));
    r.errorCount = int32_t(Be32At(m_in, 36));
    const Sent sent = it->second;
    // Checked before the cast to size_t below, where a negative length would become enormous.
    if (r.actualLength < 0 || r.actualLength > sent.length) {
      m_broken =
          "actual_length " + std::to_string(r.actualLength) + " past the buffer of " + std::to_string(sent.length);
      return false;
    }
    if (r.packets > 0 && r.packets > sent.packets) {
      m_broken = "more packet descriptors than submitted";
      return false;
    }
    const size_t data = sent.in ? size_t(r.actualLength) : 0;
    const size_t iso = sent.packets > 0 ? size_t(r.packets > 0 ? r.packets : 0) * 16 : 0;
    // An IN reply with 100 bytes and two packets takes 48 + 100 + 32 = 180 bytes.
    size += data + iso;
    // Nothing has been consumed yet, neither bytes nor the m_sent entry, so a later call can parse
    // the same reply from its start.
    if (m_in.size() < size) return false;
    r.data = m_in.substr(48, data);
    r.iso = m_in.substr(48 + data, iso);
    // Each submit is answered once: a second reply with this seqnum is reported as not submitted.
    m_sent.erase(it);
  } else if (r.command != 4) {
    m_broken = "unknown reply " + std::to_string(r.command);
    return false;
  }
  r.raw = m_in.substr(0, size);
  m_in.erase(0, size);
  out = r;
  return true;
}

bool Kernel::WaitReply(Reply& out, unsigned timeoutMs) {
  return RunUntil(
             [&] {
               Pump();
               // A broken stream ends the wait at once instead of using up the timeout. m_broken
               // is not cleared, so later waits fail too.
               return Take(out) || !m_broken.empty();
             },
             timeoutMs) &&
         m_broken.empty();
}

bool Kernel::WaitClosed(unsigned timeoutMs) {
  return RunUntil(
      [&] {
        // Bytes that came before the close stay in m_in and can still be taken.
        Pump();
        return m_closed;
      },
      timeoutMs);
}

}  // namespace usbip
}  // namespace kit
