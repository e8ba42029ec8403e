// The served desktop end to end: the built zelserver-xdamage on a private
// Xvfb, a viewer from the test kit on the other side of its transports, and
// X clients (xev, xdotool, xclip, xrandr, xprop) as the oracle of what
// reached the X server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/kit/clipboard.h"
#include "tests/kit/display.h"
#include "tests/kit/input.h"
#include "tests/kit/multimon.h"
#include "tests/server/support/serverprocess.h"
#include "tests/support/process.h"
#include "tests/support/xdummy.h"
#include "tests/support/xserver.h"
#include "tests/support/xtools.h"
#include "tests/support/xvfb.h"
#include "tests/zel/x11/xscreen.h"  // brings Xlib: last

namespace {

using kit::Bytes;
namespace hs = kit::handshake;
namespace clip = kit::clip;
namespace km = kit::multimon;

// A private Xvfb and the server on it; each case has its own, since cases
// run as processes of their own and in parallel.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pX.reset(new kit::Xvfb(1920, 1200));
    ASSERT_TRUE(m_pX->Running());
    m_pDisplay.reset(new kit::ScopedEnv("DISPLAY", m_pX->Name().c_str()));
    m_port = kit::FreePort();
    ASSERT_NE(0, m_port);
  }
  void TearDown() override {
    // A server still running is stopped; it must end cleanly (no leak).
    if (m_pServer && m_pServer->Running()) {
      EXPECT_EQ(0, m_pServer->Stop()) << m_pServer->Log();
    }
    m_pServer.reset();
  }

  // Starts the server listening on the case's port with the options added.
  void Start(std::vector<std::string> args, const kit::ServerProcess::Env& env = {}) {
    args.insert(args.begin(), {"-p", std::to_string(m_port)});
    m_pServer.reset(new kit::ServerProcess(args, m_pX->Name(), env));
    ASSERT_TRUE(m_pServer->Started());
    ASSERT_TRUE(kit::WaitListening(m_port)) << m_pServer->Log();
  }

  // A viewer through TLS and the token, with the services asked.
  std::unique_ptr<kit::Viewer> Open(const std::vector<hs::Service>& services = kit::Viewer::DefaultServices()) {
    std::unique_ptr<kit::Viewer> v(new kit::Viewer());
    kit::Viewer::Options o;
    o.token = m_token;
    if (!v->Open(m_port, o, services)) return nullptr;
    return v;
  }

  kit::ServerProcess& Server() { return *m_pServer; }

  std::unique_ptr<kit::Xvfb> m_pX;
  std::unique_ptr<kit::ScopedEnv> m_pDisplay;
  std::unique_ptr<kit::ServerProcess> m_pServer;
  uint16_t m_port = 0;
  std::vector<uint8_t> m_token;
};

std::string MouseLocation() { return kit::RunTool("xdotool", {"getmouselocation"}); }

// The token on standard output; without it nothing is served; with it the
// handshake answers each request; keys, pointer and monitors reach X.
TEST_F(Served, TokenHandshakeAndInputReachTheXServer) {
  Start({"--enable-tokenauth", "-o", "-"});
  ASSERT_TRUE(Server().WaitOutput("\n"));
  const std::string out = Server().Output();
  EXPECT_TRUE(std::regex_match(out, std::regex("authtoken:[0-9a-f]{256}\n"))) << out;
  m_token = kit::TokenFromOutput(out);
  ASSERT_EQ(128u, m_token.size());

  {
    SCOPED_TRACE("no token, a wrong token");
    kit::TransportClient none;
    kit::TransportClient::Options tls;
    tls.tls = true;
    ASSERT_TRUE(none.Connect(m_port, tls));
    const std::vector<uint8_t> request = hs::BuildRequest(kit::Viewer::DefaultServices());
    ASSERT_TRUE(none.Write(request.data(), request.size()));
    EXPECT_TRUE(none.WaitClosedSilently(15000));
    std::vector<uint8_t> wrong = m_token;
    wrong[77] ^= 1;
    kit::TransportClient bad;
    ASSERT_TRUE(bad.Connect(m_port, tls));
    ASSERT_TRUE(bad.SendToken(wrong.data(), wrong.size()));
    EXPECT_TRUE(bad.WaitClosedSilently(5000));
  }

  std::vector<hs::Service> services = kit::Viewer::DefaultServices();
  services.push_back({hs::SVC_MULTIMONITOR, {{1, {}}}});
  services.push_back({200, {}});
  std::unique_ptr<kit::Viewer> viewer = Open(services);
  ASSERT_TRUE(viewer);
  const std::vector<hs::Record> expected = {
      {hs::SVC_ZEL, hs::STATUS_ACCEPTED, hs::DisplayRevision(0x10)},
      {hs::SVC_KEYBOARD, hs::STATUS_ACCEPTED, {}},
      {hs::SVC_POINTER, hs::STATUS_ACCEPTED, {}},
      {hs::SVC_CLIPBOARD, hs::STATUS_ACCEPTED, {}},
      {hs::SVC_MULTIMONITOR, hs::STATUS_ACCEPTED, {1, {}}},
      {200, hs::STATUS_NOT_AVAILABLE, {}},
  };
  EXPECT_EQ(expected, viewer->Response().records);
  ASSERT_TRUE(Server().WaitLog("MultiMonitorService active on mux"));
  const std::string log = Server().Log();
  for (const char* line : {"Added connection (1 connected)", "KeyboardService active on mux",
                           "PointerService active on mux", "ClipboardService active on mux"})
    EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
  EXPECT_EQ(std::string::npos, log.find("USB service")) << "USB is off by default";

  {
    SCOPED_TRACE("keyboard");
    kit::Xev xev;
    ASSERT_TRUE(xev.Ready());
    ASSERT_TRUE(viewer->Wire().Send(10, kit::KeyDown(0, 38, 'a')));
    ASSERT_TRUE(viewer->Wire().Send(10, kit::KeyUp(0, 38, 'a')));
    ASSERT_TRUE(xev.WaitCount("KeyRelease", 1)) << xev.Output();
    std::vector<kit::XevEvent> presses = xev.Events("KeyPress");
    ASSERT_EQ(1u, presses.size());
    EXPECT_EQ(38, presses[0].keycode);
    EXPECT_EQ("a", presses[0].text);
    // Into xev's window (at the top left), then a click.
    ASSERT_TRUE(viewer->Wire().Send(11, kit::PointerMotion(40, 40)));
    ASSERT_TRUE(viewer->Wire().Send(11, kit::PointerButton(true, 1, 0, 0)));
    ASSERT_TRUE(viewer->Wire().Send(11, kit::PointerButton(false, 1, 0, 0)));
    EXPECT_TRUE(xev.WaitCount("ButtonRelease", 1)) << xev.Output();
  }
  {
    SCOPED_TRACE("pointer");
    ASSERT_TRUE(viewer->Wire().Send(11, kit::PointerMotion(123, 456)));
    std::string where;
    for (int i = 0; i < 200 && (where = MouseLocation()).find("x:123 y:456 ") != 0; ++i) usleep(10000);
    EXPECT_EQ(0u, where.find("x:123 y:456 ")) << where;
  }
  {
    SCOPED_TRACE("monitors");
    ASSERT_TRUE(viewer->Wire().Send(
        km::CHANNEL, km::Layout({km::Screen("Left", 0, 0, 1024, 768, true), km::Screen("", 1024, 0, 800, 600)})));
    std::string monitors;
    for (int i = 0;
         i < 200 && (monitors = kit::RunTool("xrandr", {"--listmonitors"})).find("Monitors: 2") == std::string::npos;
         ++i)
      usleep(10000);
    EXPECT_NE(std::string::npos, monitors.find(" 0: *Left 1024/")) << monitors;
    EXPECT_NE(std::string::npos, monitors.find(" 1: VantleMonitor_1 800/")) << monitors;
  }
  viewer->Close();
  // The last session gone, automatic exit ends the program.
  ASSERT_TRUE(Server().Wait(20000));
  EXPECT_EQ(0, Server().ExitStatus()) << "no leak, no crash";
  EXPECT_NE(std::string::npos, Server().Log().find("Removed connection (0 connected)"));
}

const std::string TEXT = "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93";

// Content for an xclip -i, removed when it goes.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/zel-session-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    for (size_t done = 0; fd >= 0 && done < content.size();) {
      ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    if (fd >= 0) close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 random(seed);
  for (char& c : s) c = char(random());
  return s;
}

clip::Message NextClip(kit::Viewer& v, int timeoutMs = 10000) {
  std::optional<Bytes> m = v.Wire().Receive(clip::CHANNEL, timeoutMs);
  return m ? clip::Parse(*m) : clip::Message();
}

// The viewer's clipboard pasted in X, and X's copied to the viewer, small and
// large (a 20 MiB answer is one message on the viewer's queued channel).
TEST_F(Served, ClipboardTravelsBothWays) {
  Start({"--disable-ssl", "--disable-autoexit"});
  kit::Viewer viewer;
  kit::Viewer::Options plain;
  plain.tls = false;
  ASSERT_TRUE(viewer.Open(m_port, plain, kit::Viewer::DefaultServices()));
  ASSERT_TRUE(Server().WaitLog("ClipboardService active on mux"));
  {
    SCOPED_TRACE("viewer to X");
    ASSERT_TRUE(viewer.Wire().Send(clip::CHANNEL, clip::Empty(clip::ACQUIRE_OWNER)));
    // Until the bridge owns the selection, xclip finds nothing and asks nobody.
    std::string pasted;
    for (int attempt = 0; attempt < 50 && pasted.empty(); ++attempt) {
      kit::Child paste("xclip", {"-o", "-selection", "clipboard"});
      clip::Message asked = NextClip(viewer, 300);
      if (asked.id != clip::GET_DATA) {
        paste.Wait(5000);
        continue;
      }
      EXPECT_EQ("VANTLE_UTF8", asked.name);
      ASSERT_TRUE(viewer.Wire().Send(clip::CHANNEL, clip::SetData(3, TEXT, uint32_t(TEXT.size()))));
      ASSERT_TRUE(paste.Wait(10000));
      pasted = paste.Output();
    }
    EXPECT_EQ(TEXT, pasted);
  }
  for (size_t size : {TEXT.size(), size_t(20u << 20)}) {
    SCOPED_TRACE("X to viewer, " + std::to_string(size) + " bytes");
    const std::string content = size == TEXT.size() ? TEXT : Pattern(size, 7);
    TempFile file(content);
    kit::Child copy("xclip", {"-i", "-quiet", "-selection", "clipboard", file.path});
    clip::Message m;
    // The viewer lost the selection (a Changed or ReleaseOwner may come first).
    do {
      m = NextClip(viewer);
    } while (m.valid && m.id != clip::ACQUIRE_OWNER && m.id != clip::CHANGED);
    ASSERT_TRUE(m.valid);
    ASSERT_TRUE(viewer.Wire().Send(clip::CHANNEL, clip::Empty(clip::GET_FORMATS)));
    do {
      m = NextClip(viewer);
    } while (m.valid && m.id != clip::SET_FORMATS);
    ASSERT_TRUE(m.valid);
    ASSERT_TRUE(viewer.Wire().Send(clip::CHANNEL, clip::GetData("VANTLE_UTF8")));
    do {
      m = NextClip(viewer, 30000);
    } while (m.valid && m.id != clip::SET_DATA);
    ASSERT_TRUE(m.valid);
    EXPECT_EQ(content.size(), m.data.size());
    EXPECT_TRUE(content == m.data);
    copy.Kill(SIGKILL);
  }
  EXPECT_FALSE(viewer.Wire().Ended());
}

// A TCP socket listening on 127.0.0.1:port (taking the port), or -1.
int ListenLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads n bytes (blocking, bounded by the socket's time-out); what came.
std::string ReadN(int fd, size_t n) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

bool ClosedByPeer(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

std::string PortProperty() { return kit::RunTool("xprop", {"-root", "_VantleTUSBProxyPort"}); }

// The USB relay: a loopback port counted down past a taken one, published on
// the root window; one local connection at a time, relayed byte for byte in
// both directions; the property goes with the session.
TEST_F(Served, UsbRelayCarriesBytesBetweenTheLocalPortAndTheChannel) {
  const uint16_t first = kit::FreePort();
  ASSERT_NE(0, first);
  const int taken = ListenLoopback(first);
  ASSERT_GE(taken, 0);
  Start({"--disable-ssl", "--disable-autoexit", "-u", std::to_string(first)});
  const uint16_t port = uint16_t(first - 1);
  kit::Viewer viewer;
  kit::Viewer::Options plain;
  plain.tls = false;
  ASSERT_TRUE(viewer.Open(m_port, plain, {{hs::SVC_USB, {}}}));
  ASSERT_TRUE(Server().WaitLog("TUSBService listening on port " + std::to_string(port))) << Server().Log();
  EXPECT_NE(std::string::npos, Server().Log().find("Cannot listen on TUSB port: " + std::to_string(first)));
  close(taken);
  EXPECT_EQ("_VantleTUSBProxyPort(INTEGER) = " + std::to_string(port) + "\n", PortProperty());
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, kit::ListeningAddresses(port));

  int local = kit::ConnectLoopback(port);
  ASSERT_GE(local, 0);
  int flags = fcntl(local, F_GETFL);
  fcntl(local, F_SETFL, flags & ~O_NONBLOCK);
  ASSERT_TRUE(Server().WaitLog("TUSBClient new client"));
  {
    SCOPED_TRACE("a second local connection is refused while one is relayed");
    int second = kit::ConnectLoopback(port);
    ASSERT_GE(second, 0);
    fcntl(second, F_SETFL, fcntl(second, F_GETFL) & ~O_NONBLOCK);
    EXPECT_TRUE(ClosedByPeer(second));
    close(second);
  }
  {
    SCOPED_TRACE("local to viewer");
    const std::string up = Pattern(500000, 1);
    ASSERT_TRUE(SendAll(local, up));
    std::string got;
    while (got.size() < up.size()) {
      std::optional<Bytes> m = viewer.Wire().Receive(16, 10000);
      ASSERT_TRUE(m);
      EXPECT_LE(m->size(), 307200u);
      got += kit::ToString(*m);
    }
    EXPECT_TRUE(up == got);
  }
  {
    SCOPED_TRACE("viewer to local");
    const std::string down = Pattern(500000, 2);
    for (size_t at = 0; at < down.size(); at += 100000)
      ASSERT_TRUE(viewer.Wire().Send(16, kit::ToBytes(down.substr(at, 100000))));
    EXPECT_TRUE(down == ReadN(local, down.size()));
  }
  {
    SCOPED_TRACE("the local side ends; the next connection is relayed");
    close(local);
    ASSERT_TRUE(Server().WaitLog("TUSBService EOS"));
    local = kit::ConnectLoopback(port);
    ASSERT_GE(local, 0);
    fcntl(local, F_SETFL, fcntl(local, F_GETFL) & ~O_NONBLOCK);
    ASSERT_TRUE(viewer.Wire().Send(16, std::string("again")));
    EXPECT_EQ("again", ReadN(local, 5));
    close(local);
  }
  viewer.Close();
  ASSERT_TRUE(Server().WaitLog("Removed connection (0 connected)"));
  EXPECT_EQ(std::string::npos, PortProperty().find("INTEGER")) << PortProperty();
  EXPECT_FALSE(kit::Listening(port));
}

// The countdown stops at 1024: with the first port and the one below taken
// the session runs without the relay, publishing nothing.
TEST_F(Served, UsbRelayGivesUpAtThePrivilegedPorts) {
  const int a = ListenLoopback(1025), b = ListenLoopback(1024);
  if (a < 0 || b < 0) {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    GTEST_SKIP() << "ports 1024 and 1025 are in use here";
  }
  Start({"--disable-ssl", "--disable-autoexit", "-u", "1025"});
  kit::Viewer viewer;
  kit::Viewer::Options plain;
  plain.tls = false;
  ASSERT_TRUE(viewer.Open(m_port, plain, {{hs::SVC_USB, {}}, {hs::SVC_KEYBOARD, {}}}));
  EXPECT_TRUE(Server().WaitLog("No TUSB port free from 1025 down to 1024: the session runs without the USB relay"));
  const std::string log = Server().Log();
  EXPECT_NE(std::string::npos, log.find("Cannot listen on TUSB port: 1024"));
  EXPECT_EQ(std::string::npos, log.find("Cannot listen on TUSB port: 1023"));
  EXPECT_EQ(std::string::npos, PortProperty().find("INTEGER")) << PortProperty();
  // The channel is drained and the session goes on.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(viewer.Wire().Send(16, std::string(1000, 'u')));
  kit::Xev xev;
  ASSERT_TRUE(xev.Ready());
  ASSERT_TRUE(viewer.Wire().Send(10, kit::KeyDown(0, 38, 'a')));
  ASSERT_TRUE(viewer.Wire().Send(10, kit::KeyUp(0, 38, 'a')));
  EXPECT_TRUE(xev.WaitCount("KeyRelease", 1)) << xev.Output();
  close(a);
  close(b);
}

// A viewer that stops reading holds the local USB peer back instead of
// growing the server: its writes stall well before 40 MiB, and once the
// viewer reads again every byte arrives in order.
TEST_F(Served, UsbRelayPausesTheLocalPeerWhileTheViewerIsBehind) {
  const uint16_t first = kit::FreePort();
  Start({"--disable-ssl", "--disable-autoexit", "--disable-zel", "-u", std::to_string(first)});
  kit::Viewer viewer;
  kit::Viewer::Options plain;
  plain.tls = false;
  ASSERT_TRUE(viewer.Open(m_port, plain, {{hs::SVC_USB, {}}}));
  ASSERT_TRUE(Server().WaitLog("TUSBService listening on port " + std::to_string(first)));
  const int local = kit::ConnectLoopback(first);
  ASSERT_GE(local, 0);
  ASSERT_TRUE(Server().WaitLog("TUSBClient new client"));
  const std::string data = Pattern(40u << 20, 9);
  size_t sent = 0;
  for (auto quiet = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(1500) && sent < data.size();) {
    ssize_t n = send(local, data.data() + sent, std::min<size_t>(1 << 20, data.size() - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      quiet = std::chrono::steady_clock::now();
    } else {
      usleep(10000);
    }
  }
  EXPECT_LT(sent, size_t(24u << 20)) << "the server took everything the peer sent";
  EXPECT_TRUE(Server().Running());
  std::string got;
  while (got.size() < data.size()) {
    if (sent < data.size()) {
      ssize_t n = send(local, data.data() + sent, std::min<size_t>(1 << 20, data.size() - sent), MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
    }
    std::optional<Bytes> m = viewer.Wire().Receive(16, 10000);
    ASSERT_TRUE(m) << got.size();
    got += kit::ToString(*m);
  }
  EXPECT_TRUE(got == data);
  close(local);
}

// The audio relay against a local endpoint written in Python: each channel
// message is one length-prefixed packet and back. Without an endpoint the
// session runs on without audio, its channel drained.
TEST_F(Served, AudioRelayFramesEachMessageAsOnePacket) {
  const uint16_t audio = kit::FreePort();
  ASSERT_NE(0, audio);
  // Sends two packets, reads three, prints each as its length and byte sum.
  const std::string endpoint = R"(
import socket, struct, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); print("ready", flush=True)
c, _ = s.accept()
for p in (b"from-endpoint", bytes(i % 251 for i in range(70000))):
    c.sendall(struct.pack("<I", len(p)) + p)
def exact(n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d: sys.exit(1)
        b += d
    return b
for _ in range(3):
    p = exact(struct.unpack("<I", exact(4))[0])
    print(len(p), sum(p) % 4294967296, flush=True)
)";
  kit::Child python("python3", {"-c", endpoint, std::to_string(audio)});
  python.Drain(0);
  for (int i = 0; i < 200 && python.Output().find("ready") == std::string::npos; ++i) python.Drain(20);
  ASSERT_NE(std::string::npos, python.Output().find("ready"));
  Start({"--disable-ssl", "--disable-autoexit", "-a", std::to_string(audio)});
  kit::Viewer::Options plain;
  plain.tls = false;
  kit::Viewer viewer;
  ASSERT_TRUE(viewer.Open(m_port, plain, {{hs::SVC_AUDIO, {}}, {hs::SVC_KEYBOARD, {}}}));
  std::optional<Bytes> first = viewer.Wire().Receive(13, 10000);
  ASSERT_TRUE(first);
  EXPECT_EQ("from-endpoint", kit::ToString(*first));
  std::optional<Bytes> second = viewer.Wire().Receive(13, 10000);
  ASSERT_TRUE(second);
  ASSERT_EQ(70000u, second->size());
  for (size_t i = 0; i < second->size(); ++i) ASSERT_EQ(uint8_t(i % 251), (*second)[i]) << i;
  const std::string big = Pattern(300000, 3);
  uint64_t sum = 0;
  for (unsigned char c : big) sum += c;
  for (const std::string& m : {std::string("one"), std::string("two!"), big})
    ASSERT_TRUE(viewer.Wire().Send(13, kit::ToBytes(m)));
  ASSERT_TRUE(python.Wait(20000));
  EXPECT_EQ("ready\n3 322\n4 379\n300000 " + std::to_string(sum % 4294967296u) + "\n", python.Output());
  EXPECT_NE(std::string::npos, Server().Log().find("AudioService active on mux"));

  SCOPED_TRACE("no endpoint");
  kit::Viewer alone;
  ASSERT_TRUE(alone.Open(m_port, plain, {{hs::SVC_AUDIO, {}}, {hs::SVC_KEYBOARD, {}}}));
  ASSERT_TRUE(
      Server().WaitLog("Failed to start AudioService: port " + std::to_string(audio) + ", network exception: 0x"));
  // Far more than a channel queues: dropped, and the keyboard still works.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(alone.Wire().Send(13, std::string(1000, 'x')));
  kit::Xev xev;
  ASSERT_TRUE(xev.Ready());
  ASSERT_TRUE(alone.Wire().Send(10, kit::KeyDown(0, 38, 'a')));
  ASSERT_TRUE(alone.Wire().Send(10, kit::KeyUp(0, 38, 'a')));
  EXPECT_TRUE(xev.WaitCount("KeyRelease", 1)) << xev.Output();
}

// A failure of one session ends that session only: a wrong magic (nothing is
// answered), a malformed keyboard message, an oversized pointer message.
// Messages on channels nobody serves are dropped without holding up input.
TEST_F(Served, AFailingSessionEndsAlone) {
  Start({"--disable-ssl", "--disable-autoexit"});
  kit::Viewer::Options plain;
  plain.tls = false;
  kit::Viewer a, b, c;
  for (kit::Viewer* v : {&a, &b, &c}) ASSERT_TRUE(v->Open(m_port, plain, kit::Viewer::DefaultServices()));
  {
    SCOPED_TRACE("wrong magic");
    kit::TransportClient magic;
    ASSERT_TRUE(magic.Connect(m_port, kit::TransportClient::Options()));
    hs::RequestOptions wrong;
    wrong.protocolId = 0x4D746E57;
    const std::vector<uint8_t> request = hs::BuildRequest(kit::Viewer::DefaultServices(), wrong);
    ASSERT_TRUE(magic.Write(request.data(), request.size()));
    EXPECT_TRUE(magic.WaitClosedSilently(5000));
    EXPECT_TRUE(Server().WaitLog("Unrecognised protocol - received protocol ID: 1299476055"));
  }
  {
    SCOPED_TRACE("malformed keyboard message");
    ASSERT_TRUE(a.Wire().Send(10, Bytes{0, 1, 2}));
    EXPECT_TRUE(a.Wire().WaitEnded(5000));
    EXPECT_TRUE(Server().WaitLog("The viewer's keyboard input ended: session closed"));
  }
  {
    SCOPED_TRACE("oversized pointer message");
    ASSERT_TRUE(c.Wire().Send(11, Bytes(5000, 0)));
    EXPECT_TRUE(c.Wire().WaitEnded(5000));
    EXPECT_TRUE(Server().WaitLog("The viewer's pointer input ended: session closed"));
  }
  SCOPED_TRACE("the other session goes on");
  for (uint8_t channel : {13, 14, 15, 16, 200})
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(b.Wire().Send(channel, std::string(100, 'x')));
  kit::Xev xev;
  ASSERT_TRUE(xev.Ready());
  ASSERT_TRUE(b.Wire().Send(10, kit::KeyDown(0, 38, 'a')));
  ASSERT_TRUE(b.Wire().Send(10, kit::KeyUp(0, 38, 'a')));
  EXPECT_TRUE(xev.WaitCount("KeyRelease", 1)) << xev.Output();
  EXPECT_FALSE(b.Wire().Ended());
  EXPECT_NE(std::string::npos, Server().Log().find("Removed connection (1 connected)"));
}

namespace kd = kit::display;

// What a viewer sees: the announced size, and every primitive painted on a
// canvas and acknowledged at once.
struct Picture {
  explicit Picture(kit::Viewer& v) : viewer(v) {}

  // Takes what arrives within ms; false on a malformed message.
  bool Pump(int ms) {
    viewer.Wire().Poll(ms);
    while (std::optional<Bytes> m = viewer.Wire().Receive(kd::SIZE, 0)) {
      std::optional<kd::Size> size = kd::ParseSizeAnnounce(*m);
      if (!size) return false;
      if (size->width != canvas.Width() || size->height != canvas.Height()) canvas.Resize(size->width, size->height);
    }
    while (std::optional<Bytes> m = viewer.Wire().Receive(kd::PRIMITIVES, 0)) {
      std::optional<kd::Primitive> p = kd::ParsePrimitive(*m);
      if (!p) return false;
      ++primitives;
      if (p->code == kd::IMAGE) ++(p->format == kd::JPEG ? jpeg : raw);
      if (p->code == kd::VIDEO) ++video;
      if (p->code != kd::VIDEO && !canvas.Apply(*p)) return false;
      if (!viewer.Wire().SendAcks({{p->id, 1}})) return false;
    }
    return true;
  }
  // Pumps until the canvas matches the screen as xwd reads it (within the
  // PSNR bound when lossy), or ms have gone.
  bool MatchScreen(double minPsnr, int ms, std::string* why) {
    for (int waited = 0;; waited += 50) {
      if (!Pump(50)) {
        *why = "malformed display message";
        return false;
      }
      if (std::optional<double> psnr = kit::PsnrToScreen(canvas)) {
        *why = "PSNR " + std::to_string(*psnr) + " dB after " + std::to_string(primitives) + " primitives";
        if (minPsnr == 0 ? std::isinf(*psnr) : *psnr >= minPsnr) return true;
      } else {
        *why = "canvas " + std::to_string(canvas.Width()) + "x" + std::to_string(canvas.Height());
      }
      if (waited >= ms) return false;
    }
  }

  kit::Viewer& viewer;
  kd::Canvas canvas;
  size_t primitives = 0, raw = 0, jpeg = 0, video = 0;
};

const uint32_t COLOURS[] = {0xC04020, 0x20A060, 0x3050E0, 0xF0F0F0, 0x808000};

void Paint(kit::Drawer& d, unsigned round) {
  for (unsigned i = 0; i < 5; ++i)
    d.Fill(common::graphics::Rectangle(int32_t(40 + 90 * i + 7 * (round % 100)), int32_t(30 + 50 * i), 160, 120),
           COLOURS[(i + round) % 5]);
  d.Sync();
}

// The size and a first full frame equal to the screen (exactly when raw,
// within 30 dB as JPEG), then a changed screen through updates.
TEST_F(Served, DisplayShowsTheScreenAndItsChanges) {
  struct DisplayCase {
    const char* name;
    std::vector<std::string> args;
    bool tls;
    double minPsnr;  // 0: exact
    bool jpeg;
  };
  const std::vector<DisplayCase> cases = {
      {"raw over TLS with the token", {"--disable-codecs", "--enable-tokenauth", "-o", "-"}, true, 0, false},
      {"JPEG, the default stages", {"--disable-ssl"}, false, 30, true},
  };
  kit::Drawer drawer;
  ASSERT_TRUE(drawer.Ready());
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    Paint(drawer, 0);
    Start(c.args);
    kit::Viewer::Options o;
    o.tls = c.tls;
    if (c.tls) {
      ASSERT_TRUE(Server().WaitOutput("\n"));
      o.token = kit::TokenFromOutput(Server().Output());
    }
    kit::Viewer viewer;
    ASSERT_TRUE(viewer.Open(m_port, o, kit::Viewer::DefaultServices()));
    EXPECT_EQ(hs::STATUS_ACCEPTED, viewer.Response().records.at(0).status);
    Picture picture(viewer);
    std::string why;
    EXPECT_TRUE(picture.MatchScreen(c.minPsnr, 10000, &why)) << why;
    EXPECT_EQ(1920u, picture.canvas.Width());
    EXPECT_EQ(1200u, picture.canvas.Height());
    Paint(drawer, 1);
    EXPECT_TRUE(picture.MatchScreen(c.minPsnr, 10000, &why)) << why;
    EXPECT_GT(picture.primitives, 1u);
    EXPECT_EQ(c.jpeg ? 0u : picture.primitives, picture.raw);
    EXPECT_EQ(c.jpeg ? picture.primitives - picture.video : 0u, picture.jpeg);
    EXPECT_NE(std::string::npos, Server().Log().find("ZELService active on mux"));
    viewer.Close();
    ASSERT_TRUE(Server().Wait(20000));
    EXPECT_EQ(0, Server().ExitStatus());
  }
}

// A window that keeps changing goes to the viewer as VP8 video when its
// capability word allows it, and never without.
TEST_F(Served, ChangingWindowArrivesAsVideoOnlyWhenTheViewerTakesIt) {
  Start({"--disable-ssl", "--disable-autoexit", "-L", "3"});
  kit::Drawer drawer;
  ASSERT_TRUE(drawer.Ready());
  for (uint32_t capability : {0x10u, 0u}) {
    SCOPED_TRACE("capability " + std::to_string(capability));
    kit::Viewer viewer;
    kit::Viewer::Options plain;
    plain.tls = false;
    ASSERT_TRUE(viewer.Open(m_port, plain, {{hs::SVC_ZEL, {hs::DisplayRevision(capability)}}}));
    Picture picture(viewer);
    ASSERT_TRUE(picture.Pump(500));
    const size_t before = picture.primitives;
    // At least four seconds of drawing, and on a loaded machine as long as it
    // takes for the updates to come, within a limit.
    const auto start = std::chrono::steady_clock::now();
    const auto drawing = [&] {
      const auto spent = std::chrono::steady_clock::now() - start;
      return spent < std::chrono::seconds(4) ||
             (picture.primitives <= before + 20 && spent < std::chrono::seconds(30));
    };
    for (unsigned round = 0; drawing(); ++round) {
      for (unsigned band = 0; band < 8; ++band)
        drawer.Fill(common::graphics::Rectangle(600, int32_t(300 + band * 60), 640, 60),
                    (round * 2654435761u + band * 40503u) & 0xFFFFFF);
      drawer.Sync();
      ASSERT_TRUE(picture.Pump(30));
    }
    EXPECT_GT(picture.primitives, before + 20);
    if (capability) {
      EXPECT_GT(picture.video, 0u);
    } else {
      EXPECT_EQ(0u, picture.video);
      EXPECT_NE(std::string::npos, Server().Log().find("I zelutils.server\tVPX service disabled"));
    }
    viewer.Close();
    ASSERT_TRUE(Server().WaitLog("Removed connection (0 connected)"));
  }
}

// Viewers side by side for a minute (two, then four): each keeps receiving
// the changing screen, and the program ends without a leak.
TEST_F(Served, ConcurrentViewersEachKeepReceiving) {
  Start({"--disable-ssl"});
  kit::Drawer drawer;
  ASSERT_TRUE(drawer.Ready());
  std::vector<std::unique_ptr<kit::Viewer>> viewers;
  std::vector<std::unique_ptr<Picture>> pictures;
  kit::Viewer::Options plain;
  plain.tls = false;
  unsigned round = 0;
  for (size_t count : {2u, 4u}) {
    SCOPED_TRACE(std::to_string(count) + " viewers");
    while (viewers.size() < count) {
      viewers.emplace_back(new kit::Viewer());
      ASSERT_TRUE(viewers.back()->Open(m_port, plain, kit::Viewer::DefaultServices()));
      pictures.emplace_back(new Picture(*viewers.back()));
    }
    std::vector<size_t> before;
    for (auto& p : pictures) before.push_back(p->primitives);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(count == 2 ? 20 : 40);
    std::vector<size_t> lastCount(pictures.size(), 0);
    std::vector<int> quiet(pictures.size(), 0);
    while (std::chrono::steady_clock::now() < end) {
      Paint(drawer, ++round);
      for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_TRUE(pictures[i]->Pump(25)) << i;
        // No viewer goes three seconds without an update.
        quiet[i] = pictures[i]->primitives == lastCount[i] ? quiet[i] + 1 : 0;
        lastCount[i] = pictures[i]->primitives;
        ASSERT_LT(quiet[i], 30) << "viewer " << i << " stopped receiving";
      }
    }
    for (size_t i = 0; i < pictures.size(); ++i) EXPECT_GT(pictures[i]->primitives, before[i] + 20) << i;
  }
  for (auto& v : viewers) v->Close();
  ASSERT_TRUE(Server().Wait(20000));
  EXPECT_EQ(0, Server().ExitStatus()) << "no leak, no crash";
}

// A recording holds what the session's viewer receives (size and
// primitives, through the fan-out); a second session at the same time does
// not record over it.
TEST_F(Served, RecordingWritesTheSessionsDisplay) {
  char dir[] = "/tmp/zel-record-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/session.rec";
  Start({"--disable-ssl", "-R", path});
  kit::Drawer drawer;
  ASSERT_TRUE(drawer.Ready());
  Paint(drawer, 0);
  kit::Viewer::Options plain;
  plain.tls = false;
  kit::Viewer first, second;
  ASSERT_TRUE(first.Open(m_port, plain, kit::Viewer::DefaultServices()));
  ASSERT_TRUE(Server().WaitLog("recording source to " + path));
  ASSERT_TRUE(second.Open(m_port, plain, kit::Viewer::DefaultServices()));
  ASSERT_TRUE(Server().WaitLog("is recorded by another session already"));
  Picture picture(first);
  std::string why;
  EXPECT_TRUE(picture.MatchScreen(30, 10000, &why)) << why;
  Paint(drawer, 1);
  EXPECT_TRUE(picture.MatchScreen(30, 10000, &why)) << why;
  first.Close();
  second.Close();
  ASSERT_TRUE(Server().Wait(20000));
  EXPECT_EQ(0, Server().ExitStatus());

  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  std::optional<std::vector<kd::RecordedPacket>> packets = kd::ReadRecording(path, &why);
  ASSERT_TRUE(packets) << why;
  kd::Canvas canvas;
  size_t primitives = 0;
  for (const kd::RecordedPacket& p : *packets) {
    if (p.channel == kd::SIZE) {
      std::optional<kd::Size> size = kd::ParseSizeAnnounce(p.message);
      ASSERT_TRUE(size);
      canvas.Resize(size->width, size->height);
    } else if (p.channel == kd::PRIMITIVES) {
      std::optional<kd::Primitive> primitive = kd::ParsePrimitive(p.message);
      ASSERT_TRUE(primitive);
      EXPECT_TRUE(canvas.Apply(*primitive));
      ++primitives;
    }
  }
  EXPECT_GT(primitives, 1u);
  // The recording ends on the screen as the viewer saw it last.
  EXPECT_GT(kd::Psnr(canvas.Pixels(), picture.canvas.Pixels()), 30);
  std::string cmd = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
}

// On Xorg with the dummy driver the layout takes one output per monitor.
TEST(ServedXdummy, MonitorLayoutTakesOneOutputPerMonitor) {
  kit::Xdummy x;
  if (!x.Running()) GTEST_SKIP() << x.StartFailure();
  kit::ScopedEnv env("DISPLAY", x.Name().c_str());
  const uint16_t port = kit::FreePort();
  kit::ServerProcess server({"-p", std::to_string(port), "--disable-ssl", "-x", "xdummy"}, x.Name());
  ASSERT_TRUE(kit::WaitListening(port));
  kit::Viewer viewer;
  kit::Viewer::Options plain;
  plain.tls = false;
  ASSERT_TRUE(viewer.Open(port, plain, {{hs::SVC_MULTIMONITOR, {{1, {}}}}}));
  ASSERT_TRUE(server.WaitLog("MultiMonitorService active on mux"));
  ASSERT_TRUE(viewer.Wire().Send(
      km::CHANNEL, km::Layout({km::Screen("Left", 0, 0, 1024, 768, true), km::Screen("", 1024, 0, 800, 600)})));
  std::string monitors;
  for (int i = 0;
       i < 300 && (monitors = kit::RunTool("xrandr", {"--listmonitors"})).find("Monitors: 2") == std::string::npos; ++i)
    usleep(10000);
  EXPECT_NE(std::string::npos, monitors.find(" 0: *Left 1024/")) << monitors;
  EXPECT_NE(std::string::npos, monitors.find("DUMMY0")) << monitors;
  EXPECT_NE(std::string::npos, monitors.find("DUMMY1")) << monitors;
  viewer.Close();
  ASSERT_TRUE(server.Wait(20000));
  EXPECT_EQ(0, server.ExitStatus());
}

}  // namespace
