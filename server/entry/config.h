// The display server's configuration: the parsed command line, copied into
// the start function and into every session handshake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zel/pipeline/flags.h"

namespace zelutils {
namespace server {

// What the display engine is handed (the display settings of a session).
struct ServerConfig {
  uint16_t port = 9876;
  uint32_t pipelineFlags = PIPELINE_DEFAULT;
  uint32_t lossyQuality = 80;
  uint32_t frameRate = 30;  // of the pipeline's own frame-rate stage; no option
};

namespace xdamage {

enum XRANDR_TYPE : int { XRANDR_XVFB = 0, XRANDR_XDUMMY = 1 };

struct Config {
  bool closeFds = false;
  std::string logDir = "/tmp";
  bool tls = true;
  bool tokenAuth = false;
  std::string outputParamsFile;
  std::string dpiProgram;
  std::string tlsCertificate;
  std::string tlsKey;
  bool websocket = false;
  bool pointer = true;
  bool keyboard = true;
  bool display = true;
  bool muxServices = true;
  bool clipboard = true;
  bool audio = false;
  uint16_t audioPort = 0;
  bool usb = false;
  uint16_t usbPort = 0;
  bool metrics = false;
  int logLevel = 1;
  int frameRate = 30;
  std::optional<std::string> recordPath;
  bool universalKeymap = false;
  bool autoExit = true;
  std::string keyboardRules = "/usr/share/X11/xkb/rules/evdev";
  int stdinValue = 0;
  XRANDR_TYPE xserver = XRANDR_XVFB;
  ServerConfig server;

  // Parses the command line into this configuration. Unknown options are
  // reported by the C library's parser and otherwise ignored. An unsupported
  // --xserver raises exception::MessageException.
  void ProcessCommandLineArguments(int argc, char** argv);
  // ZELSERVER_XDAMAGE_RECORD when no recording was named, and
  // ZELXSERVER_LOG_LEVEL over --set-log-level.
  void ApplyEnvironment();
};

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
