// The transport stack against clients nobody here wrote: openssl s_client,
// curl, Python's ssl and Python's websockets, driving transport-echo.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/transport_client.h"
#include "tests/support/spawn.h"

namespace {

const char* const ECHO = TRANSPORT_ECHO_PATH;
const char* const FAIL_ACCEPT = FAIL_ACCEPT_PATH;
const std::string CLIENTS = std::string(TRANSPORT_TEST_DIR) + "/clients/";

// transport-echo as a child process, killed when the test ends; wrapper, when
// given, is a program that execs it.
class EchoProcess {
 public:
  // Asks for port 0, so tests never compete for a fixed port, and learns the real one from the
  // child's first line. The port stays 0 when the child ends without printing it, which is what
  // the tests check.
  explicit EchoProcess(std::vector<std::string> args, const std::string& wrapper = "") {
    int out[2];
    // Close-on-exec keeps these descriptors out of the shells and clients that a test starts
    // later.
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    kit::SpawnSpec spec;
    spec.program = wrapper.empty() ? ECHO : wrapper;
    // The wrapper takes the program to run as its first argument, so the echo path goes ahead of
    // the options.
    if (!wrapper.empty()) spec.args.push_back(ECHO);
    spec.args.insert(spec.args.end(), {"-p", "0"});
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.stdoutFd = out[1];
    m_process.Start(spec);
    // With the parent's copy of the write end open, fgets would never see end of file from a child
    // that exits early.
    close(out[1]);
    m_out = fdopen(out[0], "r");
    char line[1024];
    // Blocks until the line arrives. The child prints it after its listener exists, so a test can
    // connect as soon as the constructor returns.
    if (fgets(line, sizeof line, m_out)) sscanf(line, "listening %hu", &m_port);
    // The second line is read only when the token was asked for; otherwise none comes and the read
    // would hang.
    for (auto& a : args)
      if (a == "--enable-tokenauth" && fgets(line, sizeof line, m_out)) {
        m_tokenLine = line;
        while (!m_tokenLine.empty() && m_tokenLine.back() == '\n') m_tokenLine.pop_back();
      }
  }
  ~EchoProcess() {
    m_process.Signal(SIGTERM);
    m_process.Wait(5000);
    if (m_out) fclose(m_out);
  }
  uint16_t Port() const { return m_port; }
  pid_t Pid() const { return m_process.Pid(); }
  const std::string& TokenLine() const { return m_tokenLine; }
  bool Alive() { return !m_process.Poll(); }

 private:
  kit::Process m_process;
  FILE* m_out = nullptr;
  uint16_t m_port = 0;
  std::string m_tokenLine;
};

// Runs a shell command; its standard output and error.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  int s = pclose(p);
  // A shell ended by a signal has no exit code and is reported as -1.
  if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}

std::string Port(const EchoProcess& e) { return std::to_string(e.Port()); }

bool Contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// An echo through s_client with the given options.
bool SClientEchoes(const EchoProcess& e, const std::string& options) {
  // -quiet makes s_client ignore the end of its input and -no_ign_eof undoes that, so it ends by
  // itself. The sleep holds the input open for a second, giving the echo time to return first.
  std::string out = Shell("(echo zel-echo-probe; sleep 1) | timeout 10 openssl s_client -quiet -no_ign_eof " + options +
                          " -connect 127.0.0.1:" + Port(e));
  return Contains(out, "zel-echo-probe");
}

TEST(SClient, GeneratedCertificate) {
  EchoProcess e({});
  ASSERT_NE(0, e.Port());
  // Empty input lets s_client finish after the handshake, leaving the certificate for x509 to
  // print.
  std::string out = Shell("timeout 10 openssl s_client -connect 127.0.0.1:" + Port(e) +
                          " </dev/null | openssl x509 -noout -subject -issuer -serial -startdate -enddate -text");
  EXPECT_TRUE(Contains(out, "subject=C = GB, CN = Vantle")) << out;
  EXPECT_TRUE(Contains(out, "issuer=C = GB, CN = Vantle")) << out;
  EXPECT_TRUE(Contains(out, "serial=00")) << out;
  EXPECT_TRUE(Contains(out, "Public-Key: (2048 bit)")) << out;
  EXPECT_TRUE(Contains(out, "Signature Algorithm: sha256WithRSAEncryption")) << out;
  // Reads the date after a label as UTC, so the local time zone plays no part; a missing label
  // gives 0.
  auto date = [&](const char* key) {
    size_t at = out.find(key);
    if (at == std::string::npos) return time_t(0);
    tm t{};
    strptime(out.c_str() + at + strlen(key), "%b %d %H:%M:%S %Y GMT", &t);
    return timegm(&t);
  };
  // Exactly 365 days, 31536000 seconds. If both labels were missing the difference would be 0 and
  // the check would fail.
  EXPECT_EQ(365 * 86400, long(date("notAfter=") - date("notBefore="))) << out;
}

TEST(SClient, ProtocolVersions) {
  EchoProcess e({});
  ASSERT_NE(0, e.Port());
  // Security level 0 stops the client's own policy from ruling out TLS 1.1. The two later checks
  // show that the same server does echo for newer versions.
  EXPECT_FALSE(SClientEchoes(e, "-tls1_1 -cipher DEFAULT@SECLEVEL=0"));
  EXPECT_TRUE(SClientEchoes(e, "-tls1_2"));
  EXPECT_TRUE(SClientEchoes(e, "-tls1_3"));
}

TEST(SClient, SilentPeerDroppedAtFiveSecondsWhileAnotherIsServed) {
  EchoProcess e({});
  ASSERT_NE(0, e.Port());
  // Connects over TCP but never sends a TLS hello, so the server is left waiting in the handshake.
  int silent = kit::TcpConnect(e.Port());
  ASSERT_GE(silent, 0);
  auto t0 = std::chrono::steady_clock::now();
  // Stays -1 unless the server closes the connection in an orderly way, so a read error fails the
  // lower bound below. It is read only after the join, so the threads do not race.
  long ms = -1;
  std::thread watch([&] {
    char b;
    if (read(silent, &b, 1) == 0)
      ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  });
  // Runs while the silent connection is still pending, so it passes only if that handshake does
  // not hold up others.
  EXPECT_TRUE(SClientEchoes(e, ""));
  watch.join();
  // The clock starts after the connect, hence the slack below five seconds; the upper bound leaves
  // room for a busy machine.
  EXPECT_GE(ms, 4500);
  EXPECT_LE(ms, 7000);
  close(silent);
}

TEST(SClient, SmallRecordsToAReaderThatStopsDoNotAbortTheServer) {
  EchoProcess e({});
  ASSERT_NE(0, e.Port());
  // The reader sleeps for three seconds while 4000000 bytes are on their way, so the echo backs up
  // into the server. Fragments of at most 512 bytes make that over 7800 records. Once head has its
  // 1000000 bytes it exits, and the rest is never read.
  std::string out = Shell(
      "head -c 4000000 /dev/zero | timeout 20 openssl s_client -quiet -maxfraglen 512 -connect 127.0.0.1:" + Port(e) +
      " | (sleep 3; head -c 1000000 | wc -c)");
  EXPECT_TRUE(Contains(out, "1000000")) << out;
  EXPECT_TRUE(e.Alive());
  // A fresh connection with the same fragment size shows that the server still serves, beyond
  // merely being alive.
  EXPECT_TRUE(SClientEchoes(e, "-maxfraglen 512"));
}

TEST(SClient, NamedPemFiles) {
  char dir[] = "/tmp/zel-e2e-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string d = dir;
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=named.test -days 2 -keyout " + d + "/k.pem -out " + d +
        "/c.pem");
  {
    // The inner scope ends the server before its certificate and key files are removed.
    EchoProcess e({"--tls-certificate", d + "/c.pem", "--tls-key", d + "/k.pem"});
    ASSERT_NE(0, e.Port());
    std::string out = Shell("timeout 10 openssl s_client -connect 127.0.0.1:" + Port(e) +
                            " </dev/null | openssl x509 -noout -subject");
    EXPECT_TRUE(Contains(out, "CN = named.test")) << out;
  }
  Shell("rm -rf " + d);
}

TEST(TransportEcho, UnusablePemFilesMeanNoListener) {
  char dir[] = "/tmp/zel-e2e-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string d = dir;
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=x -days 2 -keyout " + d + "/k.pem -out " + d +
        "/c.pem && openssl pkey -in " + d + "/k.pem -aes256 -passout pass:x -out " + d + "/enc.pem");
  // In turn: a missing key, a missing certificate, and a key encrypted with a passphrase that the
  // server is not given.
  const std::vector<std::vector<std::string>> cases = {
      {"--tls-certificate", d + "/c.pem", "--tls-key", d + "/missing.pem"},
      {"--tls-certificate", d + "/missing.pem", "--tls-key", d + "/k.pem"},
      {"--tls-certificate", d + "/c.pem", "--tls-key", d + "/enc.pem"},
  };
  for (const auto& args : cases) {
    EchoProcess e(args);
    // The stack fails to build, so the child exits without a "listening" line and the port stays
    // 0.
    EXPECT_EQ(0, e.Port()) << args[1] << " " << args[3];
  }
  Shell("rm -rf " + d);
}

TEST(PythonSsl, FiftyMegabytesEchoedWhileTheReaderPauses) {
  EchoProcess e({});
  ASSERT_NE(0, e.Port());
  // 52428800 is 50 times 1048576. The output must be exactly "ok", so an error message from the
  // script fails the test as well.
  std::string out = Shell("timeout 100 /usr/bin/python3 " + CLIENTS + "ssl_bulk.py " + Port(e) + " 52428800");
  EXPECT_EQ("ok\n", out);
}

std::string CurlUpgrade(const EchoProcess& e, bool tls, const char* protocol) {
  // After a successful upgrade the connection stays open, so --max-time ends curl after a second.
  // -i puts the response headers into the output, and -k accepts the server's self-signed
  // certificate.
  std::string cmd =
      "timeout 10 curl -s -i -N -k --http1.1 --max-time 1 -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
      "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='";
  // A null protocol leaves the header out altogether, which is different from offering an empty
  // list.
  if (protocol) cmd += std::string(" -H 'Sec-WebSocket-Protocol: ") + protocol + "'";
  cmd += std::string(tls ? " https" : " http") + "://127.0.0.1:" + Port(e) + "/";
  return Shell(cmd);
}

TEST(Curl, WebSocketHandshake) {
  for (bool tls : {false, true}) {
    EchoProcess e(tls ? std::vector<std::string>{"--websocket"}
                      : std::vector<std::string>{"--websocket", "--disable-ssl"});
    ASSERT_NE(0, e.Port());
    std::string ok = CurlUpgrade(e, tls, "chat, binary");
    EXPECT_TRUE(Contains(ok, "HTTP/1.1 101")) << ok;
    // The accept value is derived from the key alone, and the request sends a constant key, so the
    // whole value can be compared.
    EXPECT_TRUE(Contains(ok, "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << ok;
    // Two protocols are offered and the server must answer with the one it chose, not repeat the
    // list.
    EXPECT_TRUE(Contains(ok, "Sec-WebSocket-Protocol: binary")) << ok;
    // Without an offered protocol the upgrade must fail with a 4xx status.
    std::string refused = CurlUpgrade(e, tls, nullptr);
    EXPECT_FALSE(Contains(refused, "HTTP/1.1 101")) << refused;
    EXPECT_TRUE(Contains(refused, "HTTP/1.1 4")) << refused;
  }
}

struct WsCase {
  const char* name;
  bool tls;
  std::string args;
  const char* expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of WsCase;
// failures then show the case name instead of raw bytes.
void PrintTo(const WsCase& c, std::ostream* os) { *os << c.name; }

class PythonWebSocket : public ::testing::TestWithParam<WsCase> {};

TEST_P(PythonWebSocket, Case) {
  const WsCase& k = GetParam();
  std::vector<std::string> args{"--websocket"};
  if (!k.tls) args.push_back("--disable-ssl");
  // The word is both the script's command and the switch for the token layer, without which there
  // would be no token to reject.
  if (Contains(k.args, "badtoken")) args.push_back("--enable-tokenauth");
  EchoProcess e(args);
  ASSERT_NE(0, e.Port());
  std::string out = Shell("timeout 60 /usr/bin/python3 " + CLIENTS + "ws_client.py " + Port(e) +
                          (k.tls ? " tls " : " plain ") + k.args);
  EXPECT_EQ(k.expected, out);
  EXPECT_TRUE(e.Alive());
}

// The sizes sit on both sides of the message limit: 32000000 bytes are echoed, while one byte more
// is refused with close code 1009, message too big. Case names become part of the test names, so
// they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, PythonWebSocket,
    ::testing::Values(WsCase{"Echo1MPlain", false, "echo 1048576", "ok\n"},
                      WsCase{"Echo1MTls", true, "echo 1048576", "ok\n"},
                      WsCase{"EchoLargestPlain", false, "echo 32000000", "ok\n"},
                      WsCase{"EchoLargestTls", true, "echo 32000000", "ok\n"},
                      WsCase{"AboveLargestRefused", false, "toobig 32000001", "close 1009\n"},
                      WsCase{"DroppedConnectionClosesPlain", false, "badtoken", "close 1000 closed\n"},
                      WsCase{"DroppedConnectionClosesTls", true, "badtoken", "close 1000 closed\n"}),
    [](const ::testing::TestParamInfo<WsCase>& i) { return std::string(i.param.name); });

// A connect that is left to finish in the background; -1 when refused at once.
int ConnectLater(uint16_t port) {
  // Non-blocking, because with no connection being accepted the listen queue fills up and a
  // blocking connect could hang the test. The caller closes the descriptor.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// User and system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  // Counting starts at 3 because the process id and the command name, fields 1 and 2, were cut
  // off. User time is field 14 and system time field 15.
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return utime + stime;
}

TEST(TransportEcho, ListenerOutOfDescriptorsCostsNoCpu) {
  // Every accept fails as it does without a free descriptor, and each
  // failure leaves its connection waiting, the listener readable.
  EchoProcess e({"--disable-ssl"}, FAIL_ACCEPT);
  ASSERT_NE(0, e.Port());
  std::vector<int> fds;
  // Eighty is well above the default backlog of 10, so the listener has connections waiting
  // throughout the measurement.
  for (int i = 0; i < 80; ++i) fds.push_back(ConnectLater(e.Port()));
  // Lets start-up and the first burst of failures pass before the measurement begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The wrapper replaces itself through exec, which keeps the process id, so this measures the
  // echo program itself.
  const long before = CpuTicks(e.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long spent = CpuTicks(e.Pid()) - before;
  // A listener that tried again on every pass would spend the whole second.
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 10) << spent << " ticks";
  EXPECT_TRUE(e.Alive());
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

TEST(TransportEcho, TokenLine) {
  EchoProcess e({"--disable-ssl", "--enable-tokenauth"});
  ASSERT_NE(0, e.Port());
  const std::string& line = e.TokenLine();
  // Ten characters of prefix and 256 digits, 266 in all, which is why the digits are searched and
  // decoded from index 10.
  ASSERT_EQ(std::string("authtoken:").size() + 256, line.size()) << line;
  EXPECT_EQ(0u, line.find("authtoken:"));
  EXPECT_EQ(std::string::npos, line.find_first_not_of("0123456789abcdef", 10));
  // The printed token authenticates.
  std::vector<uint8_t> token;
  // Takes two digits at a time, so "0f" becomes 15, and 256 digits give back the 128 bytes.
  for (size_t i = 10; i + 1 < line.size(); i += 2) token.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
  kit::TransportClient c;
  ASSERT_TRUE(c.Connect(e.Port()));
  // The token goes ahead of any payload; the echo of "xyz" then shows that it was accepted.
  ASSERT_TRUE(c.SendToken(token.data(), token.size()));
  ASSERT_TRUE(c.Write("xyz", 3));
  char b[3];
  ASSERT_TRUE(c.ReadExact(b, 3));
  EXPECT_EQ("xyz", std::string(b, 3));
}

}  // namespace
