// Test harness: the layout decoder on channel 15 of a multiplexer over a
// socket pair, the viewer's side at the other end spoken by the test kit,
// and a second channel to show that the connection keeps flowing. Runs
// inside kit::RunInLoop.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/mux/mux.h"
#include "framework/stream/fdstream.h"
#include "multimon/protocol/encode/multimonitor.h"
#include "tests/kit/channels.h"
#include "tests/kit/loop.h"
#include "tests/kit/multimon.h"

namespace kit {

struct MonitorChannel {
  common::mux::Mux& mux;
  common::mux::Stream channel;
  common::mux::Stream keyboard;
  ::multimon::protocol::encode::MultiMonitor decoder;
  Channels& viewer;
  MonitorChannel(common::mux::Mux& m, Channels& v)
      : mux(m), channel(m, kit::multimon::CHANNEL), keyboard(m, 10), decoder(channel, 0xFFFFFFFF), viewer(v) {}
};

// body runs with the decoder's events enabled; they are disabled after it.
inline void WithMonitorChannel(const std::function<void(MonitorChannel&)>& body) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
  RunInLoop([&] {
    stream::posix::fd::Stream s(fds[0]);
    common::mux::Mux mux(s);
    Channels viewer(FdLink(fds[1]));
    MonitorChannel session(mux, viewer);
    session.decoder.EnableEvents();
    body(session);
    session.decoder.DisableEvents();
  });
  close(fds[0]);
  close(fds[1]);
}

}  // namespace kit
