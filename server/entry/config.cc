#include "server/entry/config.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>

#include "framework/exception/exception.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace {

// The pipeline switch pairs, in the order their bits are applied.
enum Switch {
  SW_RCA,
  SW_VPX,
  SW_REDUCE,
  SW_MERKLE_CREATE,
  SW_MERKLE_COPY,
  SW_REPAIR,
  SW_FB_COPY,
  SW_MUX,
  SW_CODECS,
  SW_FRAMERATE,
  SW_CODECS_JPEG,
  SW_CODECS_LOSSY,
  SW_COUNT
};

const uint32_t kSwitchBits[SW_COUNT] = {
    PIPELINE_RCA,         PIPELINE_VPX,       PIPELINE_REDUCE,      PIPELINE_MERKLE_CREATE,
    PIPELINE_MERKLE_COPY, PIPELINE_REPAIR,    PIPELINE_FB_COPY,     PIPELINE_MUX,
    PIPELINE_CODECS,      PIPELINE_FRAMERATE, PIPELINE_CODECS_JPEG, PIPELINE_CODECS_LOSSY,
};

// Long-only options get codes above any character; a pipeline switch is
// OPT_SWITCH + 2 * switch + (0 on, 1 off).
enum : int {
  OPT_SWITCH = 1000,
  OPT_CLOSEFDS = 2000,
  OPT_KDQ,
  OPT_POINTER_ON,
  OPT_POINTER_OFF,
  OPT_KEYBOARD_ON,
  OPT_KEYBOARD_OFF,
  OPT_ZEL_ON,
  OPT_ZEL_OFF,
  OPT_SSL_ON,
  OPT_SSL_OFF,
  OPT_TOKEN_ON,
  OPT_TOKEN_OFF,
  OPT_WEBSOCKET,
  OPT_METRICS,
  OPT_KEYBOARD_RULES,
  OPT_AUTOEXIT_ON,
  OPT_AUTOEXIT_OFF,
  OPT_MUXSVC_ON,
  OPT_MUXSVC_OFF,
  OPT_CLIPBOARD_ON,
  OPT_CLIPBOARD_OFF,
  OPT_AUDIO_OFF,
  OPT_USB_OFF,
};

#define SWITCH_PAIR(on, off, sw) \
  {on, no_argument, nullptr, OPT_SWITCH + 2 * (sw)}, { off, no_argument, nullptr, OPT_SWITCH + 2 * (sw) + 1 }

const option kOptions[] = {
    SWITCH_PAIR("enable-rca", "disable-rca", SW_RCA),
    SWITCH_PAIR("enable-vpx", "disable-vpx", SW_VPX),
    SWITCH_PAIR("enable-reduce", "disable-reduce", SW_REDUCE),
    SWITCH_PAIR("enable-merkle-create", "disable-merkle-create", SW_MERKLE_CREATE),
    SWITCH_PAIR("enable-merkle-copy", "disable-merkle-copy", SW_MERKLE_COPY),
    SWITCH_PAIR("enable-repair", "disable-repair", SW_REPAIR),
    SWITCH_PAIR("enable-fb-copy", "disable-fb-copy", SW_FB_COPY),
    SWITCH_PAIR("enable-mux", "disable-mux", SW_MUX),
    SWITCH_PAIR("enable-codecs", "disable-codecs", SW_CODECS),
    SWITCH_PAIR("enable-framerate", "disable-framerate", SW_FRAMERATE),
    SWITCH_PAIR("set-codecs-jpeg", "set-codecs-webp", SW_CODECS_JPEG),
    SWITCH_PAIR("enable-codecs-lossy", "disable-codecs-lossy", SW_CODECS_LOSSY),
    {"set-codecs-lossy-quality", required_argument, nullptr, 'q'},
    {"set-network-server-port", required_argument, nullptr, 'p'},
    {"closefds", no_argument, nullptr, OPT_CLOSEFDS},
    {"kdq", no_argument, nullptr, OPT_KDQ},
    {"logdir", required_argument, nullptr, 'l'},
    {"stdin", required_argument, nullptr, 'S'},
    {"enable-pointer", no_argument, nullptr, OPT_POINTER_ON},
    {"disable-pointer", no_argument, nullptr, OPT_POINTER_OFF},
    {"enable-keyboard", no_argument, nullptr, OPT_KEYBOARD_ON},
    {"disable-keyboard", no_argument, nullptr, OPT_KEYBOARD_OFF},
    {"enable-zel", no_argument, nullptr, OPT_ZEL_ON},
    {"disable-zel", no_argument, nullptr, OPT_ZEL_OFF},
    {"enable-ssl", no_argument, nullptr, OPT_SSL_ON},
    {"disable-ssl", no_argument, nullptr, OPT_SSL_OFF},
    {"enable-tokenauth", no_argument, nullptr, OPT_TOKEN_ON},
    {"disable-tokenauth", no_argument, nullptr, OPT_TOKEN_OFF},
    {"output-params-file", required_argument, nullptr, 'o'},
    {"setDPI-file", required_argument, nullptr, 's'},
    {"tls-certificate", required_argument, nullptr, 'c'},
    {"tls-key", required_argument, nullptr, 'y'},
    {"websocket", no_argument, nullptr, OPT_WEBSOCKET},
    {"set-log-level", required_argument, nullptr, 'L'},
    {"log-metrics", no_argument, nullptr, OPT_METRICS},
    {"framerate", required_argument, nullptr, 'r'},
    {"record", required_argument, nullptr, 'R'},
    {"set-keyboard-model", required_argument, nullptr, 'K'},
    {"set-keyboard-rules", required_argument, nullptr, OPT_KEYBOARD_RULES},
    {"enable-autoexit", no_argument, nullptr, OPT_AUTOEXIT_ON},
    {"disable-autoexit", no_argument, nullptr, OPT_AUTOEXIT_OFF},
    {"enable-mux-services", no_argument, nullptr, OPT_MUXSVC_ON},
    {"disable-mux-services", no_argument, nullptr, OPT_MUXSVC_OFF},
    {"enable-clipboard", no_argument, nullptr, OPT_CLIPBOARD_ON},
    {"disable-clipboard", no_argument, nullptr, OPT_CLIPBOARD_OFF},
    {"enable-audio", required_argument, nullptr, 'a'},
    {"disable-audio", no_argument, nullptr, OPT_AUDIO_OFF},
    {"xserver", required_argument, nullptr, 'x'},
    {"enable-usb", required_argument, nullptr, 'u'},
    {"disable-usb", no_argument, nullptr, OPT_USB_OFF},
    {nullptr, 0, nullptr, 0},
};

long Number(const char* text) { return strtol(text, nullptr, 10); }

}  // namespace

void Config::ProcessCommandLineArguments(int argc, char** argv) {
  int switches[SW_COUNT];
  for (int& s : switches) s = -1;
  // Start the C library's parser afresh (it keeps state between calls).
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, "a:c:o:s:p:q:r:l:K:L:R:S:u:w:x:y:", kOptions, nullptr)) != -1) {
    if (c >= OPT_SWITCH && c < OPT_SWITCH + 2 * SW_COUNT) {
      switches[(c - OPT_SWITCH) / 2] = ((c - OPT_SWITCH) % 2) == 0 ? 1 : 0;
      continue;
    }
    switch (c) {
      case 'q':
        server.lossyQuality = uint32_t(Number(optarg));
        break;
      case 'p':
        server.port = uint16_t(Number(optarg));
        break;
      case OPT_CLOSEFDS:
      case OPT_KDQ:
        closeFds = 1;
        break;
      case 'l':
        logDir = optarg;
        break;
      case 'S': {
        long v = Number(optarg);
        stdinValue = v == 0 ? 1 : int(v);
        break;
      }
      case OPT_POINTER_ON:
        pointer = 1;
        break;
      case OPT_POINTER_OFF:
        pointer = 0;
        break;
      case OPT_KEYBOARD_ON:
        keyboard = 1;
        break;
      case OPT_KEYBOARD_OFF:
        keyboard = 0;
        break;
      case OPT_ZEL_ON:
        display = 1;
        break;
      case OPT_ZEL_OFF:
        display = 0;
        break;
      case OPT_SSL_ON:
        tls = 1;
        break;
      case OPT_SSL_OFF:
        tls = 0;
        break;
      case OPT_TOKEN_ON:
        tokenAuth = 1;
        break;
      case OPT_TOKEN_OFF:
        tokenAuth = 0;
        break;
      case 'o':
        outputParamsFile = optarg;
        break;
      case 's':
        dpiProgram = optarg;
        break;
      case 'c':
        tlsCertificate = optarg;
        break;
      case 'y':
        tlsKey = optarg;
        break;
      case 'w':  // the short form takes an argument and ignores it
      case OPT_WEBSOCKET:
        websocket = true;
        break;
      case 'L':
        logLevel = int(Number(optarg));
        break;
      case OPT_METRICS:
        metrics = 1;
        break;
      case 'r': {
        long v = Number(optarg);
        if (v >= 0) frameRate = int(v);
        break;
      }
      case 'R':
        recordPath = std::string(optarg);
        break;
      case 'K':
        universalKeymap = Number(optarg) == 1;
        break;
      case OPT_KEYBOARD_RULES:
        keyboardRules = optarg;
        break;
      case OPT_AUTOEXIT_ON:
        autoExit = 1;
        break;
      case OPT_AUTOEXIT_OFF:
        autoExit = 0;
        break;
      case OPT_MUXSVC_ON:
        muxServices = 1;
        break;
      case OPT_MUXSVC_OFF:
        muxServices = 0;
        break;
      case OPT_CLIPBOARD_ON:
        clipboard = 1;
        break;
      case OPT_CLIPBOARD_OFF:
        clipboard = 0;
        break;
      case 'a':
        audio = 1;
        audioPort = uint16_t(Number(optarg));
        break;
      case OPT_AUDIO_OFF:
        audio = 0;
        break;
      case 'u':
        usb = 1;
        usbPort = uint16_t(Number(optarg));
        break;
      case OPT_USB_OFF:
        usb = 0;
        break;
      case 'x':
        if (strcmp(optarg, "xvfb") == 0)
          xserver = XRANDR_XVFB;
        else if (strcmp(optarg, "xdummy") == 0)
          xserver = XRANDR_XDUMMY;
        else
          throw exception::MessageException("Unsupported xserver. Supported servers are 'xvfb' and 'xdummy'.");
        break;
      default:  // unknown or incomplete options: reported by getopt_long
        break;
    }
  }
  uint32_t flags = server.pipelineFlags;
  for (int i = 0; i < SW_COUNT; ++i) {
    if (switches[i] == 1) flags |= kSwitchBits[i];
    if (switches[i] == 0) flags &= ~kSwitchBits[i];
  }
  server.pipelineFlags = ApplyPipelineImplications(flags);
}

void Config::ApplyEnvironment() {
  if (!recordPath) {
    if (const char* record = getenv("ZELSERVER_XDAMAGE_RECORD")) recordPath = std::string(record);
  }
  if (const char* level = getenv("ZELXSERVER_LOG_LEVEL")) logLevel = int(Number(level));
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
