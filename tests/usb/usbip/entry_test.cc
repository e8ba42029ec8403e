// vantle-tusb's entry: the options and the --usbdevice texts as tables, the
// program itself against a scripted relay peer on a local port (the port's
// low 16 bits, the filter in the init request, no listener, a refused text,
// an empty log removed), and the end of a run in which the peer closes with
// an interrupt transfer pending, over the stand-in vhci_hcd.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/usbip.h"
#include "tests/kit/usbredir.h"
#include "tests/support/logcapture.h"
#include "tests/support/process.h"
#include "tests/usb/usbip/standin.h"
#include "usb/usbip/server/server.h"

namespace {

namespace ur = kit::usbredir;
namespace ui = kit::usbip;
using usb::usbip::server::Server;
using zelutils::usb::server::Config;

// Only the low 16 bits of a port count, so 75408 becomes 75408 - 65536 = 9872, and text that is no
// number gives 0. The last of repeated options wins. Unknown options are passed over, and a final
// -p without a value leaves the default port.
TEST(VantleTusbOptions, TheCommandLineFillsTheConfiguration) {
  struct Row {
    std::vector<std::string> args;
    std::string logDir;
    int level;
    uint16_t port;
    std::string device;
  } rows[] = {
      {{}, "/tmp", 1, 9872, ""},
      {{"-p", "75408"}, "/tmp", 1, 9872, ""},
      {{"--usb-port", "4000"}, "/tmp", 1, 4000, ""},
      {{"-p", "garbage"}, "/tmp", 1, 0, ""},
      {{"-p", "1", "-p", "2"}, "/tmp", 1, 2, ""},
      {{"-l", "/var/log", "--set-log-level", "5", "--usbdevice", "3:1:2;46d:c52:110"},
       "/var/log",
       5,
       9872,
       "3:1:2;46d:c52:110"},
      {{"--bogus", "-x", "-L", "4", "-p"}, "/tmp", 4, 9872, ""},
      {{"--logdir=/a", "-L3", "-u", "x"}, "/a", 3, 9872, "x"},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> args = {"vantle-tusb"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // parser returns.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Config config;
    // The rows are parsed one after another in the same process, so each call has to begin again
    // at the first argument and keep nothing from the last one. The count leaves out the closing
    // null pointer.
    zelutils::usb::server::ParseCommandLine(int(args.size()), argv.data(), config);
    EXPECT_EQ(row.logDir, config.logDir);
    EXPECT_EQ(row.level, config.logLevel);
    EXPECT_EQ(row.port, config.usbPort);
    EXPECT_EQ(row.device, config.usbDevice);
  }
}

// Digits go into the filter as they were written, neither padded nor changed in case. The third
// number of the second group must be there and be valid hex, but the filter leaves it out. Class
// numbers take up to two digits and ids up to four, so 103 and 1046d are refused, as are prefixes,
// signs, blanks and empty fields. One closing semicolon is accepted.
TEST(VantleTusbOptions, TheDeviceTextBecomesOneFilterOrIsRefused) {
  struct Row {
    const char* text;
    bool valid;
    const char* filter;
  } rows[] = {
      {"", true, nullptr},
      {"03:01:02;46d:c52:110", true, "class=0x03,subclass=0x01,protocol=0x02,vendor=0x46d,product=0xc52"},
      {"3:1:2;46d:c52:110", true, "class=0x3,subclass=0x1,protocol=0x2,vendor=0x46d,product=0xc52"},
      {"ff:FF:0;FFFF:0:ffff;", true, "class=0xff,subclass=0xFF,protocol=0x0,vendor=0xFFFF,product=0x0"},
      {"03:01;46d:c52:110", false, nullptr},
      {"103:01:02;46d:c52:110", false, nullptr},
      {"03:01:0z;46d:c52:110", false, nullptr},
      {"03:01:02;46d:c52", false, nullptr},
      {"03:01:02;46d:c52:110:1", false, nullptr},
      {"03:01:02;1046d:c52:110", false, nullptr},
      {"0x03:01:02;46d:c52:110", false, nullptr},
      {"+3:01:02;46d:c52:110", false, nullptr},
      {" 3:01:02;46d:c52:110", false, nullptr},
      {"03:01:02;46d:c52:-1", false, nullptr},
      {"03::02;46d:c52:110", false, nullptr},
      {"03:01:02", false, nullptr},
      {"03:01:02;46d:c52:110;x", false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Starts as the wrong answer, so the check passes only if Parse sets it. An empty text and a
    // refused one both give no filter, and this flag alone tells them apart.
    bool valid = !row.valid;
    std::list<std::string> filters = Server::Parse(row.text, &valid);
    EXPECT_EQ(row.valid, valid);
    if (row.filter) {
      ASSERT_EQ(1u, filters.size());
      EXPECT_EQ(row.filter, filters.front());
    } else {
      EXPECT_TRUE(filters.empty());
    }
  }
}

// A private log folder, removed with what is left in it.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/vantle-tusb-test-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    // rmdir removes only an empty folder, so the files have to go first.
    for (const std::string& f : Files()) unlink((path + "/" + f).c_str());
    rmdir(path.c_str());
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  // Joins the files in the order the folder lists them, which is not sorted; good for searching,
  // not for comparing whole logs.
  std::string Slurp() const {
    std::string all;
    for (const std::string& f : Files()) {
      std::ifstream in(path + "/" + f);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
};

// A listening socket on 127.0.0.1 at a free port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, which lets the system choose a free one; getsockname
    // reads the choice back afterwards.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  // The next connection within timeoutMs, or -1.
  int Accept(int timeoutMs) {
    // The socket is blocking, so poll keeps the time limit. A timeout of 0 only looks at what is
    // queued already. The caller owns the descriptor returned.
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Reads from a blocking socket into bytes until take(bytes) holds.
template <class F>
bool ReadUntil(int fd, std::string& bytes, F&& take, int timeoutMs = 5000) {
  // The deadline is fixed once, so a peer that sends a few bytes at a time cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // take runs before the first read, because an earlier call may have left a complete message in
  // bytes.
  while (!take(bytes)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p = {fd, POLLIN, 0};
    // The check for time left comes first, as a negative timeout would make poll wait without
    // limit.
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    bytes.append(buf, size_t(n));
  }
  return true;
}

TEST(VantleTusbProgram, ConnectsToTheLow16BitsOfThePortAndSendsTheFilter) {
  TempDir dir;
  Listener relay;
  // With relay.port 40000, for instance, the program is given 105536 and has to connect to 40000.
  // The unknown options at both ends must not disturb the others.
  kit::Child program(VANTLE_TUSB, {"--bogus", "-l", dir.path, "-L", "5", "-p", std::to_string(relay.port + 65536), "-u",
                                   "03:01:02;46d:c52:110", "-z"});
  const int peer = relay.Accept(5000);
  ASSERT_GE(peer, 0);
  std::string in;
  ur::InitRequest init;
  ASSERT_TRUE(ReadUntil(peer, in, [&](std::string& b) { return ur::TakeInitRequest(b, init); }));
  EXPECT_EQ(std::vector<std::string>{"class=0x03,subclass=0x01,protocol=0x02,vendor=0x46d,product=0xc52"}, init.texts);
  // The peer closing is what ends the program, and it counts as a normal end: status 0 and the
  // line "Client exited".
  close(peer);
  ASSERT_TRUE(program.Wait(5000));
  EXPECT_EQ(0, program.ExitStatus());
  EXPECT_EQ("Client exited\n", program.Output());
  const std::string log = dir.Slurp();
  EXPECT_NE(std::string::npos, log.find("W usb.usbip.server.Bus.Init\tFilter to subscribe: class=0x03,subclass=0x01,"
                                        "protocol=0x02,vendor=0x46d,product=0xc52"));
  ASSERT_EQ(1u, dir.Files().size());
  EXPECT_EQ("vantle-tusb-" + std::to_string(program.Pid()) + ".log", dir.Files()[0]);
}

TEST(VantleTusbProgram, NothingListeningEndsTheRunAndLeavesNoEmptyLog) {
  TempDir dir;
  uint16_t port;
  {
    // Takes a free port and gives it up again at the end of this block, so that a connection to it
    // is refused.
    Listener gone;
    port = gone.port;
  }
  kit::Child program(VANTLE_TUSB, {"-l", dir.path, "-p", std::to_string(port)});
  ASSERT_TRUE(program.Wait(5000));
  // The status is 0 here too, so a caller can tell the failure only from the printed line.
  EXPECT_EQ(0, program.ExitStatus());
  EXPECT_EQ("Unexpected exception\n", program.Output());
  EXPECT_TRUE(dir.Files().empty());
}

TEST(VantleTusbProgram, AnInvalidDeviceTextRefusesToStart) {
  TempDir dir;
  Listener relay;
  kit::Child program(VANTLE_TUSB, {"-l", dir.path, "-p", std::to_string(relay.port), "-u", "0x03:01:02;46d:c52:110"});
  ASSERT_TRUE(program.Wait(5000));
  EXPECT_EQ(0, program.ExitStatus());
  EXPECT_EQ("", program.Output());
  // The program has ended by now, so a connection it had made would already be queued and no
  // waiting is needed.
  EXPECT_LT(relay.Accept(0), 0) << "it never connected";
  EXPECT_NE(std::string::npos, dir.Slurp().find("E vantle-tusb\tInvalid --usbdevice '0x03:01:02;46d:c52:110'"));
}

// The stand-in kernel submits an interrupt IN as soon as the device attaches.
struct SubmittingVhci : usbiptest::StandInVhci {
  // Every write passes through here, the detach line included, so the flag keeps the submit to a
  // single one. Port 0 has a kernel end only once the attach line was accepted, hence the check
  // after the base class has done its work. The bytes then wait in the socket until the endpoint
  // reads them.
  int Write(int handle, const std::string& text) override {
    const int rc = StandInVhci::Write(handle, text);
    if (rc == 0 && KernelFd(0) >= 0 && !submitted) {
      submitted = true;
      ui::SubmitCmd c;
      c.seqnum = 1;
      c.ep = 1;
      c.flags = 0x200;
      c.interval = 10;
      c.length = 8;
      const std::string bytes = ui::Submit(c);
      send(KernelFd(0), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    return rc;
  }
  bool submitted = false;
};

TEST(VantleTusbProgram, ThePeerClosingWithAnInterruptPendingEndsTheRunWithinASecond) {
  kit::LogCapture log(2);
  Listener relay;
  SubmittingVhci vhci;
  std::atomic<bool> sawTransfer{false};
  std::atomic<int64_t> closedAt{0};
  // RunLoop occupies the test's own thread until the run is over, so the peer needs another. The
  // two results it shares are atomic.
  std::thread peer([&] {
    const int fd = relay.Accept(5000);
    if (fd < 0) return;
    std::string in;
    ur::InitRequest init;
    ur::Msg m;
    if (ReadUntil(fd, in, [&](std::string& b) { return ur::TakeInitRequest(b, init); })) {
      ur::DeviceIdentity d;
      d.deviceClass = 3;
      d.vendor = 0x1234;
      d.product = 0x5678;
      const std::string bytes = ur::InitResponse(1, 0, 0) + ur::AddDevice(d);
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // Waits for the transfer request before closing, so that the interrupt is certain to be
      // pending when the connection goes away.
      sawTransfer = ReadUntil(fd, in, [&](std::string& b) { return ur::TakeMessage(b, m); }) &&
                    m.functionId == ur::TRANSFER_REQUEST;
    }
    // Taken before the close, so the measured time can come out slightly too long but never too
    // short.
    closedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    close(fd);
  });
  Config config;
  config.usbPort = relay.port;
  int result = -1;
  const std::string line = usb::usbip::server::RunLoop(config, result, vhci);
  const int64_t endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
  // The thread uses locals of this test by reference and must have ended before they go. The end
  // time is taken earlier, so the join does not count towards the second.
  peer.join();
  EXPECT_TRUE(sawTransfer);
  EXPECT_EQ("Client exited", line);
  EXPECT_EQ(0, result);
  EXPECT_LT(endedAt - closedAt.load(), int64_t(std::chrono::nanoseconds(std::chrono::seconds(1)).count()));
  // The device was still attached when the peer left, so the end of the run has to detach it from
  // port 0, and only once.
  EXPECT_EQ(std::vector<std::string>{"0"}, vhci.Lines(usb::usbip::server::VHCI_DETACH_PATH));
}

}  // namespace
