// The start function of the display server and what it owns: the
// output-parameters line, and the three run modes (the session server; one
// session on descriptor 0; the services without handshake, over a
// multiplexer on descriptor 0 or on listening ports of their own).
#pragma once

#include <memory>
#include <string>

#include "framework/dispatch/registration.h"
#include "server/entry/config.h"

namespace buffer {
class HeapBuffer;
}
namespace common {
namespace x11 {
class XDisplayBase;
}
}  // namespace common
namespace stream {
class IOStream;
class WaitableIOStream;
}  // namespace stream

namespace zelutils {

class VantleMux;

namespace server {
namespace xdamage {

class InitService;
class VantleClientServices;
class VantleServer;

extern const char* const STDOUT;      // "-"
extern const char* const TOKEN_AUTH;  // "authtoken:"
extern const char* const PARAMS_END;  // "\n"

// Bits of the standard-input value in the per-port mode.
enum PerPortService : int {
  PER_PORT_POINTER = 0x2,
  PER_PORT_KEYBOARD = 0x4,
  PER_PORT_MULTIMONITOR = 0x20,
  PER_PORT_USB = 0x40,
};
// The value under which the keyboard reads descriptor 0 itself.
constexpr int PER_PORT_KEYBOARD_ONLY = 4;

class OutputParams {
 public:
  // "-": standard output. Any other path: a file of this user's, created or
  // truncated, never through a symbolic link, never wider than 0660. A file
  // that cannot be opened leaves the sink empty (logged).
  void OpenOutput(const std::string& path);
  bool HasSink() const { return m_pSink != nullptr; }
  void SetToken(const buffer::HeapBuffer* token) { m_pToken = token; }
  // "authtoken:" and the token in lowercase hexadecimal when there is one,
  // then the newline in every case.
  void Write();

 private:
  void WritePiece(const std::string& piece);
  std::unique_ptr<stream::IOStream> m_pSink;
  const buffer::HeapBuffer* m_pToken = nullptr;
};

// The owner of the session modes.
class VantleServices {
 public:
  VantleServices(common::x11::XDisplayBase& display, Config& config);
  // Services, channels, handshake, then the session server with every session.
  virtual ~VantleServices();

  // Network session mode; false when the stack may not be built (logged).
  bool StartServer();
  // Standard-input session mode over stream (not owned).
  void StartStdinSession(stream::WaitableIOStream& stream);
  void OnInited();

  VantleServer* GetServer() { return m_pServer.get(); }

 private:
  VantleServices(const VantleServices&) = delete;
  VantleServices& operator=(const VantleServices&) = delete;
  void StopSession();

  common::x11::XDisplayBase& m_display;
  Config& m_config;
  stream::WaitableIOStream* m_pStream = nullptr;
  std::unique_ptr<VantleServer> m_pServer;
  std::unique_ptr<InitService> m_pInit;
  std::unique_ptr<VantleMux> m_pMux;
  std::unique_ptr<VantleClientServices> m_pServices;
  dispatch::Registration m_inited;
  dispatch::Registration m_failed;
};

// The start function the entry runs inside the loop.
void Main(Config& config);

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
