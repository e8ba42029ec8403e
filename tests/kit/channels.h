// Viewer side of packet framing and channels for tests, parsed byte by byte
// from the wire tables and independent of the server's classes:
//   packet  = u32 little-endian length N, then N payload bytes
//   payload = u8 channel id, then the message (an empty message is the end
//             marker of the session)
// and the display acknowledgements on channel 2: records of u32 wire id and
// u32 value, little-endian.
//
// A Channels object sits on a byte link (a descriptor, or a TransportClient
// for TLS/WebSocket) and keeps received messages per channel. Waiting is
// bounded; when an event loop runs on the calling thread (server parts in the
// same test), waiting runs loop passes instead of blocking, so the server
// side makes progress meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit {

class TransportClient;

typedef std::vector<uint8_t> Bytes;

Bytes ToBytes(const std::string& s);
std::string ToString(const Bytes& b);
void PutLe32(Bytes& out, uint32_t v);
void PutLe64(Bytes& out, uint64_t v);
uint32_t GetLe32(const uint8_t* p);
uint64_t GetLe64(const uint8_t* p);

// One packet on the wire: length field and payload.
Bytes Frame(const Bytes& payload);
// One channel message as a packet: length (1 + size), id, message.
Bytes ChannelPacket(uint8_t channel, const Bytes& message);
// Acknowledgement records for channel 2.
Bytes AckRecords(const std::vector<std::pair<uint32_t, uint32_t>>& acks);

// Reassembles packets from bytes fed in any split.
class PacketParser {
 public:
  explicit PacketParser(uint64_t maxPayload = 64ull << 20) : m_maxPayload(maxPayload) {}
  // False once a declared length exceeded the bound (the stream is then bad).
  bool Feed(const uint8_t* data, size_t n);
  bool Next(Bytes& payload);  // takes the oldest whole packet
  bool Bad() const { return m_bad; }
  size_t Partial() const { return m_buffer.size(); }  // bytes of an incomplete packet

 private:
  uint64_t m_maxPayload;
  Bytes m_buffer;
  std::deque<Bytes> m_packets;
  bool m_bad = false;
};

// A byte link: write all, or read some within a time (count, 0 at the end,
// -1 on time-out or error).
struct Link {
  std::function<bool(const uint8_t*, size_t)> write;
  std::function<long(uint8_t*, size_t, int)> read;
};
// Over a connected descriptor (not owned).
Link FdLink(int fd);
// Over a connected TransportClient (not owned).
Link ClientLink(TransportClient& client);

// Connected TCP socket to 127.0.0.1:port, non-blocking, or -1.
int ConnectLoopback(uint16_t port, int timeoutMs = 5000);

class Channels {
 public:
  explicit Channels(Link link) : m_link(std::move(link)) {}

  bool SendRaw(const Bytes& bytes);
  bool SendPacket(const Bytes& payload) { return SendRaw(Frame(payload)); }
  bool Send(uint8_t channel, const Bytes& message) { return SendRaw(ChannelPacket(channel, message)); }
  bool Send(uint8_t channel, const std::string& message) { return Send(channel, ToBytes(message)); }
  // The end-of-session marker: a packet holding only the id byte.
  bool SendEnd(uint8_t channel) { return Send(channel, Bytes()); }
  bool SendAcks(const std::vector<std::pair<uint32_t, uint32_t>>& acks) { return Send(2, AckRecords(acks)); }

  // The next message of a channel, waiting up to timeoutMs.
  std::optional<Bytes> Receive(uint8_t channel, int timeoutMs = 5000);
  // The oldest packet payload not yet taken, whatever its channel ([0] is
  // the id; an empty payload has none).
  std::optional<Bytes> ReceivePacket(int timeoutMs = 5000);
  // Reads what arrives within timeoutMs (at least one read attempt).
  void Poll(int timeoutMs = 0);
  // True when the server ends the stream within the time (messages that
  // arrive meanwhile are kept).
  bool WaitEnded(int timeoutMs = 5000);

  size_t Queued(uint8_t channel) const;
  bool Ended() const { return m_ended; }
  bool Bad() const { return m_parser.Bad(); }
  uint64_t BytesReceived() const { return m_received; }

 private:
  // One read step; false when nothing more can come.
  bool ReadStep(int timeoutMs);
  bool Take(const std::function<bool(const Bytes&)>& match, Bytes& out);

  Link m_link;
  PacketParser m_parser;
  std::deque<Bytes> m_packets;  // payloads in arrival order
  bool m_ended = false;
  uint64_t m_received = 0;
};

}  // namespace kit
