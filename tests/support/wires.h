// Server ends of socket pairs for decoder tests, built inside a running loop:
// read as bytes (a stand-alone pointer connection), as packets (a stand-alone
// keyboard connection) or as one channel of a multiplexer (a session). The
// test writes the viewer's bytes on the other end. Header-only: a test links
// what it uses.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "common/mux/mux.h"
#include "common/stream/packetized/packetized.h"
#include "framework/stream/fdstream.h"
#include "tests/kit/channels.h"

namespace kit {

struct ByteWire {
  int fds[2] = {-1, -1};
  std::unique_ptr<stream::posix::fd::Stream> bytes;

  ByteWire() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
    bytes.reset(new stream::posix::fd::Stream(fds[0]));
  }
  virtual ~ByteWire() {
    bytes.reset();
    CloseViewer();
    close(fds[0]);
  }
  bool Raw(const Bytes& b) { return write(fds[1], b.data(), b.size()) == ssize_t(b.size()); }
  void CloseViewer() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
};

// The packet input starts reading at once.
struct PacketWire : ByteWire {
  std::unique_ptr<stream::packetized::Stream> packets{new stream::packetized::Stream(*bytes)};
  ~PacketWire() override { packets.reset(); }
  bool Send(const Bytes& payload) { return Raw(Frame(payload)); }
};

// One channel of a multiplexer; the viewer speaks channels through the kit.
struct ChannelWire : ByteWire {
  explicit ChannelWire(uint8_t id) : channel(mux, id) {}
  common::mux::Mux mux{*bytes};
  common::mux::Stream channel;
  Channels viewer{FdLink(fds[1])};
};

}  // namespace kit
