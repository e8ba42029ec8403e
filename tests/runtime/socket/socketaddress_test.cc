// Addresses and host-name look-ups of the runtime layer.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/socketaddress.h"
#include "runtime/socketerrno.h"

namespace {

// Version 0 is IPv4 and 1 is IPv6. The caller passes the port in host byte order, and a failed
// call is reported here while the zeroed record is still returned.
QELSocketAddress Make(int version, uint16_t port, bool loopback) {
  QELSocketAddress a;
  memset(&a, 0, sizeof(a));
  QELRC rc = loopback ? QELSocketAddressGetAddressLoopback(&a, version, port)
                      : QELSocketAddressGetAddressAny(&a, version, port);
  EXPECT_EQ(0, rc);
  return a;
}

std::string Text(const QELSocketAddress& a) {
  // Room to spare: the longest plain IPv6 address is 39 characters, and brackets, colon and a
  // five-digit port add 8 more.
  char buf[96];
  EXPECT_EQ(0, QELSocketAddressToString(&a, buf, sizeof(buf)));
  return buf;
}

TEST(SocketAddress, AnyAndLoopbackByVersion) {
  struct Case {
    int version;
    bool loopback;
    uint16_t port;
    const char* text;
    size_t length;
  } cases[] = {
      {0, false, 0, "0.0.0.0:0", 16},
      {0, true, 9872, "127.0.0.1:9872", 16},
      {1, false, 443, "[::]:443", 28},
      {1, true, 65535, "[::1]:65535", 28},
  };
  // Each address is checked as text and through its getters, so a wrong family, port or length
  // shows up separately. The lengths 16 and 28 are the sizes of sockaddr_in and sockaddr_in6.
  for (const Case& c : cases) {
    QELSocketAddress a = Make(c.version, c.port, c.loopback);
    EXPECT_EQ(c.text, Text(a));
    int version = -1;
    EXPECT_EQ(0, QELSocketAddressGetProtocolVersion(&a, &version));
    EXPECT_EQ(c.version, version);
    uint16_t port = 0;
    EXPECT_EQ(0, QELSocketAddressGetPort(&a, &port));
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.length, QELSocketAddressGetLength(&a));
  }
  // The port is kept in network byte order inside the record.
  QELSocketAddress a = Make(0, 0x1234, true);
  // The bytes in memory are 12 34, which a little-endian machine reads as 0x3412; comparing with
  // plain 0x1234 would fail there.
  EXPECT_EQ(htons(0x1234), reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port);
  QELSocketAddress b;
  memset(&b, 0, sizeof(b));
  // Version 2 is refused. The record was zeroed before, so its family is neither IPv4 nor IPv6 and
  // the version getter below refuses it too.
  EXPECT_EQ(QELRC(0x80010004u), QELSocketAddressGetAddressAny(&b, 2, 1));
  int version = -1;
  EXPECT_EQ(QELRC(0x80010004u), QELSocketAddressGetProtocolVersion(&b, &version));
}

TEST(SocketAddress, Equality) {
  QELSocketAddress v4a = Make(0, 80, true), v4b = Make(0, 80, true), v4port = Make(0, 81, true),
                   v4any = Make(0, 80, false), v6a = Make(1, 80, true), v6b = Make(1, 80, true),
                   v6port = Make(1, 81, true);
  struct Case {
    const QELSocketAddress* a;
    const QELSocketAddress* b;
    bool equal;
  } cases[] = {
      {&v4a, &v4b, true}, {&v4a, &v4port, false}, {&v4a, &v4any, false},
      {&v6a, &v6b, true}, {&v6a, &v6port, false}, {&v4a, &v6a, false},
  };
  // The unequal pairs differ in one respect each: port, address or family. The last pair has
  // loopback and port 80 on both sides, so the family alone must tell them apart.
  for (const Case& c : cases)
    EXPECT_EQ(c.equal, bool(QELSocketAddressIsEqual(c.a, c.b))) << Text(*c.a) << " " << Text(*c.b);
}

TEST(SocketAddressDeath, ForeignFamilyIsABrokenInvariant) {
  QELSocketAddress a;
  memset(&a, 0, sizeof(a));
  a.addr.ss_family = AF_UNIX;
  uint16_t port;
  // The call has to end the process, which gtest runs in a child, and the pattern is matched
  // against what that child prints to stderr. The 2 is AF_INET.
  EXPECT_DEATH(QELSocketAddressGetPort(&a, &port), "ss_family == 2");
}

TEST(SocketLookup, LocalhostForIPv4Stream) {
  size_t count = 0;
  // With a null buffer the call only reports how many entries there are. The second call passes
  // that number in as the room and gets the number filled back in the same variable.
  ASSERT_EQ(0, QELSocketAddressesGetFromHostnameForVersion("localhost", 4242, 0, 0, nullptr, &count));
  ASSERT_GE(count, 1u);
  std::vector<QELSocketAddress> out(count);
  size_t filled = count;
  ASSERT_EQ(0, QELSocketAddressesGetFromHostnameForVersion("localhost", 4242, 0, 0, out.data(), &filled));
  ASSERT_EQ(count, filled);
  EXPECT_EQ("127.0.0.1:4242", Text(out[0]));
  EXPECT_EQ(QELRC(0x80010004u), QELSocketAddressesGetFromHostnameForVersion("localhost", 1, 2, 0, nullptr, &count));
  EXPECT_EQ(QELRC(0x80010004u), QELSocketAddressesGetFromHostnameForVersion("localhost", 1, 0, 3, nullptr, &count));
}

TEST(SocketLookup, CountNeverExceedsTheRoomGiven) {
  // The all-types look-up lists each address once per socket type, so
  // "localhost" gives more entries than one slot holds.
  size_t total = 0;
  ASSERT_EQ(0, QELSocketAddressesGetFromHostname("localhost", 7, nullptr, &total));
  ASSERT_GE(total, 2u);
  // With a total of 3 the rooms are 0, 1, 2, 3 and 5, giving counts 0, 1, 2, 3 and 3, and
  // QELRC_MORE for the first three. Room 0 with a real buffer thus differs from the null query
  // above, which returns 0.
  for (size_t room : {size_t(0), size_t(1), total - 1, total, total + 2}) {
    // One slot more than the call is told about; it serves as the guard and also keeps data()
    // usable when room is 0.
    std::vector<QELSocketAddress> out(room + 1);
    memset(out.data(), 0xAB, out.size() * sizeof(QELSocketAddress));
    size_t count = room;
    QELRC rc = QELSocketAddressesGetFromHostname("localhost", 7, out.data(), &count);
    EXPECT_EQ(std::min(room, total), count) << "room " << room;
    EXPECT_EQ(room < total ? QELRC_MORE : QELRC_OK, rc) << "room " << room;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ("127.0.0.1:7", Text(out[i]));
    // The slot behind the room is untouched.
    const uint8_t* guard = reinterpret_cast<const uint8_t*>(&out[room]);
    for (size_t i = 0; i < sizeof(QELSocketAddress); ++i) ASSERT_EQ(0xAB, guard[i]) << "room " << room;
  }
}

TEST(SocketLookup, FailureCodes) {
  size_t count = 0;
  // The .invalid domain is reserved and has no hosts. The resolver must answer that the name is
  // unknown: a temporary failure would give 0x8001000d instead.
  EXPECT_EQ(QELRC(0x80010017u), QELSocketAddressesGetFromHostname("no-such-host.invalid", 1, nullptr, &count));
  struct Case {
    int eai;
    QELRC code;
  } cases[] = {{EAI_NONAME, QELRC(0x80010017u)},
               {EAI_AGAIN, QELRC(0x8001000du)},
               {EAI_FAIL, QELRC(0x8001000eu)},
               {EAI_MEMORY, -3},
               {EAI_SERVICE, -1},
               {EAI_FAMILY, -1}};
  // Checks the mapping directly, since a real look-up can't be made to fail in all these ways.
  // EAI_MEMORY shares -3 with ENOMEM, and the last two rows show errors without a code of their
  // own.
  for (const Case& c : cases) EXPECT_EQ(c.code, QELSocketMapAddrInfoError(c.eai)) << c.eai;
}

}  // namespace
