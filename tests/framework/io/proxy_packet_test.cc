// The audio relay's shape: the proxy between length-prefixed packets on one
// side and a plain byte stream on the other, over real socket pairs and the
// real packet layer. Packets larger than the proxy's buffer go whole; bytes
// read from the plain side come back as packets no larger than the buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/stream/packetized/packetized.h"
#include "framework/dispatch/dispatch.h"
#include "framework/io/proxy.h"
#include "framework/stream/fdstream.h"
#include "tests/kit/loop.h"
#include "tests/support/streampair.h"

namespace {

bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

bool ReadAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

TEST(ProxyPackets, PacketsToBytesAndBack) {
  kit::SocketStreamPair pa, pb;
  const size_t kBuffer = 307200;
  const std::vector<size_t> sizes = {1, 1000, 400000, 5, kBuffer, kBuffer + 1, 2 << 20};
  std::string up;  // payloads in order
  for (size_t i = 0; i < sizes.size(); ++i) up += Pattern(sizes[i], unsigned(i));
  const std::string down = Pattern(3 << 20, 99);

  // The packet peer: sends the packets, then collects packets until the
  // whole down stream arrived.
  std::string gotDown;
  std::atomic<size_t> gotDownSize{0};
  size_t largestDownPacket = 0, emptyDownPackets = 0;
  std::thread packetPeer([&] {
    for (size_t i = 0, off = 0; i < sizes.size(); off += sizes[i], ++i) {
      uint8_t len[4] = {uint8_t(sizes[i]), uint8_t(sizes[i] >> 8), uint8_t(sizes[i] >> 16), uint8_t(sizes[i] >> 24)};
      if (!WriteAll(pa.FarFd(), len, 4) || !WriteAll(pa.FarFd(), up.data() + off, sizes[i])) return;
    }
    while (gotDown.size() < down.size()) {
      uint8_t len[4];
      if (!ReadAll(pa.FarFd(), len, 4)) return;
      size_t n = size_t(len[0]) | size_t(len[1]) << 8 | size_t(len[2]) << 16 | size_t(len[3]) << 24;
      if (n > (64u << 20)) return;
      std::string payload(n, '\0');
      if (!ReadAll(pa.FarFd(), &payload[0], n)) return;
      largestDownPacket = std::max(largestDownPacket, n);
      emptyDownPackets += n == 0;
      gotDown += payload;
      gotDownSize = gotDown.size();
    }
  });
  // The byte peer: sends the down stream, reads the up stream.
  std::string gotUp(up.size(), '\0');
  std::atomic<bool> upComplete{false};
  std::thread bytePeer([&] {
    std::thread sender([&] { WriteAll(pb.FarFd(), down.data(), down.size()); });
    upComplete = ReadAll(pb.FarFd(), &gotUp[0], gotUp.size());
    sender.join();
  });

  stream::posix::fd::Stream &byteSide = pa.Near(), &plainSide = pb.Near();
  std::unique_ptr<stream::packetized::Stream> packets;
  std::unique_ptr<io::Proxy> proxy;
  waitable::Timer check, watchdog;
  std::function<void()> poll;
  kit::RunInLoop([&] {
    packets.reset(new stream::packetized::Stream(byteSide));
    proxy.reset(new io::Proxy(*packets, plainSide, true, kBuffer, false));
    watchdog.SetDelay(30ull * 1000000000ull);
    dispatch::Dispatch(
        watchdog,
        [&] {
          ADD_FAILURE() << "relay incomplete at the time limit";
          shutdown(pa.FarFd(), SHUT_RDWR);
          shutdown(pb.FarFd(), SHUT_RDWR);
          dispatch::DispatcherBase::Get()->RemoveAll();
          proxy.release();
          packets.release();
        },
        true);
    // Done once both peers have what they expect.
    poll = [&] {
      if (upComplete && gotDownSize >= down.size()) {
        proxy.reset();
        packets.reset();
        dispatch::Undispatch(watchdog);
        return;
      }
      check.SetDelay(5000000);
      dispatch::Dispatch(check, poll, true);
    };
    poll();
  });
  packetPeer.join();
  bytePeer.join();
  EXPECT_TRUE(upComplete);
  EXPECT_TRUE(gotUp == up) << "packets relayed as bytes differ";
  EXPECT_TRUE(gotDown == down) << "bytes relayed as packets differ";
  EXPECT_LE(largestDownPacket, kBuffer);
  EXPECT_EQ(0u, emptyDownPackets);
}

}  // namespace
