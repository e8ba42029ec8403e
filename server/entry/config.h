// The display server's configuration: the parsed command line, copied into
// the start function and into every session handshake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelutils {
namespace server {

// Stages of a viewer's pipeline, named after the options that switch them.
enum PipelineFlags : uint32_t {
  PIPELINE_REPAIR = 0x1,
  PIPELINE_CODECS = 0x2,
  PIPELINE_CODECS_JPEG = 0x4,
  PIPELINE_CODECS_LOSSY = 0x8,
  PIPELINE_VPX = 0x10,
  PIPELINE_FRAMERATE = 0x20,
  PIPELINE_RCA = 0x40,
  PIPELINE_REDUCE = 0x80,
  PIPELINE_MERKLE_CREATE = 0x10000,
  PIPELINE_MERKLE_COPY = 0x20000,
  PIPELINE_FB_COPY = 0x40000,
  PIPELINE_MUX = 0x80000,
  PIPELINE_DEFAULT = 0x8005F,
};

// rca needs the port multiplexer, reduce needs both merkle stages.
inline uint32_t ApplyPipelineImplications(uint32_t flags) {
  if (flags & PIPELINE_RCA) flags |= PIPELINE_MUX;
  if (flags & PIPELINE_REDUCE) flags |= PIPELINE_MERKLE_CREATE | PIPELINE_MERKLE_COPY;
  return flags;
}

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
