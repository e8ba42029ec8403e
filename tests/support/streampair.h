// A connected AF_UNIX stream socket pair for tests: the near end is the
// non-blocking stream the code under test reads and writes, the far end a
// plain descriptor for the test's own peer (blocking unless asked otherwise,
// so a peer thread can send and receive whole). Both ends close when the pair
// goes.
#pragma once

#include <memory>

#include "framework/stream/fdstream.h"

namespace kit {

class SocketStreamPair {
 public:
  explicit SocketStreamPair(bool farNonBlocking = false);
  ~SocketStreamPair();

  stream::posix::fd::Stream& Near() { return *m_pNear; }
  int NearFd() const { return m_near; }
  int FarFd() const { return m_far; }
  // Closes the far end now: the near end then reads end of stream.
  void CloseFar();
  // Closes the near end now; its stream must not be used after this.
  void CloseNear();

 private:
  SocketStreamPair(const SocketStreamPair&) = delete;
  SocketStreamPair& operator=(const SocketStreamPair&) = delete;
  int m_near = -1;
  int m_far = -1;
  std::unique_ptr<stream::posix::fd::Stream> m_pNear;
};

}  // namespace kit
