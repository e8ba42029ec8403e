// The byte moving shared by the kit's scripted peers on a non-blocking
// descriptor: what waits to go out leaves as far as the descriptor takes it,
// what arrives is appended for the test to take. Never blocks. Inline, as
// the guest-side peer is built from the kit's sources without the kit.
#pragma once

#include <errno.h>
#include <sys/socket.h>

#include <string>

namespace kit {

// Sends from the front of out what fd takes and, when in is given, reads
// everything fd has into it. Sets closed once the other end has closed or
// failed; returns !closed.
inline bool PumpSocket(int fd, std::string& out, std::string* in, bool& closed) {
  while (!out.empty()) {
    ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    out.erase(0, size_t(n));
  }
  while (in && !closed) {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      in->append(buf, size_t(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
    break;
  }
  return !closed;
}

}  // namespace kit
