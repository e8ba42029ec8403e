// A multiplexer on an accepted loopback TCP connection, with the viewer
// connected through the test kit: messages of many sizes echoed on a channel,
// acknowledgement records on channel 2, and the viewer's end marker ending
// the session.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/mux/mux.h"
#include "common/mux/queued/packetizedoutputstream.h"
#include "framework/dispatch/registration.h"
#include "framework/network/network.h"
#include "tests/kit/channels.h"
#include "tests/kit/loop.h"

namespace {

TEST(MuxLoopback, EchoAcknowledgementsAndEndMarker) {
  const std::vector<size_t> sizes = {1, 100, 4096, 70000, 1 << 20};
  std::vector<std::string> acks;
  kit::RunInLoop([&] {
    // Port 0 lets the system pick a free port; it is read back from the listener's binding below,
    // before the viewer connects.
    network::Listener listener(
        network::tcp::ipv4::Binding(network::tcp::Address::Loopback(network::Address::Protocol::IPV4, 0), true, true),
        4);
    network::Acceptor acceptor(listener);
    const uint16_t port = network::tcp::Address(listener.GetBinding().GetAddress()).GetPort();
    int fd = kit::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kit::RunUntil([&] { return waitable::WaitFor(acceptor, false); }));
    network::Connection conn = acceptor.MoveConnection();
    conn.GetBinding().GetSocket().SetBlocking(false);
    {
      common::mux::Mux mux(conn.GetStream());
      common::mux::Stream echo(mux, 10), ackChannel(mux, 2);
      common::mux::queued::PacketizedStream echoOut(echo);
      // Twice the largest message (1 << 20), so each message fits in one read. Both handlers use
      // this buffer, and each passes on or copies its bytes before it returns.
      std::vector<uint8_t> buf(2 << 20);
      // Echoes one message per dispatch. The reply goes through the queued stream, which holds
      // messages the connection can't take yet. Reading the end marker raises EOSException here,
      // which is expected and ends the handler quietly.
      dispatch::Dispatched onEcho(echo.WaitableInput(), [&] {
        buffer::VarBuffer b(buf.data(), 0, buf.size());
        try {
          echo.Read(b);
          echoOut.Write(b.AsBuffer());
        } catch (stream::WouldBlockException&) {
        } catch (stream::EOSException&) {
        }
      });
      dispatch::Dispatched onAck(ackChannel.WaitableInput(), [&] {
        buffer::VarBuffer b(buf.data(), 0, buf.size());
        try {
          ackChannel.Read(b);
          acks.emplace_back(reinterpret_cast<const char*>(b.Data()), size_t(b.Filled()));
        } catch (stream::WouldBlockException&) {
        } catch (stream::EOSException&) {
        }
      });

      kit::Channels viewer(kit::FdLink(fd));
      for (size_t size : sizes) {
        SCOPED_TRACE(size);
        kit::Bytes m(size);
        // The pattern starts at the size modulo 256 and steps by 7, so size 100 gives 100, 107,
        // 114. Lost or shifted bytes then show up in the comparison.
        for (size_t i = 0; i < size; ++i) m[i] = uint8_t(i * 7 + size);
        ASSERT_TRUE(viewer.Send(10, m));
        auto back = viewer.Receive(10, 10000);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == m);
      }
      // Both records travel in a single message, so exactly one entry is expected in acks.
      ASSERT_TRUE(viewer.SendAcks({{1, 0xFFFFFFFF}, {0x7FFF, 5}}));
      EXPECT_TRUE(kit::RunUntil([&] { return !acks.empty(); }));
      ASSERT_TRUE(viewer.SendEnd(10));
      // The session ends when the echo handler reads the marker, not when the viewer sends it, so
      // the loop has to keep running here.
      EXPECT_TRUE(kit::RunUntil([&] { return mux.IsEnded(); }));
      EXPECT_FALSE(viewer.Bad());
    }
    close(fd);
  });
  ASSERT_EQ(1u, acks.size());
  // Each record is two 32-bit little-endian values, so 0x7FFF becomes ff 7f 00 00. The explicit
  // length of 16 keeps the zero bytes, which would otherwise cut the string short.
  EXPECT_EQ(std::string("\x01\x00\x00\x00\xff\xff\xff\xff\xff\x7f\x00\x00\x05\x00\x00\x00", 16), acks[0]);
}

}  // namespace
