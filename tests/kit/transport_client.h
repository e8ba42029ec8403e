// Viewer side of the session transports for tests: TCP, TLS (plain OpenSSL),
// WebSocket (own minimal RFC 6455 client framing) and the token header.
// Blocking calls with deadlines; independent of the server's classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace kit {

// A connected TCP socket to 127.0.0.1:port, or -1.
int TcpConnect(uint16_t port);

class TransportClient {
 public:
  struct Options {
    bool tls = false;
    bool websocket = false;
    // Sec-WebSocket-Protocol offered; empty offers none.
    std::string subprotocols = "binary";
    std::string resource = "/";
    // TLS max_fragment_length code (1: 512 ... 4: 4096); 0 none.
    int maxFragmentLength = 0;
    int timeoutMs = 5000;
    // Called once the TCP connection is up, before any handshake.
    std::function<void()> onTcpConnected;
  };

  TransportClient() = default;
  ~TransportClient();
  TransportClient(const TransportClient&) = delete;
  TransportClient& operator=(const TransportClient&) = delete;

  // TCP connect, TLS handshake and WebSocket upgrade as the options ask.
  bool Connect(uint16_t port, const Options& options);
  bool Connect(uint16_t port) { return Connect(port, Options()); }

  // The token header (u16 little-endian length) and the token, in one write.
  bool SendToken(const uint8_t* token, size_t length);
  // Bytes on the session stream: raw, or one binary message with WebSocket.
  bool Write(const void* data, size_t length);
  // Below the WebSocket framing: raw bytes on the TLS or TCP stream.
  bool WriteRaw(const void* data, size_t length);
  // Exactly n bytes of the session stream, or false (timeout, end, error).
  bool ReadExact(void* data, size_t length, int timeoutMs = 5000);
  // Writes text and reads the same bytes back from an echoing peer.
  bool Echoes(const std::string& text, int timeoutMs = 5000);
  // Up to n bytes: the count, 0 at the end of the stream, -1 on timeout or error.
  long ReadSome(void* data, size_t length, int timeoutMs = 5000);
  // True when the peer ends the stream within the time, having sent nothing.
  bool WaitClosedSilently(int timeoutMs);
  // Closes without any close notification or close frame.
  void Close();

  int Fd() const { return m_fd; }
  SSL* Ssl() const { return m_pSSL; }
  const std::string& HandshakeResponse() const { return m_response; }
  // The close frame received (WebSocket): code and reason; -1 when none.
  int CloseCode() const { return m_closeCode; }
  const std::string& CloseReason() const { return m_closeReason; }

 private:
  bool RawWrite(const void* data, size_t length);
  long RawRead(void* data, size_t length, int timeoutMs);
  bool RawReadExact(void* data, size_t length, int timeoutMs);
  bool Upgrade(uint16_t port);
  // The next data frame: read into direct when it fits there (its size in
  // *directGot), else appended to m_in.
  bool NextMessage(int timeoutMs, uint8_t* direct = nullptr, size_t directRoom = 0, size_t* directGot = nullptr);

  int m_fd = -1;
  SSL_CTX* m_pCtx = nullptr;
  SSL* m_pSSL = nullptr;
  Options m_options;
  std::string m_response;
  std::vector<uint8_t> m_in;  // decoded WebSocket bytes not yet read
  size_t m_inOffset = 0;
  bool m_ended = false;
  int m_closeCode = -1;
  std::string m_closeReason;
};

}  // namespace kit
