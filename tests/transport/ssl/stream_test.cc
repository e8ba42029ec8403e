// The stand-alone TLS stream against clients nobody here wrote: openssl
// s_client for the certificate, a plain OpenSSL client in a thread for the
// data path, raw sockets for peers that never finish the handshake.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/tcp/acceptloop.h"
#include "framework/network/connection.h"
#include "runtime/qel.h"
#include "tests/kit/loop.h"
#include "tests/kit/transport_client.h"
#include "tests/support/process.h"
#include "tests/transport/served.h"
#include "transport/ssl/sslctx.h"
#include "transport/ssl/stream.h"

namespace {

// One key for the whole test program, as one server has one. It is made
// here, before any viewer connects: made for the first connection, its time
// (seconds on a loaded machine) would count against that viewer's handshake.
ssl::SSLServerCtx& Ctx() {
  static ssl::SSLServerCtx ctx;
  static SSL_CTX* made = ctx.CreateSSLCtx();
  (void)made;
  return ctx;
}

// A port on the test's loop: each connection gets a server stream whose
// handshake starts at once. A failed handshake destroys the stream from
// inside its own callback, as the display server does.
class TlsPort {
 public:
  enum State { PENDING, ACCEPTED, FAILED };
  struct Peer {
    explicit Peer(network::Connection&& c) : connection(std::move(c)) {}
    network::Connection connection;
    std::unique_ptr<ssl::stream::WaitableServerStream> tls;
    State state = PENDING;
  };

  explicit TlsPort(ssl::SSLServerCtx& ctx = Ctx())
      : m_ctx(ctx),
        m_accept(
            0, 10, [this](network::Connection&& c) { OnConnection(std::move(c)); }, "test") {}
  ~TlsPort() { m_peers.clear(); }

  uint16_t Port() const { return m_accept.GetPort(); }
  size_t Count() const { return m_peers.size(); }
  Peer& At(size_t i) { return *m_peers.at(i); }
  bool Reaches(size_t i, State s) {
    return kit::RunUntil([&] { return m_peers.size() > i && m_peers[i]->state == s; }, 10000);
  }

 private:
  void OnConnection(network::Connection&& c) {
    m_peers.emplace_back(new Peer(std::move(c)));
    Peer* p = m_peers.back().get();
    p->tls.reset(new ssl::stream::WaitableServerStream(p->connection.GetStream(), m_ctx));
    p->tls->Accept([p](bool complete) {
      p->state = complete ? ACCEPTED : FAILED;
      if (!complete) p->tls.reset();
    });
  }

  ssl::SSLServerCtx& m_ctx;
  std::vector<std::unique_ptr<Peer>> m_peers;
  common::tcp::AcceptLoop m_accept;
};

// The certificate as s_client receives it, printed by openssl x509.
std::string SClientCertificate(uint16_t port) {
  kit::Child c("/bin/sh", {"-c", "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                     " </dev/null 2>/dev/null | openssl x509 -noout -subject -issuer -serial"
                                     " -startdate -enddate -fingerprint -sha256 -text"});
  EXPECT_TRUE(kit::RunUntil([&] { return c.Wait(0); }, 15000));
  return c.Output();
}

std::string Field(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return text.substr(at, text.find('\n', at) - at);
}

time_t GmTime(const std::string& openssl) {
  struct tm t = {};
  if (!strptime(openssl.c_str(), "%b %d %H:%M:%S %Y GMT", &t)) return 0;
  return timegm(&t);
}

TEST(SslStream, SClientSeesOneSelfSignedCertificatePerServer) {
  kit::RunInLoop([] {
    TlsPort port;
    std::string first = SClientCertificate(port.Port());
    EXPECT_EQ("C = GB, CN = ZEL", Field(first, "subject="));
    EXPECT_EQ("C = GB, CN = ZEL", Field(first, "issuer="));
    EXPECT_EQ("00", Field(first, "serial="));
    time_t from = GmTime(Field(first, "notBefore=")), to = GmTime(Field(first, "notAfter="));
    EXPECT_NE(0, from);
    EXPECT_EQ(365 * 86400, to - from);
    EXPECT_NE(std::string::npos, first.find("Public-Key: (2048 bit)")) << first;
    EXPECT_NE(std::string::npos, first.find("Signature Algorithm: sha256WithRSAEncryption"));
    EXPECT_TRUE(port.Reaches(0, TlsPort::ACCEPTED));

    // The key is made once: a second viewer meets the same certificate.
    std::string second = SClientCertificate(port.Port());
    EXPECT_FALSE(Field(first, "Fingerprint=").empty());
    EXPECT_EQ(Field(first, "Fingerprint="), Field(second, "Fingerprint="));
  });
}

TEST(SslStream, HandshakeEndsOnTheLoop) {
  // Every peer that does not finish is dropped; none holds up the loop, so
  // a real viewer completes while a silent one still waits.
  kit::RunInLoop([] {
    kit::TestClock clock;
    TlsPort port;
    // The silent peer's limit starts when it is accepted, between these two
    // readings; real time keeps running beside the test clock.
    const uint64_t beforeAccept = QELTimeNow();
    int silent = kit::TcpConnect(port.Port());
    ASSERT_TRUE(kit::RunUntil([&] { return port.Count() == 1; }));
    const uint64_t afterAccept = QELTimeNow();

    int garbage = kit::TcpConnect(port.Port());
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(ssize_t(sizeof junk), write(garbage, junk, sizeof junk));
    EXPECT_TRUE(port.Reaches(1, TlsPort::FAILED)) << "a peer that does not speak TLS";

    int closing = kit::TcpConnect(port.Port());
    ASSERT_TRUE(kit::RunUntil([&] { return port.Count() == 3; }));
    close(closing);
    EXPECT_TRUE(port.Reaches(2, TlsPort::FAILED)) << "a peer that closes before its hello";

    std::atomic<bool> connected{false}, release{false};
    {
      kit::PeerThread viewer([&](kit::PeerThread& self) {
        kit::TransportClient c;
        kit::TransportClient::Options o;
        o.tls = true;
        connected = c.Connect(port.Port(), o);
        self.WaitUntil([&] { return release.load(); });
      });
      EXPECT_TRUE(port.Reaches(3, TlsPort::ACCEPTED));
      EXPECT_TRUE(kit::RunUntil([&] { return connected.load(); }));
      EXPECT_EQ(TlsPort::PENDING, port.At(0).state);

      clock.AdvanceTo(beforeAccept + ssl::stream::HANDSHAKE_LIMIT_NS - 100000000);
      kit::Settle();
      const TlsPort::State before = port.At(0).state;
      // Only while the limit cannot have passed yet does the state prove it.
      if (QELTimeNow() < beforeAccept + ssl::stream::HANDSHAKE_LIMIT_NS) {
        EXPECT_EQ(TlsPort::PENDING, before) << "before the limit";
      }
      clock.AdvanceTo(afterAccept + ssl::stream::HANDSHAKE_LIMIT_NS + 100000000);
      EXPECT_TRUE(port.Reaches(0, TlsPort::FAILED)) << "a silent peer after the limit";
      EXPECT_EQ(TlsPort::ACCEPTED, port.At(3).state);
      release = true;
    }
    close(silent);
    close(garbage);
  });
}

// One accepted stream on the loop and a plain OpenSSL viewer in a thread.
// body gets the stream and a registration of its own; stage 100 ends it.
void WithStream(const std::function<void(ssl::stream::WaitableServerStream&, dispatch::Registration&,
                                         std::atomic<int>& stage)>& body,
                const std::function<void(kit::TransportClient&, kit::PeerThread&, std::atomic<int>& stage)>& peer,
                int timeoutMs = 20000) {
  std::atomic<int> stage{0};
  kit::RunInLoop([&] {
    TlsPort port;
    dispatch::Registration wait;
    kit::PeerThread viewer([&](kit::PeerThread& self) {
      kit::TransportClient c;
      kit::TransportClient::Options o;
      o.tls = true;
      if (c.Connect(port.Port(), o)) peer(c, self, stage);
    });
    ASSERT_TRUE(port.Reaches(0, TlsPort::ACCEPTED));
    body(*port.At(0).tls, wait, stage);
    EXPECT_TRUE(kit::RunUntil([&] { return viewer.Done() && stage >= 100; }, unsigned(timeoutMs))) << "stage " << stage;
    wait.Remove();
  });
}

TEST(SslStream, DecryptedBytesLeftInOpenSSLKeepTheInputReady) {
  // Eight bytes come in one record and are read one at a time: the socket
  // has nothing more to say after the first read, the stream still has.
  WithStream([](ssl::stream::WaitableServerStream& s, dispatch::Registration& wait,
                std::atomic<int>& stage) { kit::ReadBytewise(s.WaitableInput(), wait, "abcdefgh", stage); },
             [](kit::TransportClient& c, kit::PeerThread& self, std::atomic<int>& stage) {
               ASSERT_TRUE(c.Write("abcdefgh", 8));
               self.WaitUntil([&] { return stage >= 100; });
             });
}

TEST(SslStream, AStalledReaderLosesNothing) {
  // The viewer reads nothing for a while: writes stop with a would-block,
  // are retried with the same bytes, and everything arrives once, in order.
  static const size_t N = 12 * 1024 * 1024;
  static const std::vector<uint8_t> data = kit::StallPattern(N);
  WithStream(
      [](ssl::stream::WaitableServerStream& s, dispatch::Registration& wait, std::atomic<int>& stage) {
        // A socket that takes everything: one call, three records.
        EXPECT_EQ(40000u, s.Write(buffer::Buffer(data.data(), 40000)));
        auto sent = std::make_shared<size_t>(40000);
        auto blocked = std::make_shared<int>(0);
        wait.Add(s.WaitableOutput(), [&s, sent, blocked, &wait, &stage] {
          try {
            while (*sent < N)
              *sent += s.Write(buffer::Buffer(data.data() + *sent, std::min<size_t>(100000, N - *sent)));
          } catch (const stream::WouldBlockException&) {
            ++*blocked;
            return;
          }
          EXPECT_GT(*blocked, 0) << "the viewer never held the writer back";
          wait.Remove();
          kit::MarkWriterDone(stage);
        });
      },
      [](kit::TransportClient& c, kit::PeerThread&, std::atomic<int>& stage) {
        kit::ReadAllAfterAStall(c, data, stage);
      });
}

TEST(SslStream, APeerThatGoesEndsTheStreamOnly) {
  enum How { CLOSE_NOTIFY, CLOSE, RESET };
  for (How how : {CLOSE_NOTIFY, CLOSE, RESET}) {
    SCOPED_TRACE(how);
    WithStream(
        [](ssl::stream::WaitableServerStream& s, dispatch::Registration& wait, std::atomic<int>& stage) {
          auto* input = &s.WaitableInput();
          wait.Add(*input, [input, &wait, &stage] {
            uint8_t b[64];
            buffer::VarBuffer buf(b, 0, sizeof b);
            try {
              input->Read(buf);
              return;
            } catch (const stream::WouldBlockException&) {
              return;
            } catch (const stream::EOSException&) {
            }
            // It stays ended.
            EXPECT_TRUE(waitable::WaitFor(*input, false));
            EXPECT_THROW(input->Read(buf), stream::EOSException);
            wait.Remove();
            stage = 100;
          });
        },
        [how](kit::TransportClient& c, kit::PeerThread&, std::atomic<int>&) {
          ASSERT_TRUE(c.Write("x", 1));
          if (how == CLOSE_NOTIFY) SSL_shutdown(c.Ssl());
          if (how == RESET) {
            struct linger l = {1, 0};
            setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
          }
          c.Close();
        });
  }
}

}  // namespace
