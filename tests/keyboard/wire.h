// A socket pair whose server end is read as packets, as a stand-alone
// keyboard connection is; the test writes the viewer's bytes on the other end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "common/stream/packetized/packetized.h"
#include "framework/stream/fdstream.h"
#include "tests/kit/channels.h"

namespace kit {

struct PacketWire {
  int fds[2] = {-1, -1};
  std::unique_ptr<stream::posix::fd::Stream> bytes;
  std::unique_ptr<stream::packetized::Stream> packets;

  // Inside a running loop: the packet input starts reading at once.
  PacketWire() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
    bytes.reset(new stream::posix::fd::Stream(fds[0]));
    packets.reset(new stream::packetized::Stream(*bytes));
  }
  ~PacketWire() {
    packets.reset();
    bytes.reset();
    CloseViewer();
    close(fds[0]);
  }
  bool Raw(const Bytes& b) { return write(fds[1], b.data(), b.size()) == ssize_t(b.size()); }
  bool Send(const Bytes& payload) { return Raw(Frame(payload)); }
  void CloseViewer() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
};

}  // namespace kit
