/*
 * Turns the command line and two environment variables into a Config. Three tables describe the
 * long options; LongOptions joins them into one getopt_long table whose codes lead the parse loop
 * back to the right table entry. Toggles and valued options are stored as they are met, while
 * pipeline switches are collected and folded into server.pipelineFlags after the loop.
 * ApplyEnvironment is a separate step meant to run after parsing, as it looks at what the options
 * left behind.
 */
#include "server/entry/config.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "framework/exception/exception.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace {

// The pipeline switch pairs, in the order their bits are applied.
struct PipelineSwitch {
  // Despite the names, a pair may also choose between two alternatives: set-codecs-jpeg sets its
  // bit and set-codecs-webp clears it.
  const char* on;
  const char* off;
  uint32_t bit;
};
// The index of a row is part of its option code, so rows can be added or moved freely as long as
// the codes stay below OPT_TOGGLE. The 12 pairs here take 1000 to 1023.
const PipelineSwitch kPipelineSwitches[] = {
    {"enable-rca", "disable-rca", PIPELINE_RCA},
    {"enable-vpx", "disable-vpx", PIPELINE_VPX},
    {"enable-reduce", "disable-reduce", PIPELINE_REDUCE},
    {"enable-merkle-create", "disable-merkle-create", PIPELINE_MERKLE_CREATE},
    {"enable-merkle-copy", "disable-merkle-copy", PIPELINE_MERKLE_COPY},
    {"enable-repair", "disable-repair", PIPELINE_REPAIR},
    {"enable-fb-copy", "disable-fb-copy", PIPELINE_FB_COPY},
    {"enable-mux", "disable-mux", PIPELINE_MUX},
    {"enable-codecs", "disable-codecs", PIPELINE_CODECS},
    {"enable-framerate", "disable-framerate", PIPELINE_FRAMERATE},
    {"set-codecs-jpeg", "set-codecs-webp", PIPELINE_CODECS_JPEG},
    {"enable-codecs-lossy", "disable-codecs-lossy", PIPELINE_CODECS_LOSSY},
};
const int kPipelineSwitchCount = int(sizeof kPipelineSwitches / sizeof kPipelineSwitches[0]);

// Options without an argument that set one switch of the configuration; the
// last occurrence counts.
struct Toggle {
  const char* name;
  // A pointer to member, so one line in the parse loop can set whichever bool of Config the row
  // names.
  bool Config::*field;
  bool value;
};
// Two names may share a field, as closefds and kdq do. enable-audio and enable-usb are absent
// because they carry a port and so sit in kValued.
const Toggle kToggles[] = {
    {"enable-pointer", &Config::pointer, true},
    {"disable-pointer", &Config::pointer, false},
    {"enable-keyboard", &Config::keyboard, true},
    {"disable-keyboard", &Config::keyboard, false},
    {"enable-zel", &Config::display, true},
    {"disable-zel", &Config::display, false},
    {"enable-ssl", &Config::tls, true},
    {"disable-ssl", &Config::tls, false},
    {"enable-tokenauth", &Config::tokenAuth, true},
    {"disable-tokenauth", &Config::tokenAuth, false},
    {"enable-autoexit", &Config::autoExit, true},
    {"disable-autoexit", &Config::autoExit, false},
    {"enable-mux-services", &Config::muxServices, true},
    {"disable-mux-services", &Config::muxServices, false},
    {"enable-clipboard", &Config::clipboard, true},
    {"disable-clipboard", &Config::clipboard, false},
    {"disable-audio", &Config::audio, false},
    {"disable-usb", &Config::usb, false},
    {"closefds", &Config::closeFds, true},
    {"kdq", &Config::closeFds, true},
    {"websocket", &Config::websocket, true},
    {"log-metrics", &Config::metrics, true},
};
const int kToggleCount = int(sizeof kToggles / sizeof kToggles[0]);

// Long-only options get codes above any character: a pipeline switch is
// OPT_PIPELINE + 2 * index + (0 on, 1 off), a toggle OPT_TOGGLE + index.
enum : int { OPT_PIPELINE = 1000, OPT_TOGGLE = 2000, OPT_KEYBOARD_RULES = 3000 };

// Each letter is followed by a colon, so each short option takes an argument, even w, whose long
// form takes none.
const char kShortOptions[] = "a:c:o:s:p:q:r:l:K:L:R:S:u:w:x:y:";

// Options with an argument, by the character (or code) they report.
const option kValued[] = {
    {"set-codecs-lossy-quality", required_argument, nullptr, 'q'},
    {"set-network-server-port", required_argument, nullptr, 'p'},
    {"logdir", required_argument, nullptr, 'l'},
    {"stdin", required_argument, nullptr, 'S'},
    {"output-params-file", required_argument, nullptr, 'o'},
    {"setDPI-file", required_argument, nullptr, 's'},
    {"tls-certificate", required_argument, nullptr, 'c'},
    {"tls-key", required_argument, nullptr, 'y'},
    {"set-log-level", required_argument, nullptr, 'L'},
    {"framerate", required_argument, nullptr, 'r'},
    {"record", required_argument, nullptr, 'R'},
    {"set-keyboard-model", required_argument, nullptr, 'K'},
    {"set-keyboard-rules", required_argument, nullptr, OPT_KEYBOARD_RULES},
    {"enable-audio", required_argument, nullptr, 'a'},
    {"xserver", required_argument, nullptr, 'x'},
    {"enable-usb", required_argument, nullptr, 'u'},
};

// The whole long-option table for getopt_long, null-terminated.
const std::vector<option>& LongOptions() {
  // Built on the first call and kept for the life of the process, so the pointer passed to
  // getopt_long stays valid through the whole parse.
  static const std::vector<option> options = [] {
    std::vector<option> all;
    for (int i = 0; i < kPipelineSwitchCount; ++i) {
      all.push_back({kPipelineSwitches[i].on, no_argument, nullptr, OPT_PIPELINE + 2 * i});
      all.push_back({kPipelineSwitches[i].off, no_argument, nullptr, OPT_PIPELINE + 2 * i + 1});
    }
    for (int i = 0; i < kToggleCount; ++i) all.push_back({kToggles[i].name, no_argument, nullptr, OPT_TOGGLE + i});
    all.insert(all.end(), std::begin(kValued), std::end(kValued));
    // getopt_long finds the end of the table by this all-zero entry; without it the search would
    // run past the vector.
    all.push_back({nullptr, 0, nullptr, 0});
    return all;
  }();
  return options;
}

// Text that does not start with a number gives 0, and anything after the digits is ignored: "80x"
// gives 80.
long Number(const char* text) { return strtol(text, nullptr, 10); }

}  // namespace

void Config::ProcessCommandLineArguments(int argc, char** argv) {
  // The last occurrence of each pipeline pair: -1 none, 0 off, 1 on.
  int switches[kPipelineSwitchCount];
  // -1 keeps a pair that was not mentioned apart from one switched off, so its default bit
  // survives.
  for (int& s : switches) s = -1;
  // Start the C library's parser afresh (it keeps state between calls).
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, kShortOptions, LongOptions().data(), nullptr)) != -1) {
    if (c >= OPT_PIPELINE && c < OPT_PIPELINE + 2 * kPipelineSwitchCount) {
      // For example --disable-vpx is row 1 and reports 1000 + 2 * 1 + 1 = 1003; here 3 / 2 gives
      // row 1 again and the remainder 1 means off. A later switch of the same pair overwrites the
      // entry.
      switches[(c - OPT_PIPELINE) / 2] = ((c - OPT_PIPELINE) % 2) == 0 ? 1 : 0;
      continue;
    }
    if (c >= OPT_TOGGLE && c < OPT_TOGGLE + kToggleCount) {
      const Toggle& t = kToggles[c - OPT_TOGGLE];
      // --enable-tokenauth, row 8, arrives as 2008 and sets tokenAuth to true.
      this->*t.field = t.value;
      continue;
    }
    switch (c) {
      case 'q':
        server.lossyQuality = uint32_t(Number(optarg));
        break;
      case 'p':
        server.port = uint16_t(Number(optarg));
        break;
      case 'l':
        logDir = optarg;
        break;
      case 'S': {
        long v = Number(optarg);
        // A 0 or a non-number is stored as 1, so stdinValue is nonzero whenever the option was
        // given and 0 keeps meaning that it was not.
        stdinValue = v == 0 ? 1 : int(v);
        break;
      }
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
        websocket = true;
        break;
      case 'L':
        logLevel = int(Number(optarg));
        break;
      case 'r': {
        long v = Number(optarg);
        // A negative rate is ignored and the earlier value stays. This is Config's own frameRate,
        // not server.frameRate.
        if (v >= 0) frameRate = int(v);
        break;
      }
      case 'R':
        recordPath = std::string(optarg);
        break;
      case 'K':
        // Only the value 1 turns it on; any other number turns it off again.
        universalKeymap = Number(optarg) == 1;
        break;
      case OPT_KEYBOARD_RULES:
        keyboardRules = optarg;
        break;
      case 'a':
        // Naming a port also turns the service on. A later --disable-audio clears the flag but
        // leaves audioPort as it is.
        audio = true;
        audioPort = uint16_t(Number(optarg));
        break;
      case 'u':
        usb = true;
        usbPort = uint16_t(Number(optarg));
        break;
      case 'x':
        // The match is exact and case-sensitive. The throw leaves options read so far in place,
        // but pipelineFlags untouched, since those are written only after the loop.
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
  // Starts from the flags already in the configuration, so only pairs that were named change a
  // bit.
  uint32_t flags = server.pipelineFlags;
  for (int i = 0; i < kPipelineSwitchCount; ++i) {
    if (switches[i] == 1) flags |= kPipelineSwitches[i].bit;
    if (switches[i] == 0) flags &= ~kPipelineSwitches[i].bit;
  }
  // Runs once on the final set of bits, so the outcome does not depend on the order in which
  // different pairs were given.
  server.pipelineFlags = ApplyPipelineImplications(flags);
}

void Config::ApplyEnvironment() {
  // The command line wins here: even --record with an empty argument fills the optional, and the
  // variable is then not read.
  if (!recordPath) {
    if (const char* record = getenv("ZELSERVER_XDAMAGE_RECORD")) recordPath = std::string(record);
  }
  // Here the variable wins, and one that is set but holds no number gives level 0.
  if (const char* level = getenv("ZELXSERVER_LOG_LEVEL")) logLevel = int(Number(level));
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
