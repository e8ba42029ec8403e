// TLS layer: server contexts from PEM files and generated, and the TLS
// stream's readiness, partial writes and ends, against a plain OpenSSL client.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "tests/kit/loop.h"
#include "tests/kit/transport_client.h"
#include "tests/tools/echoservice.h"
#include "tests/tools/stack.h"
#include "tests/transport/served.h"
#include "transport/tls/exception.h"
#include "transport/tls/openssl/sslctx.h"

using transport::tls::openssl::SSLServerCtx;

namespace {

// PEM files made by the openssl command in a private folder.
struct PemFiles {
  std::string dir;
  PemFiles() {
    // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
    // string literal. The returned pointer leads into tmpl; assigning it to dir copies the text
    // before tmpl goes out of scope.
    char tmpl[] = "/tmp/zel-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    // -x509 makes cert.pem self-signed by key.pem, so the two form the matching pair, and -nodes
    // leaves the key unencrypted so that it loads without a pass phrase.
    Run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test -days 2 -keyout " + P("key.pem") + " -out " +
        P("cert.pem"));
    // A well-formed key with no tie to cert.pem: it parses, and only the comparison with the
    // certificate can turn it down.
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + P("other.pem"));
    // Reads key.pem, so this has to run after the first command.
    Run("openssl pkey -in " + P("key.pem") + " -aes256 -passout pass:secret -out " + P("encrypted.pem"));
    Run("echo 'not a key' > " + P("garbage.pem"));
  }
  ~PemFiles() { Run("rm -rf " + dir); }
  std::string P(const char* name) const { return dir + "/" + name; }
  // Standard input comes from /dev/null, so a command that prompts meets the end of its input
  // instead of hanging the test. A failed ASSERT only returns from Run; the constructor goes on
  // with its next command.
  static void Run(const std::string& cmd) {
    ASSERT_EQ(0, system((cmd + " >/dev/null 2>&1 </dev/null").c_str())) << cmd;
  }
};

// KEY_REFUSED covers two exceptions, KeyError and KeyCertMismatchException: the test accepts
// either for a key that loads but does not belong to the certificate.
enum class Outcome { OK, KEY_FILE, CERT_FILE, KEY_REFUSED };

TEST(SSLServerCtx, PemFiles) {
  PemFiles f;
  struct Row {
    const char* what;
    std::string cert, key;
    Outcome outcome;
  } rows[] = {
      {"matching pair", f.P("cert.pem"), f.P("key.pem"), Outcome::OK},
      {"missing key", f.P("cert.pem"), f.P("none.pem"), Outcome::KEY_FILE},
      {"missing certificate", f.P("none.pem"), f.P("key.pem"), Outcome::CERT_FILE},
      {"no PEM key in the key file", f.P("cert.pem"), f.P("garbage.pem"), Outcome::KEY_FILE},
      {"no PEM certificate", f.P("garbage.pem"), f.P("key.pem"), Outcome::CERT_FILE},
      // Refused without asking for the pass phrase.
      {"key needing a pass phrase", f.P("cert.pem"), f.P("encrypted.pem"), Outcome::KEY_FILE},
      {"key of another certificate", f.P("cert.pem"), f.P("other.pem"), Outcome::KEY_REFUSED},
  };
  // got stays OK unless the constructor throws one of the four listed exceptions. Any other
  // exception leaves the loop and fails the whole test, so the remaining rows do not run.
  for (const Row& r : rows) {
    Outcome got = Outcome::OK;
    try {
      SSLServerCtx ctx(r.cert, r.key);
      EXPECT_NE(nullptr, ctx.Get());
    } catch (const transport::tls::KeyFileException&) {
      got = Outcome::KEY_FILE;
    } catch (const transport::tls::CertFileException&) {
      got = Outcome::CERT_FILE;
    } catch (const transport::tls::KeyError&) {
      got = Outcome::KEY_REFUSED;
    } catch (const transport::tls::KeyCertMismatchException&) {
      got = Outcome::KEY_REFUSED;
    }
    // The casts make a mismatch print as numbers, since a scoped enum has no stream output of its
    // own.
    EXPECT_EQ(int(r.outcome), int(got)) << r.what;
  }
}

TEST(SSLServerCtx, GeneratedCertificate) {
  SSLServerCtx ctx;
  X509* x = ctx.GetCertificate();
  ASSERT_NE(nullptr, x);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(x), name, sizeof name);
  // Subject and issuer have to be the same name, as in any self-signed certificate; X509_verify
  // further down checks that the signature agrees.
  EXPECT_STREQ("/C=GB/CN=Vantle", name);
  X509_NAME_oneline(X509_get_issuer_name(x), name, sizeof name);
  EXPECT_STREQ("/C=GB/CN=Vantle", name);
  EXPECT_EQ(0, ASN1_INTEGER_get(X509_get0_serialNumber(x)));
  // The encoded version counts from zero, so 2 means X.509 v3.
  EXPECT_EQ(2, X509_get_version(x));
  int days = 0, secs = 0;
  // The difference is split into whole days and leftover seconds, so both are checked: 365 and 0
  // together mean exactly 365 days.
  ASSERT_EQ(1, ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)));
  EXPECT_EQ(365, days);
  EXPECT_EQ(0, secs);
  EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_id(X509_get0_pubkey(x)));
  EXPECT_EQ(2048, EVP_PKEY_get_bits(X509_get0_pubkey(x)));
  EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(x));
  // Verifying with the certificate's own public key shows that it was signed with the matching
  // private key.
  EXPECT_EQ(1, X509_verify(x, X509_get0_pubkey(x)));
}

// One TLS connection accepted from a TLS-over-TCP stack; body runs on the
// loop with the connection and a registration of its own, peer in a thread
// with a plain OpenSSL client. Stage 100 ends the test.
void WithTlsConnection(
    const kit::TransportClient::Options& co,
    const std::function<void(transport::Connection&, dispatch::Registration&, std::atomic<int>& stage)>& body,
    const std::function<void(kit::TransportClient&, kit::PeerThread&, std::atomic<int>& stage)>& peerBody,
    int timeoutMs = 20000) {
  // Written and read on both the loop and the peer thread, hence atomic. It is declared outside
  // the loop's lambda so that it outlives everything that refers to it.
  std::atomic<int> stage{0};
  kit::RunInLoop([&] {
    tools::Stack stack{tools::StackOptions()};
    // The callback names accepting inside its own initializer. That works because it runs for a
    // connection, and the client that makes one is started only further down.
    kit::Accepting accepting(stack.GetListener(),
                             [&](transport::Connection& c) { body(c, accepting.NewRegistration(), stage); });
    uint16_t port = stack.Port();
    kit::PeerThread peer([&, port](kit::PeerThread& self) {
      kit::TransportClient c;
      kit::TransportClient::Options o = co;
      o.tls = true;
      // If the connect fails, peerBody is skipped and the thread ends. Unless the server side
      // reaches 100 by itself, the wait below then times out and prints the stage reached.
      if (c.Connect(port, o)) peerBody(c, self, stage);
    });
    // Both halves are needed: leaving on the stage alone would take the stack down while the
    // client may still be using its connection.
    EXPECT_TRUE(kit::RunUntil([&] { return peer.Done() && stage >= 100; }, unsigned(timeoutMs))) << "stage " << stage;
  });
}

TEST(TlsStream, OneByteReadsDrainARecordStayingReady) {
  // A reader that takes part of what arrived is woken again for the rest.
  WithTlsConnection(
      kit::TransportClient::Options(),
      [](transport::Connection& c, dispatch::Registration& wait, std::atomic<int>& stage) {
        kit::ReadBytewise(c.AsStream().WaitableInput(), wait, "abcdefgh", stage);
      },
      [](kit::TransportClient& c, kit::PeerThread& self, std::atomic<int>& stage) {
        ASSERT_TRUE(c.Write("abcdefgh", 8));
        // Keeps the client alive while the server reads. Returning at once would destroy it, and
        // the end of the stream could mix with the one-byte reads under test.
        self.WaitUntil([&] { return stage >= 100; });
      });
}

TEST(TlsStream, SmallRecordsAndAStalledReaderLoseNothing) {
  // The client negotiates 512-byte records and does not read for a while:
  // each record OpenSSL completes is progress, and every byte arrives once.
  static const size_t N = 3 * 1024 * 1024;
  // Static, like N, so that the lambdas below can use it without capturing it.
  static const std::vector<uint8_t> data = kit::StallPattern(N);
  kit::TransportClient::Options co;
  co.maxFragmentLength = 1;  // 512
  WithTlsConnection(
      co,
      [](transport::Connection& c, dispatch::Registration& wait, std::atomic<int>& stage) {
        auto* s = &c.AsStream();
        // Shared because the callback stays registered after this body has returned; it carries
        // the position from one wake to the next.
        auto sent = std::make_shared<size_t>(0);
        wait.Add(s->WaitableOutput(), [s, sent, &wait, &stage] {
          try {
            while (*sent < N) {
              // If every write were taken whole, 31 offers of 100000 would be followed by a last
              // one of 3145728 - 3100000 = 45728 bytes.
              uint64_t offered = std::min<uint64_t>(100000, N - *sent);
              uint64_t n = s->Write(buffer::Buffer(data.data() + *sent, offered));
              *sent += n;
              if (n < offered) {
                // What could not go out at once is at most one record's worth.
                EXPECT_FALSE(waitable::WaitFor(s->WaitableOutput(), false));
                return;
              }
            }
          } catch (const stream::WouldBlockException&) {
            // sent has not moved for the refused write, so the next wake offers the same bytes
            // again.
            return;
          }
          // Without this the callback would run again whenever the output is writable, and report
          // the writer done more than once.
          wait.Remove();
          kit::MarkWriterDone(stage);
        });
      },
      [](kit::TransportClient& c, kit::PeerThread&, std::atomic<int>& stage) {
        kit::ReadAllAfterAStall(c, data, stage);
      });
}

TEST(TlsStream, PeerClosingWithoutNotifyEndsAfterTheData) {
  WithTlsConnection(
      kit::TransportClient::Options(),
      [](transport::Connection& c, dispatch::Registration& wait, std::atomic<int>& stage) {
        auto* input = &c.AsStream().WaitableInput();
        auto got = std::make_shared<std::string>();
        wait.Add(*input, [input, got, &wait, &stage] {
          char b[64];
          buffer::VarBuffer v(b, 0, sizeof b);
          try {
            input->Read(v);
            got->append(b, v.Filled());
          } catch (const stream::WouldBlockException&) {
          } catch (const stream::EOSException&) {
            // Compared only once the end is reported, so an end that overtook the data would show
            // up as a short or empty string.
            EXPECT_EQ("last words", *got);
            wait.Remove();
            stage = 100;
          }
        });
      },
      [](kit::TransportClient& c, kit::PeerThread&, std::atomic<int>&) {
        ASSERT_TRUE(c.Write("last words", 10));
        c.Close();
      });
}

TEST(TlsListener, OldProtocolRefusedNextClientServed) {
  std::atomic<bool> refused{false}, served{false};
  kit::RunInLoop([&] {
    tools::Stack stack{tools::StackOptions()};
    tools::EchoService echo(stack.GetListener());
    uint16_t port = stack.Port();
    kit::PeerThread peer([&, port](kit::PeerThread&) {
      {
        // A TLS 1.1 client.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        // At its default security level a recent OpenSSL client may refuse TLS 1.1 by itself;
        // level 0 lets it make the offer, so that the refusal comes from the server.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
        SSL* ssl = SSL_new(ctx);
        int fd = kit::TcpConnect(port);
        SSL_set_fd(ssl, fd);
        refused = SSL_connect(ssl) != 1;
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open.
        close(fd);
      }
      kit::TransportClient c;
      kit::TransportClient::Options o;
      o.tls = true;
      served = c.Connect(port, o) && c.Echoes("ping");
    });
    EXPECT_TRUE(kit::RunUntil([&] { return peer.Done() && echo.Failures().size() == 1; }, 10000));
    // Exactly one entry: the old client's handshake is recorded as "tls", and the client served
    // after it adds no failure.
    EXPECT_EQ(std::vector<std::string>{"tls"}, echo.Failures());
  });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(served);
}

}  // namespace
