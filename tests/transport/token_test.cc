// Token layer: the length-prefixed token from the viewer's side, whole,
// split and byte by byte, and every way it can be wrong. Nothing is ever
// sent back; a failed connection is closed.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/loop.h"
#include "tests/kit/transport_client.h"
#include "tests/tools/echoservice.h"
#include "tests/tools/stack.h"
#include "tests/transport/served.h"
#include "transport/token/listener.h"
#include "transport/token/tokenserver.h"

using kit::SleepMs;

namespace {

// The length goes low byte first: 128 becomes 80 00 and 65535 becomes ff ff. Two bytes are all
// there is, so a larger n would lose its upper bits.
std::vector<uint8_t> Header(size_t n) { return {uint8_t(n & 0xff), uint8_t(n >> 8)}; }

// One way of authenticating and what has to come of it. send returns whether its writes succeeded,
// not whether the token was accepted; failure is compared with the text the echo service records.
struct Case {
  const char* name;
  bool tls, websocket;
  // Sends (part of) the authentication; the token is the right one.
  std::function<bool(kit::TransportClient&, const std::vector<uint8_t>&)> send;
  const char* failure;  // null: authenticated, "abc" after the token echoed
};

bool Raw(kit::TransportClient& c, const std::vector<uint8_t>& b) { return c.Write(b.data(), b.size()); }

// a is taken by value, so the caller's vector stays as it was and calls can be nested.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Case kCases[] = {
    {"Whole", false, false,
     [](kit::TransportClient& c, const std::vector<uint8_t>& t) {
       // The application's bytes follow in the same write.
       return Raw(c, Cat(Cat(Header(t.size()), t), {'a', 'b', 'c'}));
     },
     nullptr},
    {"HeaderThenToken", false, false,
     [](kit::TransportClient& c, const std::vector<uint8_t>& t) {
       bool ok = Raw(c, Header(t.size()));
       // The pause gives the server time to read the header by itself, before any token byte is
       // there.
       SleepMs(100);
       return ok && Raw(c, Cat(t, {'a', 'b', 'c'}));
     },
     nullptr},
    {"ByteByByte", false, false,
     [](kit::TransportClient& c, const std::vector<uint8_t>& t) {
       // 2 + 128 = 130 separate writes, so the server has to keep its place across both the header
       // and the token.
       std::vector<uint8_t> all = Cat(Header(t.size()), t);
       for (uint8_t b : all) {
         if (!Raw(c, {b})) return false;
         SleepMs(2);
       }
       return Raw(c, {'a', 'b', 'c'});
     },
     nullptr},
    {"OverTlsAndWebSocket", true, true,
     [](kit::TransportClient& c, const std::vector<uint8_t>& t) {
       // Split across two messages: header, then token and data.
       return Raw(c, Header(t.size())) && Raw(c, Cat(t, {'a', 'b', 'c'}));
     },
     nullptr},
    {"ShortByOne", false, false,
     [](kit::TransportClient& c, const std::vector<uint8_t>& t) {
       // Header and data agree on 127 bytes, so the message is complete; what is wrong is only
       // that the token should have 128.
       return Raw(c, Cat(Header(t.size() - 1), std::vector<uint8_t>(t.begin(), t.end() - 1)));
     },
     "token"},
    {"WrongByte", false, false,
     [](kit::TransportClient& c, const std::vector<uint8_t>& t) {
       std::vector<uint8_t> w = t;
       // One bit of one byte in the middle is flipped. The length is right, so only comparing the
       // contents can find it.
       w[77] ^= 0x01;
       return Raw(c, Cat(Header(w.size()), w));
     },
     "token"},
    {"LengthZero", false, false, [](kit::TransportClient& c, const std::vector<uint8_t>&) { return Raw(c, Header(0)); },
     "token"},
    {"Silence", false, false, [](kit::TransportClient&, const std::vector<uint8_t>&) { return true; }, "timeout"},
    {"LongAnnouncedFewSent", false, false,
     [](kit::TransportClient& c, const std::vector<uint8_t>&) {
       // 65535 is announced and three bytes follow. The expected failure is "timeout": the server
       // goes on waiting for the rest and does not reject the length when it reads it.
       return Raw(c, Cat(Header(65535), {1, 2, 3}));
     },
     "timeout"},
    {"HalfHeaderThenClose", false, false,
     [](kit::TransportClient& c, const std::vector<uint8_t>&) {
       // The low byte of a correct header (128 is 80 00), so the connection ends in the middle of
       // the length field.
       bool ok = Raw(c, {0x80});
       c.Close();
       return ok;
     },
     "eos"},
};

// googletest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Token : public ::testing::TestWithParam<Case> {};

TEST_P(Token, Authentication) {
  const Case& k = GetParam();
  const bool timesOut = k.failure && std::string(k.failure) == "timeout";
  tools::StackOptions o;
  o.tls = k.tls;
  o.websocket = k.websocket;
  o.token = true;
  std::atomic<bool> sent{false}, outcome{false};
  kit::RunInLoop([&] {
    kit::TestClock clock;
    tools::Stack stack(o);
    tools::EchoService echo(stack.GetListener());
    std::vector<uint8_t> token = stack.Token();
    ASSERT_EQ(128u, token.size());
    uint16_t port = stack.Port();
    kit::PeerThread peer([&, token, port](kit::PeerThread&) {
      kit::TransportClient c;
      kit::TransportClient::Options co;
      co.tls = k.tls;
      co.websocket = k.websocket;
      if (!c.Connect(port, co)) return;
      sent = k.send(c, token);
      if (k.failure) {
        // A case whose send has already closed the client has no descriptor left to watch. For the
        // others the server has to close the connection without sending anything first.
        outcome = c.Fd() < 0 || c.WaitClosedSilently(8000);
      } else {
        char b[3];
        // The echoed "abc" shows that the bytes behind the token reached the application, and that
        // no token bytes came with them.
        outcome = c.ReadExact(b, 3, 5000) && std::string(b, 3) == "abc";
      }
    });
    if (timesOut) {
      // Nothing happens until the time limit has passed.
      auto& listener = dynamic_cast<transport::token::Listener&>(stack.GetListener().AsListener());
      // The clock may only be moved once the server holds the connection as being in negotiation;
      // moved earlier, the jump would not count towards its time limit.
      ASSERT_TRUE(kit::RunUntil([&] { return sent && listener.InFlight() == 1; }));
      kit::RunFor(100);
      EXPECT_TRUE(echo.Failures().empty());
      // Moves the test clock past the limit, so the case does not have to wait that long in real
      // time.
      clock.AdvanceMs(5100);
    }
    EXPECT_TRUE(kit::RunUntil(
        [&] { return peer.Done() && (k.failure ? echo.Failures().size() == 1 : echo.Accepted() == 1); }, 15000));
    if (k.failure)
      EXPECT_EQ(std::vector<std::string>{k.failure}, echo.Failures());
    else
      EXPECT_TRUE(echo.Failures().empty());
  });
  EXPECT_TRUE(sent);
  EXPECT_TRUE(outcome);
}

// The names become part of the test names, so each case needs a different one made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, Token, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(TokenServer, ChecksLengthThenEveryByte) {
  transport::token::SimpleTokenServer server(128);
  buffer::HeapBuffer t = server.GetToken();
  ASSERT_EQ(128u, t.Size());
  // A separate copy, so that the flipped bit below leaves t as it was for the comparison with the
  // second server's token.
  std::vector<uint8_t> copy(t.Data(), t.Data() + t.Size());
  EXPECT_TRUE(server.IsValid(transport::token::Token{copy.data(), copy.size()}));
  // The same bytes, one fewer: a matching prefix must not be enough.
  EXPECT_FALSE(server.IsValid(transport::token::Token{copy.data(), copy.size() - 1}));
  // Index 127 is the last of the 128 bytes, so a comparison that stopped early would still accept
  // this token.
  copy[127] ^= 0x80;
  EXPECT_FALSE(server.IsValid(buffer::Buffer(copy.data(), copy.size())));
  // Two servers do not share a token.
  transport::token::SimpleTokenServer other(128);
  buffer::HeapBuffer u = other.GetToken();
  EXPECT_NE(0, memcmp(t.Data(), u.Data(), 128));
}

}  // namespace
