// One viewer connection for display tests: the server's multiplexer and
// display-protocol encoder on one end of a socket pair, the kit's channels on
// the other, a checking upstream above the encoder.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/mux/mux.h"
#include "framework/stream/fdstream.h"
#include "framework/waitable/waitable.h"
#include "tests/kit/channels.h"
#include "tests/kit/display.h"
#include "tests/kit/loop.h"
#include "tests/zel/support/fakedisplay.h"
#include "zel/protocol/encode/display.h"

namespace kit {

struct Info : zel::protocol::encode::IStreamInfo {
  uint64_t latency = 0;
  uint64_t Latency() override { return latency; }
};

// One viewer connection: the server's multiplexer and encoder on one end of
// a socket pair, the kit's channels on the other, a checking upstream above.
struct Connection {
  struct Fds {
    int server = -1, viewer = -1;
    Fds() {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
      server = fds[0];
      viewer = fds[1];
      fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    }
    ~Fds() {
      close(server);
      close(viewer);
    }
  } fds;
  Info info;
  stream::posix::fd::Stream stream{fds.server};
  common::mux::Mux mux{stream};
  zel::protocol::encode::Display encoder;
  kit::Upstream upstream{encoder};
  kit::Channels viewer{kit::FdLink(fds.viewer)};

  explicit Connection(zel::protocol::encode::Release release = zel::protocol::encode::Release::OnAcknowledgement)
      : encoder(mux, info, release) {}

  zel::ISurface& Surface() { return encoder.AsDisplaySurface().AsSurface(); }
  bool Ready() { return waitable::WaitFor(Surface(), false); }

  // The next message of a channel (fails the test when none comes).
  Bytes Next(uint8_t channel) {
    std::optional<Bytes> m = viewer.Receive(channel, 5000);
    EXPECT_TRUE(m.has_value()) << "nothing on channel " << int(channel);
    return m ? *m : Bytes();
  }
  kit::display::Primitive NextPrimitive() {
    std::optional<kit::display::Primitive> p = kit::display::ParsePrimitive(Next(kit::display::PRIMITIVES));
    EXPECT_TRUE(p.has_value());
    return p ? *p : kit::display::Primitive();
  }
  // The viewer answers wire id; waits until upstream id has its answer.
  void Ack(uint32_t wireId, uint32_t value, zel::IAction::Id upstreamId) {
    ASSERT_TRUE(viewer.SendAcks({{wireId, value}}));
    ASSERT_TRUE(kit::RunUntil([&] { return upstream.Answered(upstreamId); }));
  }
  // Lets the viewer read until the server has nothing left to send.
  void Drain() {
    ASSERT_TRUE(kit::RunUntil([&] {
      viewer.Poll(0);
      return mux.GetBufferedOutput() == 0;
    }));
  }
};

}  // namespace kit
