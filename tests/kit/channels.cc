/*
 * Moves framed packets between a test and a server over a byte link. Outgoing messages are framed
 * in one buffer and written whole. Incoming bytes go from the link through ReadStep into the
 * PacketParser, and its finished payloads into the queue of Channels, where Receive picks by
 * channel id and ReceivePacket takes the oldest. Waits work against a deadline and run passes of
 * an event loop active on this thread, since the peer may depend on that loop.
 */
#include "tests/kit/channels.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/kit/loop.h"
#include "tests/kit/transport_client.h"

namespace kit {

namespace {

int64_t NowMs() {
  // The steady clock keeps deadlines right when the system time is changed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits up to ms for fd to become ready for events; with a loop running on
// this thread, runs its passes meanwhile instead of blocking.
bool WaitFd(int fd, short events, int ms) {
  const int64_t deadline = NowMs() + ms;
  for (;;) {
    pollfd p{fd, events, 0};
    // Polled without waiting first, so that even ms = 0 gets one real check. An error or hang-up
    // counts as ready too; the send or recv that follows then reports it.
    int r = poll(&p, 1, 0);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    if (LoopRunning()) {
      Pass(1);
    } else {
      pollfd q{fd, events, 0};
      // Sleeps in slices of at most 10 ms. The result isn't needed, as the next round polls again.
      poll(&q, 1, int(left < 10 ? left : 10));
    }
  }
}

}  // namespace

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

void PutLe32(Bytes& out, uint32_t v) {
  // Lowest byte first: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutLe64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint32_t GetLe32(const uint8_t* p) {
  // Widened before shifting: a plain uint8_t would become a signed int, which a top byte of 0x80
  // or more overflows.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t GetLe64(const uint8_t* p) { return uint64_t(GetLe32(p)) | uint64_t(GetLe32(p + 4)) << 32; }

Bytes Frame(const Bytes& payload) {
  Bytes out;
  out.reserve(payload.size() + 4);
  PutLe32(out, uint32_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes ChannelPacket(uint8_t channel, const Bytes& message) {
  Bytes out;
  out.reserve(message.size() + 5);
  // The length counts the id byte as well: a 3-byte message gives length 4 and 8 bytes on the
  // wire.
  PutLe32(out, uint32_t(message.size() + 1));
  out.push_back(channel);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Bytes AckRecords(const std::vector<std::pair<uint32_t, uint32_t>>& acks) {
  Bytes out;
  for (const auto& a : acks) {
    PutLe32(out, a.first);
    PutLe32(out, a.second);
  }
  return out;
}

bool PacketParser::Feed(const uint8_t* data, size_t n) {
  if (m_bad) return false;
  m_buffer.insert(m_buffer.end(), data, data + n);
  size_t at = 0;
  while (m_buffer.size() - at >= 4) {
    const uint64_t len = GetLe32(&m_buffer[at]);
    // Checked before waiting for the payload, so that an absurd length isn't buffered for. The bad
    // state is final, but packets completed earlier can still be taken.
    if (len > m_maxPayload) {
      m_bad = true;
      break;
    }
    // Written as a subtraction, which can't wrap because the loop condition guarantees 4 bytes
    // after at.
    if (m_buffer.size() - at - 4 < len) break;
    m_packets.emplace_back(m_buffer.begin() + long(at + 4), m_buffer.begin() + long(at + 4 + len));
    at += 4 + size_t(len);
  }
  // Consumed bytes are dropped once per call, which leaves the start of an incomplete packet for
  // the next one.
  m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(at));
  return !m_bad;
}

bool PacketParser::Next(Bytes& payload) {
  if (m_packets.empty()) return false;
  payload = std::move(m_packets.front());
  m_packets.pop_front();
  return true;
}

Link FdLink(int fd) {
  Link link;
  link.write = [fd](const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
      // test program.
      ssize_t s = send(fd, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (s > 0) {
        done += size_t(s);
        continue;
      }
      if (s < 0 && errno == EINTR) continue;
      if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The 5 seconds apply to each stall, not to the whole write.
        if (!WaitFd(fd, POLLOUT, 5000)) return false;
        continue;
      }
      return false;
    }
    return true;
  };
  link.read = [fd](uint8_t* data, size_t n, int timeoutMs) -> long {
    if (!WaitFd(fd, POLLIN, timeoutMs)) return -1;
    for (;;) {
      ssize_t r = recv(fd, data, n, MSG_DONTWAIT);
      if (r >= 0) return long(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      return 0;  // reset or other failure: the stream is over
    }
  };
  return link;
}

Link ClientLink(TransportClient& client) {
  Link link;
  link.write = [&client](const uint8_t* data, size_t n) { return client.Write(data, n); };
  link.read = [&client](uint8_t* data, size_t n, int timeoutMs) -> long {
    if (!LoopRunning()) return client.ReadSome(data, n, timeoutMs);
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
      // With a loop running, the client is asked without waiting and a pass is run in between.
      // Data (above 0) and the end (0) are returned at once; -1 is retried until the deadline.
      long r = client.ReadSome(data, n, 0);
      if (r != -1 || NowMs() >= deadline) return r;
      Pass(1);
    }
  };
  return link;
}

int ConnectLoopback(uint16_t port, int timeoutMs) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r < 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  if (r < 0) {
    int err = 0;
    socklen_t len = sizeof err;
    // A socket becomes writable when the connection attempt is over, whether it worked or not;
    // SO_ERROR tells which.
    if (!WaitFd(fd, POLLOUT, timeoutMs) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool Channels::SendRaw(const Bytes& bytes) { return m_link.write(bytes.data(), bytes.size()); }

bool Channels::ReadStep(int timeoutMs) {
  if (m_ended) return false;
  uint8_t buf[65536];
  long n = m_link.read(buf, sizeof buf, timeoutMs);
  if (n == 0) {
    m_ended = true;
    return false;
  }
  // A time-out isn't the end of the stream, so it gives true and callers check their own deadline.
  if (n < 0) return true;  // nothing within the time
  m_received += uint64_t(n);
  m_parser.Feed(buf, size_t(n));
  Bytes p;
  while (m_parser.Next(p)) m_packets.push_back(std::move(p));
  return !m_parser.Bad();
}

bool Channels::Take(const std::function<bool(const Bytes&)>& match, Bytes& out) {
  for (auto it = m_packets.begin(); it != m_packets.end(); ++it) {
    if (match(*it)) {
      out = std::move(*it);
      m_packets.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<Bytes> Channels::Receive(uint8_t channel, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  auto match = [channel](const Bytes& p) { return !p.empty() && p[0] == channel; };
  for (;;) {
    Bytes p;
    if (Take(match, p)) return Bytes(p.begin() + 1, p.end());
    int64_t left = deadline - NowMs();
    if (left <= 0 || !ReadStep(int(left))) {
      // A step that fails on a bad length may still have queued whole packets that came before it,
      // so the queue is searched once more.
      if (Take(match, p)) return Bytes(p.begin() + 1, p.end());
      return std::nullopt;
    }
  }
}

std::optional<Bytes> Channels::ReceivePacket(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (!m_packets.empty()) {
      Bytes p = std::move(m_packets.front());
      m_packets.pop_front();
      return p;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0 || !ReadStep(int(left))) return std::nullopt;
  }
}

void Channels::Poll(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  do {
    if (!ReadStep(int(std::max<int64_t>(0, deadline - NowMs())))) return;
  } while (NowMs() < deadline);
}

bool Channels::WaitEnded(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (!m_ended) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    // ReadStep also gives false when the stream ends, which is the result wanted here; false
    // without m_ended means a bad stream.
    if (!ReadStep(int(left)) && !m_ended) return false;
  }
  return true;
}

size_t Channels::Queued(uint8_t channel) const {
  size_t n = 0;
  for (const Bytes& p : m_packets)
    if (!p.empty() && p[0] == channel) ++n;
  return n;
}

}  // namespace kit
