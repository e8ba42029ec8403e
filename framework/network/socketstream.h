// The byte streams of a connected socket: reads and writes go straight to
// recv and send on the caller's memory.
#pragma once

#include "framework/network/socket.h"
#include "framework/stream/stream.h"

namespace network {

class SocketInputStream : public stream::IWaitableInputStream {
 public:
  explicit SocketInputStream(SocketBase& socket) : m_pSocket(&socket) {}
  // Appends what is available; WouldBlockException when nothing is, EOSException
  // when the peer closed, network::Exception for other failures (a reset included).
  void Read(buffer::VarBuffer& b) override;
  ~SocketInputStream() override = default;
  waitable::WaitObject AsWaitObject() override;

 private:
  SocketBase* m_pSocket;
};

class SocketOutputStream : public stream::IWaitableOutputStream {
 public:
  explicit SocketOutputStream(SocketBase& socket) : m_pSocket(&socket) {}
  // Returns the count sent (possibly fewer than offered); WouldBlockException,
  // EOSException when the peer has gone, network::Exception otherwise.
  uint64_t Write(const buffer::Buffer& b) override;
  ~SocketOutputStream() override = default;
  waitable::WaitObject AsWaitObject() override;

 private:
  SocketBase* m_pSocket;
};

class SocketStream : public stream::WaitableIOStream {
 public:
  explicit SocketStream(SocketBase& socket);
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ~SocketStream() override = default;

  SocketBase& GetSocket() const { return *m_pSocket; }
  SocketInputStream& GetInput() { return m_input; }
  SocketOutputStream& GetOutput() { return m_output; }

 private:
  SocketBase* m_pSocket;
  SocketInputStream m_input;
  SocketOutputStream m_output;
};

}  // namespace network
