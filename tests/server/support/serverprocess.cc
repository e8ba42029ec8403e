/*
 * Runs the display server binary as a child process and gives tests ways to wait for what it does.
 * The constructor makes a temporary log folder and spawns the server; later calls reach that child
 * through m_pChild and find its log by folder and process id. Waiting is done by polling:
 * /proc/net/tcp for ports, the log file for messages, the captured output for text. A Viewer goes
 * through transport, optional token and handshake in that order, and has channels only once the
 * handshake has succeeded.
 */
#include "tests/server/support/serverprocess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace kit {

namespace {

const char* kServer = ZELSERVER_XDAMAGE;

// Binds the zeroed address, which is INADDR_ANY, so a socket holding the port on just one
// interface is enough to make it fail.
bool PortFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok && !Listening(port);
}

long MsLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

// A file that can't be opened gives an empty string, which lets WaitLog poll before the log
// exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

uint16_t FreePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    // Above 1025 keeps the lower port at 1025 or more, outside the privileged range. If the kernel
    // gave 40001, 40000 must be free too; otherwise another attempt is made, and after 100 the
    // result is 0.
    if (port > 1025 && PortFree(uint16_t(port - 1))) return port;
  }
  return 0;
}

std::vector<std::string> ListeningAddresses(uint16_t port) {
  // Lines: "sl local_address rem_address st ...", addresses as hex "AABBCCDD:PPPP".
  std::vector<std::string> out;
  std::istringstream in(Slurp("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string sl, local, remote, state;
    l >> sl >> local >> remote >> state;
    // 0A is the kernel's code for a listening socket; 13 characters are 8 address digits, a colon
    // and 4 port digits.
    if (state != "0A" || local.size() != 13) continue;
    if (uint16_t(strtoul(local.substr(9).c_str(), nullptr, 16)) != port) continue;
    in_addr addr;
    // The kernel prints the address word as the host reads it from memory, so the number goes into
    // s_addr without htonl: on a little-endian machine 0100007F becomes 127.0.0.1.
    addr.s_addr = uint32_t(strtoul(local.substr(0, 8).c_str(), nullptr, 16));
    out.push_back(inet_ntoa(addr));
  }
  return out;
}

bool Listening(uint16_t port) { return !ListeningAddresses(port).empty(); }

bool WaitListening(uint16_t port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Listening(port)) {
    if (MsLeft(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::string& display, const Env& env,
                             int stdinFd) {
  char tmpl[] = "/tmp/zel-server-XXXXXX";
  // On failure m_pChild stays null and Started() is false; Pid(), Running() and Wait() dereference
  // it, so check Started() first.
  if (!mkdtemp(tmpl)) return;
  m_dir = tmpl;
  SpawnSpec spec;
  std::vector<std::string> serverArgs = {"-l", m_dir};
  bool level = false;
  for (const std::string& a : args) level = level || a == "-L" || a == "--set-log-level";
  if (!level) serverArgs.insert(serverArgs.end(), {"-L", "4"});
  serverArgs.insert(serverArgs.end(), args.begin(), args.end());
  if (stdinFd >= 0) {
    // The shell puts the descriptor in place of standard input and becomes
    // the server (same process id).
    spec.program = "/bin/bash";
    // With descriptor 7 the script reads: exec "$0" "$@" 0<&7 7<&-. The server path fills $0 and
    // the arguments appended below fill $@, so none of them is parsed as shell text.
    spec.args = {"-c", "exec \"$0\" \"$@\" 0<&" + std::to_string(stdinFd) + " " + std::to_string(stdinFd) + "<&-",
                 kServer};
    spec.keep = {stdinFd};
  } else {
    spec.program = kServer;
  }
  spec.args.insert(spec.args.end(), serverArgs.begin(), serverArgs.end());
  spec.env = env;
  spec.env.push_back({"DISPLAY", display.c_str()});
  spec.env.push_back({"ZELXSERVER_LOG_LEVEL", nullptr});
  m_pChild.reset(new Child(spec));
}

// Started() comes first because Running() needs a child. The child is released before the folder
// is removed, so that the folder isn't deleted under a live server.
ServerProcess::~ServerProcess() {
  if (Started() && Running()) Stop(10000);
  m_pChild.reset();
  if (!m_dir.empty()) {
    std::string cmd = "rm -rf '" + m_dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
}

std::string ServerProcess::LogPath() const {
  return m_dir + "/zelserver-xdamage-" + std::to_string(long(Pid())) + ".log";
}

std::string ServerProcess::Log() const { return Slurp(LogPath()); }

// Searches the whole log each time, so an earlier line with the same text satisfies it at once.
bool ServerProcess::WaitLog(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Log().find(text) == std::string::npos) {
    if (MsLeft(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

const std::string& ServerProcess::Output(int timeoutMs) {
  m_pChild->Drain(timeoutMs);
  return m_pChild->Output();
}

bool ServerProcess::WaitOutput(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_pChild->Output().find(text) == std::string::npos) {
    const long left = MsLeft(deadline);
    if (left <= 0) return false;
    m_pChild->Drain(int(left < 50 ? left : 50));
  }
  return true;
}

int ServerProcess::Stop(int timeoutMs) {
  if (Running()) Signal(SIGTERM);
  if (!Wait(timeoutMs)) return -1;
  return ExitStatus();
}

std::vector<handshake::Service> Viewer::DefaultServices() {
  return {{handshake::SVC_ZEL, {handshake::DisplayRevision(0x10)}},
          {handshake::SVC_KEYBOARD, {}},
          {handshake::SVC_POINTER, {}},
          {handshake::SVC_CLIPBOARD, {}}};
}

bool Viewer::Connect(uint16_t port, const Options& options) {
  TransportClient::Options o;
  o.tls = options.tls;
  o.websocket = options.websocket;
  if (!m_client.Connect(port, o)) return false;
  if (!options.token.empty() && !m_client.SendToken(options.token.data(), options.token.size())) return false;
  return true;
}

// Wire() dereferences m_pChannels, so it may be used only after this has returned true.
bool Viewer::Handshake(const std::vector<handshake::Service>& services) {
  Link link = ClientLink(m_client);
  if (!handshake::Handshake(link, services, m_response)) return false;
  m_pChannels.reset(new Channels(link));
  return true;
}

bool Viewer::Open(uint16_t port, const Options& options, const std::vector<handshake::Service>& services) {
  return Connect(port, options) && Handshake(services);
}

std::vector<uint8_t> TokenFromOutput(const std::string& text) {
  std::vector<uint8_t> out;
  size_t at = text.find("authtoken:");
  if (at == std::string::npos) return out;
  at += 10;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Takes lowercase hex digits in pairs and stops at the first character that isn't one: "0aff"
  // and a newline give 0x0A, 0xFF. A lone last digit is dropped.
  while (at + 1 < text.size() && nibble(text[at]) >= 0 && nibble(text[at + 1]) >= 0) {
    out.push_back(uint8_t(nibble(text[at]) * 16 + nibble(text[at + 1])));
    at += 2;
  }
  return out;
}

}  // namespace kit
