// The program's run modes and its life end to end: automatic exit, refusing
// to start on bad TLS files, the output-parameters file, the standard-input
// session and the per-port mode, with the built zelserver-xdamage on a
// private Xvfb and the viewer side from the test kit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kit/display.h"
#include "tests/kit/input.h"
#include "tests/server/support/serverprocess.h"
#include "tests/support/xserver.h"
#include "tests/support/xtools.h"
#include "tests/support/xvfb.h"

namespace {

namespace hs = kit::handshake;

// A missing file reads as empty, so the polling loops below can start before the server has
// created its file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a private 320x240 X server, a port whose lower neighbour is free as well, and a
// scratch folder. Start() keeps the one current server in m_pServer. Being declared first, m_pX is
// destroyed last, after the DISPLAY override and the server.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pX.reset(new kit::Xvfb(320, 240));
    ASSERT_TRUE(m_pX->Running());
    // The server is given its display by name; this is for the X tools the tests run themselves,
    // such as xev and xdotool.
    m_pDisplay.reset(new kit::ScopedEnv("DISPLAY", m_pX->Name().c_str()));
    m_port = kit::FreePort();
    ASSERT_NE(0, m_port);
    char tmpl[] = "/tmp/zel-lifecycle-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    m_dir = tmpl;
  }
  // A server left running by the test must still end with status 0 on SIGTERM; one that has
  // already ended is not checked here, so tests check its status themselves.
  void TearDown() override {
    if (m_pServer && m_pServer->Running()) {
      EXPECT_EQ(0, m_pServer->Stop()) << m_pServer->Log();
    }
    m_pServer.reset();
    std::string cmd = "rm -rf '" + m_dir + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }

  kit::ServerProcess& Start(std::vector<std::string> args, const kit::ServerProcess::Env& env = {}, int stdinFd = -1) {
    args.insert(args.begin(), {"-p", std::to_string(m_port)});
    // The new process is started before reset() destroys the old one, and both use m_port. A test
    // that calls Start() again must therefore have seen the previous server end, and must not use
    // the earlier reference any more.
    m_pServer.reset(new kit::ServerProcess(args, m_pX->Name(), env, stdinFd));
    return *m_pServer;
  }
  // Asks for the keyboard only, so no display data arrives that a test would have to read. No
  // token is sent: it suits servers without token authentication. Returns null when connecting or
  // the handshake fails.
  std::unique_ptr<kit::Viewer> Open(bool tls = true) {
    std::unique_ptr<kit::Viewer> v(new kit::Viewer());
    kit::Viewer::Options o;
    o.tls = tls;
    if (!v->Open(m_port, o, {{hs::SVC_KEYBOARD, {}}})) return nullptr;
    return v;
  }

  std::unique_ptr<kit::Xvfb> m_pX;
  std::unique_ptr<kit::ScopedEnv> m_pDisplay;
  std::unique_ptr<kit::ServerProcess> m_pServer;
  uint16_t m_port = 0;
  std::string m_dir;
};

// A failed handshake never ends a server waiting for its first viewer; the
// viewers that came through are counted in and out, and the last one's
// leaving ends the program.
TEST_F(Lifecycle, AutomaticExitFollowsTheLastViewerThatCameThrough) {
  kit::ServerProcess& server = Start({});
  ASSERT_TRUE(kit::WaitListening(m_port));
  // The log is read once, without waiting, so the warning has to be written by the time the port
  // listens.
  EXPECT_NE(std::string::npos,
            server.Log().find("Token authentication is off and port " + std::to_string(m_port) +
                              " listens on every interface: anyone who reaches it gets the desktop"));
  {
    kit::TransportClient scan;
    kit::TransportClient::Options tls;
    tls.tls = true;
    ASSERT_TRUE(scan.Connect(m_port, tls));
    hs::RequestOptions wrong;
    // The TLS connection itself succeeds; the request is refused for its version alone.
    wrong.version = 2;
    const std::vector<uint8_t> request = hs::BuildRequest({{hs::SVC_KEYBOARD, {}}}, wrong);
    ASSERT_TRUE(scan.Write(request.data(), request.size()));
    EXPECT_TRUE(scan.WaitClosedSilently(5000));
  }
  ASSERT_TRUE(server.WaitLog("Removed connection (0 connected)"));
  EXPECT_TRUE(server.Running());
  EXPECT_TRUE(kit::Listening(m_port));

  // Both are open before either leaves, so the count reaches 2 and the first departure leaves 1,
  // which must not end the program.
  std::unique_ptr<kit::Viewer> first = Open(), second = Open();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(server.WaitLog("Added connection (2 connected)"));
  first->Close();
  ASSERT_TRUE(server.WaitLog("Removed connection (1 connected)"));
  EXPECT_TRUE(server.Running());
  // Leaves by ending the keyboard channel, 10, where the first viewer closed its transport.
  second->Wire().SendEnd(10);
  ASSERT_TRUE(server.Wait(20000));
  EXPECT_EQ(0, server.ExitStatus()) << "no leak, no crash";
  // The refused connection took the count back to 0 once and the second viewer did so again; the
  // first viewer's leaving logged 1. That makes two matches. Stepping past each match keeps find
  // from returning it again.
  EXPECT_EQ(2u, [&] {
    size_t n = 0;
    for (size_t at = 0; (at = server.Log().find("Removed connection (0 connected)", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }());
}

TEST_F(Lifecycle, DisableAutoexitKeepsListeningAfterTheLastSession) {
  kit::ServerProcess& server = Start({"--disable-autoexit", "--disable-ssl"});
  ASSERT_TRUE(kit::WaitListening(m_port));
  std::unique_ptr<kit::Viewer> viewer = Open(false);
  ASSERT_TRUE(viewer);
  viewer->Close();
  ASSERT_TRUE(server.WaitLog("Removed connection (0 connected)"));
  // Wait() returning false after 300 ms means that the program is still running.
  EXPECT_FALSE(server.Wait(300));
  EXPECT_TRUE(kit::Listening(m_port));
  std::unique_ptr<kit::Viewer> again = Open(false);
  EXPECT_TRUE(again);
}

// Missing TLS files, or only one of the two: an Error line, nothing listens,
// no output-parameters line, and the program ends (status 0).
TEST_F(Lifecycle, TlsFilesMustExistAndComeTogether) {
  // The content is no certificate, which is enough here: each case is expected to fail on a file's
  // absence or on an incomplete pair, before any content matters.
  const std::string present = m_dir + "/present.pem";
  { std::ofstream(present) << "not used"; }
  const std::string missing = m_dir + "/missing.pem";
  struct TlsCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<TlsCase> cases = {
      {"certificate missing", {"-c", missing, "-y", present}, "TLS certificate file not found: '" + missing + "'"},
      {"key missing", {"-c", present, "-y", missing}, "TLS key file not found: '" + missing + "'"},
      {"certificate alone", {"-c", present}, "TLS certificate and key must be given together"},
      {"key alone", {"-y", present}, "TLS certificate and key must be given together"},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Asks for the token on standard output, so the empty Output() below shows that the program
    // ended before it got as far as printing one.
    args.insert(args.end(), {"--enable-tokenauth", "-o", "-"});
    kit::ServerProcess& server = Start(args);
    ASSERT_TRUE(server.Wait(20000));
    EXPECT_EQ(0, server.ExitStatus());
    EXPECT_EQ("", server.Output());
    EXPECT_NE(std::string::npos, server.Log().find(" E zelutils.server.xdamage.VantleServer\t" + c.error))
        << server.Log();
    EXPECT_FALSE(kit::Listening(m_port));
  }
}

// lstat looks at the path itself, so a symbolic link is not followed. The failure value has bits
// outside 0660 set, so a missing file also fails the checks that mask with ~0660.
unsigned Mode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

// The output-parameters file: a newline without a token; never wider than
// 0660, narrowed when it was; never written through a symbolic link.
TEST_F(Lifecycle, OutputParametersFileIsTheUsersOwnAndNarrow) {
  const std::string path = m_dir + "/params";
  {
    SCOPED_TRACE("an existing file open to everyone");
    { std::ofstream(path) << "old contents"; }
    // Set explicitly because the umask may have narrowed the mode the stream created. The check
    // below would catch 0666 left as it was: 0666 & ~0660 is 0006, while 0600 gives 0.
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    kit::ServerProcess& server = Start({"--disable-ssl", "-o", path});
    ASSERT_TRUE(kit::WaitListening(m_port));
    ASSERT_TRUE(server.WaitLog("Token authentication is off"));
    // Neither the open port nor the log line proves that the file is written, so it is polled for
    // about a second.
    for (int i = 0; i < 100 && Slurp(path) != "\n"; ++i) usleep(10000);
    EXPECT_EQ("\n", Slurp(path));
    EXPECT_EQ(0u, Mode(path) & ~0660u) << std::oct << Mode(path);
    // Stopped here because the next block starts another server on the same port.
    EXPECT_EQ(0, server.Stop());
  }
  {
    SCOPED_TRACE("a symbolic link planted at the path");
    const std::string victim = m_dir + "/victim";
    { std::ofstream(victim) << "keep"; }
    const std::string link = m_dir + "/link";
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    kit::ServerProcess& server = Start({"--disable-ssl", "--enable-tokenauth", "-o", link});
    ASSERT_TRUE(kit::WaitListening(m_port));
    // The refusal costs only the file: the server is listening all the same, and the link's target
    // keeps its text.
    EXPECT_TRUE(server.WaitLog("Cannot open output file for writing: " + link));
    EXPECT_EQ("keep", Slurp(victim));
    EXPECT_EQ(0, server.Stop());
  }
  {
    SCOPED_TRACE("standard output redirected into the log folder holds the token");
    kit::ServerProcess& server = Start({"--disable-ssl", "--enable-tokenauth", "--closefds", "-o", "-"});
    ASSERT_TRUE(kit::WaitListening(m_port));
    // With --closefds the token is looked for in this file, not in the output the child object
    // collects.
    const std::string out = server.LogDir() + "/zelxserver_out.log";
    // 267 is the length of the full line: 10 characters of "authtoken:", 256 hex digits for 128
    // bytes, and the newline. Waiting for it avoids decoding a half-written token.
    for (int i = 0; i < 100 && Slurp(out).size() < 267; ++i) usleep(10000);
    EXPECT_EQ(128u, kit::TokenFromOutput(Slurp(out)).size());
    EXPECT_EQ(0600u, Mode(out));
    EXPECT_EQ(0, server.Stop());
  }
  {
    SCOPED_TRACE("a new file with the token");
    const std::string fresh = m_dir + "/fresh";
    // Not stopped in the test; TearDown does that and checks the status.
    Start({"--disable-ssl", "--enable-tokenauth", "-o", fresh});
    ASSERT_TRUE(kit::WaitListening(m_port));
    for (int i = 0; i < 100 && Slurp(fresh).size() < 267; ++i) usleep(10000);
    const std::string text = Slurp(fresh);
    EXPECT_EQ(267u, text.size());
    EXPECT_EQ(128u, kit::TokenFromOutput(text).size());
    EXPECT_EQ(0u, Mode(fresh) & ~0660u);
  }
}

TEST_F(Lifecycle, SendBufferSizeComesFromTheEnvironment) {
  // Passing -L here keeps ServerProcess from adding its own "-L 4".
  kit::ServerProcess& server =
      Start({"--disable-ssl", "-L", "3"}, {{"ZEL_NETWORK_SERVER_CLIENT_SEND_BUFFER_SIZE", "65536"}});
  ASSERT_TRUE(kit::WaitListening(m_port));
  std::unique_ptr<kit::Viewer> viewer = Open(false);
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(server.WaitLog("I zelutils.server.xdamage.VantleClient\tsend buffer size 65536"));
  EXPECT_EQ(std::string::npos, server.Log().find("Failed to tune connection"));
}

// The session inside WebSocket over TLS, with the token: the whole stack.
TEST_F(Lifecycle, WebSocketStackCarriesTheSession) {
  kit::ServerProcess& server = Start({"--websocket", "--enable-tokenauth", "-o", "-"});
  // The newline ends the token line, so once it has arrived the token is complete and can be
  // decoded.
  ASSERT_TRUE(server.WaitOutput("\n", 20000));
  kit::Viewer viewer;
  kit::Viewer::Options o;
  o.websocket = true;
  o.token = kit::TokenFromOutput(server.Output());
  ASSERT_TRUE(viewer.Open(m_port, o, {{hs::SVC_KEYBOARD, {}}}));
  ASSERT_EQ(1u, viewer.Response().records.size());
  // xev must be ready before the keys are sent, or there would be nothing to report them. The
  // release is sent last, so seeing it means both messages have been handled.
  kit::Xev xev;
  ASSERT_TRUE(xev.Ready());
  ASSERT_TRUE(viewer.Wire().Send(10, kit::KeyDown(0, 38, 'a')));
  ASSERT_TRUE(viewer.Wire().Send(10, kit::KeyUp(0, 38, 'a')));
  EXPECT_TRUE(xev.WaitCount("KeyRelease", 1)) << xev.Output();
  viewer.Close();
  ASSERT_TRUE(server.Wait(20000));
  EXPECT_EQ(0, server.ExitStatus());
}

// One session on descriptor 0: its handshake and services over a socket
// pair; its end is not acted upon, the program runs until it is stopped.
TEST_F(Lifecycle, StandardInputSessionServesOneViewer) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  kit::ServerProcess& server = Start({"-S", "1"}, {}, pair[1]);
  // Leaves the server as the holder of this end, so that if it dies the test sees end of file on
  // pair[0] and doesn't wait on its own copy.
  close(pair[1]);
  hs::Response response;
  ASSERT_TRUE(hs::Handshake(pair[0], {{hs::SVC_KEYBOARD, {}}, {hs::SVC_POINTER, {}}}, response, 20000));
  ASSERT_EQ(2u, response.records.size());
  EXPECT_EQ(hs::STATUS_ACCEPTED, response.records[0].status);
  // Reads and writes the same descriptor as the handshake, so it may be made only after the
  // response has been taken off it.
  kit::Channels viewer(kit::FdLink(pair[0]));
  kit::Xev xev;
  ASSERT_TRUE(xev.Ready());
  ASSERT_TRUE(viewer.Send(10, kit::KeyDown(0, 38, 'a')));
  ASSERT_TRUE(viewer.Send(10, kit::KeyUp(0, 38, 'a')));
  EXPECT_TRUE(xev.WaitCount("KeyRelease", 1)) << xev.Output();
  // A port was passed with -p, yet nothing listens on it in this mode.
  EXPECT_FALSE(kit::Listening(m_port));
  close(pair[0]);
  // The program outlives its viewer here, so TearDown stops it and expects status 0.
  EXPECT_FALSE(server.Wait(500));
}

// No handshake: the stand-alone pointer server one below the port; with
// the value 4 the keyboard reads packets from descriptor 0 itself; with 0x46
// a multiplexer on descriptor 0 carries pointer, keyboard and USB relay.
TEST_F(Lifecycle, PerPortModeServesWithoutHandshake) {
  {
    SCOPED_TRACE("network display server, stand-alone pointer server, the keyboard on descriptor 0");
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    kit::ServerProcess& server = Start({"--disable-mux-services", "-S", "4"}, {}, pair[1]);
    close(pair[1]);
    // FreePort() has checked this lower port too, for this mode's sake.
    const uint16_t pointerPort = uint16_t(m_port - 1);
    ASSERT_TRUE(kit::WaitListening(pointerPort));
    ASSERT_TRUE(kit::WaitListening(m_port));
    EXPECT_TRUE(
        server.WaitLog("I zelutils.server.xdamage.PointerService\tlistening on port " + std::to_string(pointerPort)));
    EXPECT_TRUE(server.WaitLog("I zelutils.server.xdamage.ZELService\tlistening on port " + std::to_string(m_port)));
    {
      // A viewer straight on the display port, through TLS: the size and a
      // whole first frame, no handshake.
      kit::TransportClient tls;
      kit::TransportClient::Options o;
      o.tls = true;
      ASSERT_TRUE(tls.Connect(m_port, o));
      kit::Channels display(kit::ClientLink(tls));
      std::optional<kit::Bytes> size = display.Receive(kit::display::SIZE, 10000);
      ASSERT_TRUE(size);
      std::optional<kit::display::Size> announced = kit::display::ParseSizeAnnounce(*size);
      ASSERT_TRUE(announced);
      EXPECT_EQ(320u, announced->width);
      EXPECT_EQ(240u, announced->height);
      // The first primitive has to be an image of the full 320x240 screen, not an update of some
      // part.
      std::optional<kit::Bytes> frame = display.Receive(kit::display::PRIMITIVES, 10000);
      ASSERT_TRUE(frame);
      std::optional<kit::display::Primitive> p = kit::display::ParsePrimitive(*frame);
      ASSERT_TRUE(p);
      EXPECT_EQ(kit::display::IMAGE, p->code);
      EXPECT_EQ(320u, p->width);
      EXPECT_EQ(240u, p->height);
    }
    EXPECT_NE(std::string::npos, server.Log().find("The per-port mode has no authentication"));
    EXPECT_NE(std::string::npos, server.Log().find("Keyboard active on proxy"));
    int pointer = kit::ConnectLoopback(pointerPort);
    ASSERT_GE(pointer, 0);
    // Goes out as a bare message on the pointer's own connection, while the keyboard messages for
    // descriptor 0 below are wrapped by kit::Frame first.
    const kit::Bytes motion = kit::PointerMotion(77, 88);
    ASSERT_EQ(ssize_t(motion.size()), send(pointer, motion.data(), motion.size(), MSG_NOSIGNAL));
    std::string where;
    // Polls for up to 200 rounds, since the motion takes effect some time after send() returns.
    // The trailing space in the pattern keeps y:88 from matching y:880.
    for (int i = 0; i < 200 && (where = kit::RunTool("xdotool", {"getmouselocation"})).find("x:77 y:88 ") != 0; ++i)
      usleep(10000);
    EXPECT_EQ(0u, where.find("x:77 y:88 ")) << where;
    close(pointer);
    kit::Xev xev;
    ASSERT_TRUE(xev.Ready());
    for (const kit::Bytes& key : {kit::KeyDown(0, 38, 'a'), kit::KeyUp(0, 38, 'a')}) {
      const kit::Bytes packet = kit::Frame(key);
      // With MSG_NOSIGNAL a server that has gone shows up as a failed assertion here; SIGPIPE
      // would end the test process.
      ASSERT_EQ(ssize_t(packet.size()), send(pair[0], packet.data(), packet.size(), MSG_NOSIGNAL));
    }
    EXPECT_TRUE(xev.WaitCount("KeyRelease", 1)) << xev.Output();
    close(pair[0]);
    // Stop() gives the exit status whether the server left by itself when descriptor 0 closed or
    // had to be signalled.
    EXPECT_EQ(0, server.Stop());
  }
  {
    SCOPED_TRACE("a multiplexer on descriptor 0");
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const uint16_t usb = kit::FreePort();
    // 70 is 0x46 in decimal. The relay gets a port of its own, apart from m_port and the one below
    // it.
    kit::ServerProcess& server = Start({"--disable-mux-services", "-S", "70", "-u", std::to_string(usb)}, {}, pair[1]);
    close(pair[1]);
    ASSERT_TRUE(server.WaitLog("TUSBService listening on port " + std::to_string(usb)));
    EXPECT_FALSE(kit::Listening(uint16_t(m_port - 1))) << "the pointer is on the multiplexer";
    kit::Channels viewer(kit::FdLink(pair[0]));
    // No handshake precedes this. Channel 11 carries the pointer, 10 the keyboard and 16 the USB
    // relay, all over the one descriptor.
    ASSERT_TRUE(viewer.Send(11, kit::PointerMotion(33, 44)));
    std::string where;
    for (int i = 0; i < 200 && (where = kit::RunTool("xdotool", {"getmouselocation"})).find("x:33 y:44 ") != 0; ++i)
      usleep(10000);
    EXPECT_EQ(0u, where.find("x:33 y:44 ")) << where;
    kit::Xev xev;
    ASSERT_TRUE(xev.Ready());
    ASSERT_TRUE(viewer.Send(10, kit::KeyDown(0, 38, 'a')));
    ASSERT_TRUE(viewer.Send(10, kit::KeyUp(0, 38, 'a')));
    EXPECT_TRUE(xev.WaitCount("KeyRelease", 1)) << xev.Output();
    int local = kit::ConnectLoopback(usb);
    ASSERT_GE(local, 0);
    // The relay must have taken the connection before the bytes are sent and looked for on channel
    // 16.
    ASSERT_TRUE(server.WaitLog("TUSBClient new client"));
    ASSERT_EQ(5, send(local, "hello", 5, MSG_NOSIGNAL));
    std::optional<kit::Bytes> m = viewer.Receive(16, 10000);
    ASSERT_TRUE(m);
    EXPECT_EQ("hello", kit::ToString(*m));
    // The display travels over the multiplexer as well. Its messages came in while the test was
    // busy with other channels and are read only now.
    std::optional<kit::Bytes> size = viewer.Receive(kit::display::SIZE, 10000);
    ASSERT_TRUE(size);
    EXPECT_TRUE(kit::display::ParseSizeAnnounce(*size));
    EXPECT_TRUE(viewer.Receive(kit::display::PRIMITIVES, 10000));
    close(local);
    // The end of descriptor 0 ends the program.
    close(pair[0]);
    ASSERT_TRUE(server.Wait(20000));
    EXPECT_EQ(0, server.ExitStatus());
    // The whole output is compared: without -o and token authentication no token line comes before
    // this one.
    EXPECT_EQ("Client disconnected\n", server.Output());
  }
}

}  // namespace
