/*
 * Creates a connected socket pair and wraps the near descriptor in a Stream, while keeping both
 * numbers itself. Each close method sets its number to -1, so closing an end early and then
 * destroying the pair closes it once.
 */
#include "tests/support/streampair.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace kit {

SocketStreamPair::SocketStreamPair(bool farNonBlocking) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  m_near = fds[0];
  m_far = fds[1];
  fcntl(m_near, F_SETFL, O_NONBLOCK);
  if (farNonBlocking) fcntl(m_far, F_SETFL, O_NONBLOCK);
  m_pNear.reset(new stream::posix::fd::Stream(m_near));
}

SocketStreamPair::~SocketStreamPair() {
  CloseNear();
  CloseFar();
}

void SocketStreamPair::CloseFar() {
  if (m_far >= 0) close(m_far);
  m_far = -1;
}

void SocketStreamPair::CloseNear() {
  if (m_near >= 0) close(m_near);
  m_near = -1;
}

}  // namespace kit
