/*
 * Plays the viewer on a session connection, with optional TLS and WebSocket layered over one
 * loopback socket. Connect builds the layers in order; after that Write and ReadSome carry the
 * session bytes, framed when WebSocket is on, through RawWrite and RawRead, which pick TLS or the
 * plain socket. Those two try the operation first and wait in WaitFd when it cannot go on, so a
 * silent peer costs a timeout and not a hang. Frame bytes that do not go straight to the caller
 * stay in m_in for later reads.
 */
#include "tests/kit/transport_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <openssl/err.h>

namespace kit {

namespace {

// The steady clock does not jump when the system time is set, so deadlines hold.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for the descriptor; false on timeout.
bool WaitFd(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - NowMs();
    // Past the deadline poll still looks once without waiting, so a descriptor that is ready
    // counts even with no time left.
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, int(left));
    // An error or hang-up on the descriptor also counts as ready; the read or write that follows
    // then reports it.
    if (r > 0) return true;
    if (r == 0) return false;
  }
}

// Reads with read (at most the bytes asked for, within the time it is given)
// until length bytes are in; false once one read ends, fails or times out.
template <typename Read>
bool ReadAll(void* data, size_t length, int timeoutMs, Read read) {
  uint8_t* p = static_cast<uint8_t*>(data);
  int64_t deadline = NowMs() + timeoutMs;
  while (length > 0) {
    // Each read gets what is left of the one deadline, so many small pieces together cannot take
    // longer than timeoutMs.
    long n = read(p, length, int(std::max<int64_t>(0, deadline - NowMs())));
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

}  // namespace

int TcpConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  // Small writes leave at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

TransportClient::~TransportClient() { Close(); }

void TransportClient::Close() {
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and close()
  // below must. Resetting each member lets Close run again, as it does at the start of Connect and
  // in the destructor.
  if (m_pSSL) SSL_free(m_pSSL);
  m_pSSL = nullptr;
  if (m_pCtx) SSL_CTX_free(m_pCtx);
  m_pCtx = nullptr;
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool TransportClient::Connect(uint16_t port, const Options& options) {
  Close();
  m_options = options;
  m_fd = TcpConnect(port);
  if (m_fd < 0) return false;
  // Set after the blocking connect: from here on a call that cannot proceed returns at once, and
  // the waiting is done in WaitFd under a deadline.
  fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
  if (options.onTcpConnected) options.onTcpConnected();
  // Taken after the hook has run, so time spent in onTcpConnected does not count against the
  // handshake.
  int64_t deadline = NowMs() + options.timeoutMs;
  if (options.tls) {
    m_pCtx = SSL_CTX_new(TLS_client_method());
    if (!m_pCtx) return false;
    // The server's certificate is not verified, so a self-signed one is accepted.
    SSL_CTX_set_verify(m_pCtx, SSL_VERIFY_NONE, nullptr);
    m_pSSL = SSL_new(m_pCtx);
    if (options.maxFragmentLength) SSL_set_tlsext_max_fragment_length(m_pSSL, uint8_t(options.maxFragmentLength));
    SSL_set_fd(m_pSSL, m_fd);
    for (;;) {
      // SSL_get_error also looks at the thread's error queue; an old entry left there could make a
      // mere want-read look like a failure.
      ERR_clear_error();
      int r = SSL_connect(m_pSSL);
      if (r == 1) break;
      int e = SSL_get_error(m_pSSL, r);
      if (e == SSL_ERROR_WANT_READ) {
        if (!WaitFd(m_fd, POLLIN, deadline)) return false;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(m_fd, POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
  }
  if (options.websocket) return Upgrade(port);
  return true;
}

bool TransportClient::RawWrite(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int64_t deadline = NowMs() + m_options.timeoutMs;
  while (length > 0) {
    long n;
    if (m_pSSL) {
      ERR_clear_error();
      // SSL_write takes an int, so one call is capped at 1 GiB and the loop sends the rest.
      int r = SSL_write(m_pSSL, p, int(length > 0x40000000 ? 0x40000000 : length));
      if (r <= 0) {
        int e = SSL_get_error(m_pSSL, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
          // TLS may have to read before it can write, so the direction to wait for comes from the
          // error. The retry passes the same p and length, as OpenSSL requires after an unfinished
          // write.
          if (!WaitFd(m_fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline)) return false;
          continue;
        }
        return false;
      }
      n = r;
    } else {
      n = send(m_fd, p, length, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          if (!WaitFd(m_fd, POLLOUT, deadline)) return false;
          continue;
        }
        return false;
      }
    }
    // send may take just part of the data; the loop goes on from the first byte not taken.
    p += n;
    length -= size_t(n);
  }
  return true;
}

// Returns as soon as some bytes are in: their count, 0 at the end of the stream, -1 on timeout or
// another error.
long TransportClient::RawRead(void* data, size_t length, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (m_pSSL) {
      ERR_clear_error();
      // Reading comes before polling because decrypted bytes can already wait inside the SSL
      // object, where poll on the descriptor would not see them.
      int r = SSL_read(m_pSSL, data, int(length > 0x40000000 ? 0x40000000 : length));
      if (r > 0) return r;
      int e = SSL_get_error(m_pSSL, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(m_fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return -1;
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      // An end without a close notification is an end too.
      if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) return 0;
      return -1;
    }
    long n = recv(m_fd, data, length, 0);
    if (n >= 0) return n;
    // A reset counts as the end of the stream, like an abrupt end under TLS.
    if (errno == ECONNRESET) return 0;
    if (errno != EAGAIN && errno != EINTR) return -1;
    if (!WaitFd(m_fd, POLLIN, deadline)) return -1;
  }
}

bool TransportClient::RawReadExact(void* data, size_t length, int timeoutMs) {
  return ReadAll(data, length, timeoutMs, [this](void* d, size_t n, int t) { return RawRead(d, n, t); });
}

bool TransportClient::Upgrade(uint16_t port) {
  std::string request = "GET " + m_options.resource +
                        " HTTP/1.1\r\n"
                        "Host: 127.0.0.1:" +
                        std::to_string(port) +
                        "\r\n"
                        "Upgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  if (!m_options.subprotocols.empty()) request += "Sec-WebSocket-Protocol: " + m_options.subprotocols + "\r\n";
  request += "\r\n";
  if (!RawWrite(request.data(), request.size())) return false;
  m_response.clear();
  // Byte by byte, so that no frame byte after the header is taken.
  int64_t deadline = NowMs() + m_options.timeoutMs;
  // The cap stops a peer that never sends the blank line from growing the response without end.
  while (m_response.size() < 16384) {
    char c;
    if (!RawReadExact(&c, 1, int(std::max<int64_t>(0, deadline - NowMs())))) return false;
    m_response += c;
    // The size test comes first, as size() - 4 would wrap on a shorter response.
    if (m_response.size() >= 4 && m_response.compare(m_response.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  // The status line alone decides; the other header fields stay in m_response for the test to
  // inspect.
  return m_response.compare(0, 12, "HTTP/1.1 101") == 0;
}

bool TransportClient::SendToken(const uint8_t* token, size_t length) {
  // The length has to fit 16 bits. A token of 300 bytes (0x012c) starts with 2c 01.
  std::vector<uint8_t> b(2 + length);
  b[0] = uint8_t(length & 0xff);
  b[1] = uint8_t(length >> 8);
  if (length) memcpy(b.data() + 2, token, length);
  return Write(b.data(), b.size());
}

bool TransportClient::WriteRaw(const void* data, size_t length) { return RawWrite(data, length); }

bool TransportClient::Write(const void* data, size_t length) {
  if (!m_options.websocket) return RawWrite(data, length);
  std::vector<uint8_t> f;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
  f.reserve(length + 14);
  f.push_back(0x82);  // FIN, binary
  // The length takes the shortest form, big-endian: 125 fits the second byte, 300 becomes 126 then
  // 01 2c, and 65536 becomes 127 then eight bytes. The 0x80 bit marks the payload as masked, which
  // the protocol demands of clients.
  if (length < 126) {
    f.push_back(uint8_t(0x80 | length));
  } else if (length < 65536) {
    f.push_back(0x80 | 126);
    f.push_back(uint8_t(length >> 8));
    f.push_back(uint8_t(length));
  } else {
    f.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) f.push_back(uint8_t(uint64_t(length) >> (8 * i)));
  }
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.insert(f.end(), mask, mask + 4);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t at = f.size();
  f.resize(at + length);
  uint8_t* q = f.data() + at;
  // Eight bytes at a time; the key repeats every four.
  uint64_t key8;
  uint8_t k[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
  // Key and data are both loaded with memcpy, so the XOR pairs the right bytes in either byte
  // order and needs no alignment.
  memcpy(&key8, k, 8);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    w ^= key8;
    memcpy(q + i, &w, 8);
  }
  // i is a multiple of 8 here, so the mask is still in step: with 11 bytes, bytes 8 to 10 use
  // mask[0] to mask[2].
  for (; i < length; ++i) q[i] = p[i] ^ mask[i & 3];
  return RawWrite(f.data(), f.size());
}

bool TransportClient::NextMessage(int timeoutMs, uint8_t* direct, size_t directRoom, size_t* directGot) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    // One deadline covers all parts of a frame and any control frames skipped before it.
    auto left = [&] { return int(std::max<int64_t>(0, deadline - NowMs())); };
    uint8_t h[2];
    if (!RawReadExact(h, 2, left())) return false;
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      uint8_t e[2];
      if (!RawReadExact(e, 2, left())) return false;
      len = (uint64_t(e[0]) << 8) | e[1];
    } else if (len == 127) {
      uint8_t e[8];
      if (!RawReadExact(e, 8, left())) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | e[i];
    }
    // Refused before the payload is allocated, so a corrupt length cannot ask for a huge buffer.
    if (len > (uint64_t(1) << 31)) return false;
    uint8_t mask[4] = {0, 0, 0, 0};
    bool masked = h[1] & 0x80;
    if (masked && !RawReadExact(mask, 4, left())) return false;
    int opcode = h[0] & 0x0f;
    // Continuation, text and binary frames all count as stream bytes, so a fragmented message is
    // simply joined up by the reads.
    bool data = opcode == 0 || opcode == 1 || opcode == 2;
    // A data frame that fits goes straight to the caller.
    if (data && !masked && direct && len <= directRoom) {
      if (len && !RawReadExact(direct, len, left())) return false;
      *directGot = size_t(len);
      return true;
    }
    std::vector<uint8_t> payload(len);
    if (len && !RawReadExact(payload.data(), len, left())) return false;
    if (masked)
      for (size_t i = 0; i < len; ++i) payload[i] ^= mask[i & 3];
    if (opcode == 8) {
      // The code is big-endian: 03 e8 is 1000. 1005 is the protocol's value for a close frame
      // without a code.
      m_closeCode = len >= 2 ? (payload[0] << 8) | payload[1] : 1005;
      m_closeReason.assign(payload.begin() + (len >= 2 ? 2 : 0), payload.end());
      // Lets ReadSome tell this orderly end (0) from a timeout or error (-1), as both return false
      // here.
      m_ended = true;
      return false;
    }
    if (data) {
      if (m_inOffset == m_in.size()) {
        m_in.clear();
        // The offset must go back with the clear, or the next payload would be read from its
        // middle.
        m_inOffset = 0;
      }
      if (m_in.empty())
        m_in.swap(payload);
      else
        m_in.insert(m_in.end(), payload.begin(), payload.end());
      // Zero tells the caller that the bytes, if there are any, are in m_in.
      if (directGot) *directGot = 0;
      return true;
    }
    // Ping and pong frames carry no session bytes.
  }
}

long TransportClient::ReadSome(void* data, size_t length, int timeoutMs) {
  if (!m_options.websocket) return RawRead(data, length, timeoutMs);
  // Empty data frames carry nothing: wait for the next.
  while (m_inOffset == m_in.size()) {
    size_t direct = 0;
    // Frames are fetched only once m_in is used up, so bytes read straight into data cannot
    // overtake buffered ones. After a close frame the socket is not read again.
    if (m_ended || !NextMessage(timeoutMs, static_cast<uint8_t*>(data), length, &direct)) return m_ended ? 0 : -1;
    if (direct > 0) return long(direct);
  }
  // A 600-byte frame read with room for 256 comes out as 256, 256 and 88 bytes.
  size_t n = std::min(length, m_in.size() - m_inOffset);
  memcpy(data, m_in.data() + m_inOffset, n);
  m_inOffset += n;
  return long(n);
}

bool TransportClient::Echoes(const std::string& text, int timeoutMs) {
  std::string back(text.size(), '\0');
  return Write(text.data(), text.size()) && ReadExact(&back[0], back.size(), timeoutMs) && back == text;
}

bool TransportClient::ReadExact(void* data, size_t length, int timeoutMs) {
  return ReadAll(data, length, timeoutMs, [this](void* d, size_t n, int t) { return ReadSome(d, n, t); });
}

bool TransportClient::WaitClosedSilently(int timeoutMs) {
  uint8_t b[256];
  long n = ReadSome(b, sizeof b, timeoutMs);
  // Data gives a positive count and a timeout -1, so both make this false.
  return n == 0;
}

}  // namespace kit
