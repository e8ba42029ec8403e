/*
 * Takes the program from its command line to its exit. Run reads the options, opens the log,
 * refuses a malformed device filter and otherwise calls RunLoop, which runs Main as the start
 * function of a new dispatcher. Main builds the Server, whose constructor connects to the local
 * port and subscribes the bus, then dispatches until that nested loop returns. The way the loop
 * ended comes back as an exception, which RunLoop turns into the line that Run prints.
 */
#include "usb/usbip/server/server.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "device/bus.h"
#include "device/descriptor.h"
#include "framework/dispatch/dispatch.h"
#include "framework/logging/processlogfile.h"
#include "framework/network/connection.h"
#include "framework/network/exception.h"
#include "framework/network/resolver.h"
#include "framework/stream/stream.h"
#include "runtime/file.h"
#include "transport/tcp/transport.h"
#include "usb/protocol/encode/usb.h"
#include "usb/usbip/server/bus.h"

namespace zelutils::usb::server {

std::string g_strLogPath;

void ParseCommandLine(int argc, char** argv, Config& config) {
  static const option LONG_OPTIONS[] = {
      {"logdir", required_argument, nullptr, 'l'},
      {"set-log-level", required_argument, nullptr, 'L'},
      {"usb-port", required_argument, nullptr, 'p'},
      {"usbdevice", required_argument, nullptr, 'u'},
      {nullptr, 0, nullptr, 0},
  };
  // Keeps getopt_long from printing its own messages; an unknown option or a missing argument then
  // comes back as '?' and falls to the default case.
  opterr = 0;
  // A fresh scan, also when called more than once in one process.
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, "l:L:p:u:", LONG_OPTIONS, nullptr)) != -1) {
    switch (c) {
      case 'l':
        // optarg points into argv, so logDir is valid only as long as argv is.
        config.logDir = optarg;
        break;
      case 'L':
        config.logLevel = int(strtol(optarg, nullptr, 10));
        break;
      case 'p':
        // Only the low 16 bits are kept.
        config.usbPort = uint16_t(strtol(optarg, nullptr, 10));
        break;
      case 'u':
        config.usbDevice = optarg;
        break;
      default:
        break;
    }
  }
}

}  // namespace zelutils::usb::server

namespace usb::usbip::server {

using logging::ProcessLogFile;
using zelutils::usb::server::Config;

namespace {

const char* const BUS_INIT = "usb.usbip.server.Bus.Init";
const char* const ENTRY = "vantle-tusb";

// Splits at sep; with dropTrailing a last empty piece is not counted.
std::vector<std::string> Split(const std::string& text, char sep, bool dropTrailing) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Only one empty piece goes: "a;b;" counts as two groups, while "a;b;;" still counts as three
  // and is refused by Parse.
  if (dropTrailing && !pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

// Three pieces of plain hexadecimal digits, one to maxDigits each: no sign,
// no "0x", no white space, which strtoul would have let through.
bool HexTriple(const std::string& group, size_t maxDigits, std::vector<std::string>& out) {
  // out is overwritten even when the answer is false, so callers use it only after true.
  out = Split(group, ':', false);
  if (out.size() != 3) return false;
  for (const std::string& p : out) {
    if (p.empty() || p.size() > maxDigits) return false;
    for (char c : p)
      if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void RemoveIfEmpty(const std::string& path) {
  if (path.empty()) return;
  QELFileStatus status;
  // Only a regular file of size 0 goes; a log with content, a directory or a device stays.
  if (QELSucceeded(QELFilePathGetStatus(path.c_str(), &status)) && S_ISREG(status.mode) && status.size == 0)
    QELFilePathRemove(path.c_str());
}

}  // namespace

std::list<std::string> Server::Parse(const std::string& text, bool* valid) {
  if (valid) *valid = true;
  // No text counts as valid, so Run goes on and the bus subscribes with an empty filter.
  if (text.empty()) return {};
  std::vector<std::string> groups = Split(text, ';', true);
  std::vector<std::string> device, ids;
  // For example 3:1:2;1234:5678:0111 passes and gives
  // class=0x3,subclass=0x1,protocol=0x2,vendor=0x1234,product=0x5678.
  if (groups.size() != 2 || !HexTriple(groups[0], 2, device) || !HexTriple(groups[1], 4, ids)) {
    if (valid) *valid = false;
    return {};
  }
  // The USB version is checked but is no part of the filter.
  return {"class=0x" + device[0] + ",subclass=0x" + device[1] + ",protocol=0x" + device[2] + ",vendor=0x" + ids[0] +
          ",product=0x" + ids[1]};
}

// When a step throws, the destructor does not run, but the members set so far are destroyed in
// reverse order of declaration, which is the order the teardown needs.
Server::Server(const Config& config, ISysfs& sysfs) {
  network::tcp::Resolver::AddressList addresses =
      network::tcp::Resolver::FromHostname("localhost", config.usbPort, network::Address::Protocol::IPV4);
  if (addresses.empty()) throw network::NameResolutionException();
  network::tcp::ipv4::Binding binding(network::tcp::ipv4::Address(0), false, false);
  m_connection = std::make_unique<network::Connection>(std::move(binding), addresses.front());
  m_connection->GetStream().GetSocket().SetBlocking(false);
  m_stream = std::make_unique<transport::tcp::Stream>(m_connection->GetStream());
  m_stream->SetProperty("+tcp.nodelay", "1");

  // Called without the valid flag, so a malformed text looks the same as none here; Run has to
  // refuse it before a Server is built.
  std::list<std::string> filters = Parse(config.usbDevice);
  const std::string filter = filters.empty() ? std::string() : filters.front();
  m_usb = std::make_unique<::usb::protocol::encode::USB>(*m_stream);
  m_bus = std::make_unique<Bus>(m_usb->AsBus(), sysfs);
  ProcessLogFile::Warning(BUS_INIT, "Filter to subscribe: %s", filter.c_str());
  m_usb->AsBus().Subscribe(*m_bus, {device::IBus::Interest{device::USBDescriptor::TYPE, filter}});
}

Server::~Server() {
  // Each object was built over the next one in this list, so the user goes before what it uses.
  m_bus.reset();
  m_usb.reset();
  m_stream.reset();
  m_connection.reset();
}

bool Server::SawEndOfStream() const { return m_usb->SawEndOfStream(); }

void Main(const Config& config, int& result, ISysfs& sysfs) {
  bool peerClosed = false;
  {
    Server server(config, sysfs);
    result = 0;
    dispatch::DispatcherBase::Get()->Dispatch();
    // Read while the server still exists, but thrown only after the block has destroyed it, so the
    // teardown is complete before the exception leaves.
    peerClosed = server.SawEndOfStream();
  }
  if (peerClosed) throw stream::EOSException();
}

std::string RunLoop(const Config& config, int& result, ISysfs& sysfs) {
  try {
    dispatch::QExecutorDispatcher dispatcher;
    dispatcher.SetInit([&] { Main(config, result, sysfs); });
    dispatcher.Dispatch();
  } catch (const stream::EOSException&) {
    return "Client exited";
  } catch (...) {
    // Also covers a failed look-up or connect in the Server constructor, which Main lets through.
    return "Unexpected exception";
  }
  return std::string();
}

int Run(int argc, char** argv) {
  Config config;
  zelutils::usb::server::ParseCommandLine(argc, argv, config);
  std::string& logPath = zelutils::usb::server::g_strLogPath;
  logPath = std::string(config.logDir) + "/vantle-tusb-" + std::to_string(long(getpid())) + ".log";
  int result = 0;
  {
    // Lives in its own block so that it is destroyed before RemoveIfEmpty looks at the file's
    // size.
    logging::ProcessLogFile log(logPath, config.logLevel);
    // A log that was refused is not ours to remove at the end.
    if (!logging::ProcessLogFile::ms_pLogFile->IsOpen()) logPath.clear();
    bool valid = true;
    Server::Parse(config.usbDevice, &valid);
    if (!valid) {
      // An empty filter would admit every device: refuse instead.
      ProcessLogFile::Error(ENTRY, "Invalid --usbdevice '%s': expected CC:SS:PP;VVVV:PPPP:BBBB in hexadecimal",
                            config.usbDevice.c_str());
      fprintf(stderr, "vantle-tusb: invalid --usbdevice '%s': expected CC:SS:PP;VVVV:PPPP:BBBB in hexadecimal\n",
              config.usbDevice.c_str());
    } else {
      Sysfs sysfs;
      std::string line = RunLoop(config, result, sysfs);
      if (!line.empty()) printf("%s\n", line.c_str());
      fflush(stdout);
    }
  }
  RemoveIfEmpty(logPath);
  return result;
}

}  // namespace usb::usbip::server
