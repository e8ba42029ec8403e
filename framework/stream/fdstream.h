// Streams over a file descriptor that they neither own nor close. Writes never
// raise SIGPIPE: a vanished reader is end of stream.
#pragma once

#include "framework/stream/stream.h"
#include "runtime/pool.h"

namespace stream {
namespace posix {
namespace fd {

class InputStream : public IWaitableInputStream {
 public:
  explicit InputStream(int fd);
  // read(2) into the free room. EAGAIN raises stream::WouldBlockException;
  // 0 bytes, no room or ECONNRESET raise stream::EOSException; other errors
  // exception::RCException with the socket family's code.
  void Read(buffer::VarBuffer& b) override;
  waitable::WaitObject AsWaitObject() override { return &m_wait.wait; }
  int GetFd() const { return m_wait.fd; }

 private:
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  QELPosixFdWait m_wait;
};

class OutputStream : public IWaitableOutputStream {
 public:
  explicit OutputStream(int fd);
  // One write of the whole buffer; returns the count taken. EAGAIN raises
  // stream::WouldBlockException; EPIPE and ECONNRESET stream::EOSException;
  // other errors exception::RCException with the socket family's code.
  uint64_t Write(const buffer::Buffer& b) override;
  waitable::WaitObject AsWaitObject() override { return &m_wait.wait; }
  int GetFd() const { return m_wait.fd; }

 private:
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  QELPosixFdWait m_wait;
  // Learnt on the first write: sockets take MSG_NOSIGNAL, anything else
  // writes with SIGPIPE blocked.
  enum class Kind { UNKNOWN, SOCKET, OTHER } m_kind = Kind::UNKNOWN;
};

// Both directions over one descriptor (a socket-pair end, or standard input
// used for reading and writing).
class Stream : public WaitableIOStream {
 public:
  explicit Stream(int fd) : m_input(fd), m_output(fd) {
    Attach(static_cast<IWaitableInputStream&>(m_input));
    Attach(static_cast<IWaitableOutputStream&>(m_output));
  }
  InputStream& GetInput() { return m_input; }
  OutputStream& GetOutput() { return m_output; }

 private:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  InputStream m_input;
  OutputStream m_output;
};

}  // namespace fd
}  // namespace posix
}  // namespace stream
