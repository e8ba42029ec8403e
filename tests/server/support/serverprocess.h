// The built display server as a child process for end-to-end tests: started
// on a private X server with a log folder of its own, its standard output
// collected, its log read back; and a viewer that connects through the
// session transports, runs the handshake and speaks the channels, all from
// the test kit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/kit/channels.h"
#include "tests/kit/handshake.h"
#include "tests/kit/transport_client.h"
#include "tests/support/process.h"

namespace kit {

// A TCP port free on every IPv4 interface just now (and the one below it,
// for the per-port mode's pointer server).
uint16_t FreePort();
// Whether a socket of this host listens on the TCP port (per /proc/net/tcp).
bool Listening(uint16_t port);
// The local addresses listening on the port, as "a.b.c.d" texts.
std::vector<std::string> ListeningAddresses(uint16_t port);
bool WaitListening(uint16_t port, int timeoutMs = 20000);

class ServerProcess {
 public:
  typedef std::vector<std::pair<std::string, const char*>> Env;

  // Starts zelserver-xdamage with args (plus "-l <its own folder>" and log
  // level 4 unless args set one) on the X display. stdinFd: a descriptor to
  // become its standard input, else /dev/null.
  ServerProcess(const std::vector<std::string>& args, const std::string& display, const Env& env = {},
                int stdinFd = -1);
  // SIGTERM, then SIGKILL when it is still there after a while.
  ~ServerProcess();

  bool Started() const { return m_pChild && m_pChild->Started(); }
  pid_t Pid() const { return m_pChild->Pid(); }
  const std::string& LogDir() const { return m_dir; }
  std::string LogPath() const;
  // The log so far, as written ("<time> <level> <category>\t<text>" lines).
  std::string Log() const;
  // Waits until the log holds text (a substring).
  bool WaitLog(const std::string& text, int timeoutMs = 10000);
  // Standard output so far; waits for more up to timeoutMs.
  const std::string& Output(int timeoutMs = 0);
  bool WaitOutput(const std::string& text, int timeoutMs = 10000);

  // Waits for the exit; then ExitStatus() (-1 when signalled).
  bool Wait(int timeoutMs) { return m_pChild->Wait(timeoutMs); }
  bool Running() { return m_pChild->Running(); }
  int ExitStatus() const { return m_pChild->ExitStatus(); }
  void Signal(int sig) { m_pChild->Kill(sig); }
  // SIGTERM and the exit status, or -1 when it did not end within the time.
  int Stop(int timeoutMs = 20000);

 private:
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string m_dir;
  std::unique_ptr<Child> m_pChild;
};

// One viewer of a session: transports, handshake, then channels.
class Viewer {
 public:
  struct Options {
    bool tls = true;
    bool websocket = false;
    std::vector<uint8_t> token;  // sent when not empty
  };
  // The usual request: display (VP8 accepted), keyboard, pointer, clipboard.
  static std::vector<handshake::Service> DefaultServices();

  Viewer() = default;
  bool Connect(uint16_t port, const Options& options);
  // Connects and runs the handshake; the response's records in Response().
  bool Open(uint16_t port, const Options& options, const std::vector<handshake::Service>& services);
  bool Handshake(const std::vector<handshake::Service>& services);

  const handshake::Response& Response() const { return m_response; }
  TransportClient& Client() { return m_client; }
  Channels& Wire() { return *m_pChannels; }
  void Close() { m_client.Close(); }

 private:
  TransportClient m_client;
  handshake::Response m_response;
  std::unique_ptr<Channels> m_pChannels;
};

// "authtoken:<hex>" in text decoded, or empty.
std::vector<uint8_t> TokenFromOutput(const std::string& text);

}  // namespace kit
