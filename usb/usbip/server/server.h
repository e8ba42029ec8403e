// vantle-tusb's start: the options, the connection to the display server's
// USB relay on the local host, the redirection endpoint over it and the
// USB/IP bus subscribed to its devices, then the loop until nothing is left
// to wait for. The teardown runs in the reverse order of the start, on the
// normal and the exceptional way out alike: the bus (unsubscribed, every
// device detached), the endpoint, the stream, the connection.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "usb/usbip/server/sysfs.h"

namespace network {
class Connection;
}
namespace transport::tcp {
class Stream;
}
namespace usb::protocol::encode {
class USB;
}

namespace zelutils::usb::server {

struct Config {
  // The option's own text, not a copy.
  const char* logDir = "/tmp";
  int logLevel = 1;
  uint16_t usbPort = 9872;
  std::string usbDevice;
};

// getopt_long over "l:L:p:u:" and the long forms; what it does not know is
// skipped, a later occurrence wins.
void ParseCommandLine(int argc, char** argv, Config& config);

// "<dir>/vantle-tusb-<pid>.log", as the run sets it.
extern std::string g_strLogPath;

}  // namespace zelutils::usb::server

namespace usb::usbip::server {

class Bus;

class Server {
 public:
  // The device filter of a --usbdevice text CC:SS:PP;VVVV:PPPP:BBBB (one or
  // two hexadecimal digits for the class triple, up to four for the ids and
  // the version): one filter text, the pieces as typed. No text gives no
  // filter. Anything else gives none too, with valid set false.
  static std::list<std::string> Parse(const std::string& text, bool* valid = nullptr);

  // Connects, creates the endpoint and the bus, and subscribes; raises what
  // the look-up or the connect raises, with nothing left behind.
  Server(const zelutils::usb::server::Config& config, ISysfs& sysfs);
  ~Server();

  // The redirection peer closed the connection.
  bool SawEndOfStream() const;
  Bus& GetBus() const { return *m_bus; }

 private:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // In the order of the start; destroyed the other way round.
  std::unique_ptr<network::Connection> m_connection;
  std::unique_ptr<transport::tcp::Stream> m_stream;
  std::unique_ptr<::usb::protocol::encode::USB> m_usb;
  std::unique_ptr<Bus> m_bus;
};

// The start function: the server and the nested loop. Sets result to 0;
// after the teardown, raises stream::EOSException when the peer closed.
void Main(const zelutils::usb::server::Config& config, int& result, ISysfs& sysfs);

// A loop of its own with Main as its start: the line main prints for how it
// ended ("Client exited", "Unexpected exception"), empty when no exception
// ended it.
std::string RunLoop(const zelutils::usb::server::Config& config, int& result, ISysfs& sysfs);

// The program: options, the log, the loop over the real sysfs files, the
// closing line and the clean-up. Always returns 0.
int Run(int argc, char** argv);

}  // namespace usb::usbip::server
