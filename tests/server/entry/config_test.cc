// Command line and environment to configuration, without X.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/exception/exception.h"
#include "server/entry/config.h"
#include "tests/support/xvfb.h"

using zelutils::server::xdamage::Config;
namespace zs = zelutils::server;

namespace {

Config Parse(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken, because inserting can move the strings
  // and would leave argv pointing at old memory.
  args.insert(args.begin(), "zelserver-xdamage");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  // The closing null is not counted: args.size() is the number of real arguments, as in main.
  // Parse is called many times in one process, so a parse must not depend on where an earlier one
  // stopped.
  argv.push_back(nullptr);
  Config c;
  c.ProcessCommandLineArguments(int(args.size()), argv.data());
  return c;
}

TEST(ConfigTest, Defaults) {
  Config c = Parse({});
  EXPECT_EQ(1, c.tls);
  EXPECT_EQ(9876, c.server.port);
  // The default is the sum of 0x80000, 0x40, 0x10, 0x8, 0x4, 0x2 and 0x1. The pipeline cases below
  // add to this value or take bits from it, so changing it affects them all.
  EXPECT_EQ(0x8005Fu, c.server.pipelineFlags);
  EXPECT_EQ(80u, c.server.lossyQuality);
  EXPECT_EQ(30u, c.server.frameRate);
  EXPECT_EQ(30, c.frameRate);
  EXPECT_EQ(1, c.logLevel);
  EXPECT_EQ("/tmp", c.logDir);
  EXPECT_EQ(1, c.autoExit);
  EXPECT_EQ(1, c.display);
  EXPECT_EQ(1, c.keyboard);
  EXPECT_EQ(1, c.pointer);
  EXPECT_EQ(1, c.clipboard);
  EXPECT_EQ(1, c.muxServices);
  EXPECT_EQ(0, c.audio);
  EXPECT_EQ(0, c.usb);
  EXPECT_EQ(0, c.closeFds);
  EXPECT_EQ(0, c.metrics);
  EXPECT_EQ(0, c.tokenAuth);
  EXPECT_EQ(0, c.stdinValue);
  EXPECT_FALSE(c.websocket);
  EXPECT_FALSE(c.universalKeymap);
  EXPECT_FALSE(c.recordPath.has_value());
  EXPECT_EQ("/usr/share/X11/xkb/rules/evdev", c.keyboardRules);
  EXPECT_EQ(zs::xdamage::XRANDR_XVFB, c.xserver);
}

struct FlagCase {
  std::vector<std::string> args;
  uint32_t flags;
};

TEST(ConfigTest, PipelineSwitchesDeferredLastWinsAndImplied) {
  // The result depends on the whole command line, not on each switch as it is read. Disabling mux
  // alone changes nothing, but together with --disable-rca, in either order, both 0x40 and 0x80000
  // go and 0x1F is left. --enable-reduce brings in 0x10000 and 0x20000 even though
  // --disable-merkle-create is given, which makes 0xB00DF. For a plain on and off pair such as vpx
  // the later one counts.
  const FlagCase cases[] = {
      {{"--disable-mux"}, 0x8005F},  // rca keeps mux on
      {{"--disable-rca", "--disable-mux"}, 0x8005F & ~0x40u & ~0x80000u},
      {{"--disable-mux", "--disable-rca"}, 0x8005F & ~0x40u & ~0x80000u},
      {{"--enable-reduce", "--disable-merkle-create"}, 0x8005F | 0x80 | 0x10000 | 0x20000},
      {{"--enable-vpx", "--disable-vpx"}, 0x8005F & ~0x10u},
      {{"--disable-vpx", "--enable-vpx"}, 0x8005F},
      {{"--enable-fb-copy", "--enable-framerate"}, 0x8005F | 0x40000 | 0x20},
      {{"--set-codecs-webp"}, 0x8005F & ~0x4u},
      {{"--set-codecs-webp", "--set-codecs-jpeg"}, 0x8005F},
      {{"--disable-codecs-lossy", "--disable-repair", "--disable-codecs"}, 0x8005F & ~0x8u & ~0x1u & ~0x2u},
      {{"--enable-merkle-copy"}, 0x8005F | 0x20000},
      {{"--disable-rca", "--disable-mux", "--disable-vpx", "--disable-repair", "--disable-codecs", "--set-codecs-webp",
        "--disable-codecs-lossy"},
       0},
  };
  for (const FlagCase& c : cases) {
    // The switches are joined only for the failure message, as the flags alone would not tell
    // which row failed.
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(c.flags, Parse(c.args).server.pipelineFlags) << joined;
  }
}

struct FieldCase {
  std::vector<std::string> args;
  // A function rather than an expected value, so a row can test fields of different types, or
  // several at once.
  std::function<bool(const Config&)> check;
  const char* what;
};

TEST(ConfigTest, OptionsTable) {
  // Each row is parsed into a fresh Config, so a field without an option has its default. That
  // matters for the rows about ignored input: -r -5 leaves 30, while -r 12 followed by -r -1
  // leaves 12, and 0 is accepted. For -S, a 0 is stored as 1, which keeps it apart from the
  // default 0. -w needs an argument that it then ignores, but --websocket takes none, so the -p
  // after it is still read as an option.
  const FieldCase cases[] = {
      {{"-S", "0"}, [](const Config& c) { return c.stdinValue == 1; }, "-S 0 stored as 1"},
      {{"--stdin", "70"}, [](const Config& c) { return c.stdinValue == 70; }, "--stdin 70"},
      {{"-r", "-5"}, [](const Config& c) { return c.frameRate == 30; }, "negative -r ignored"},
      {{"-r", "12", "-r", "-1"}, [](const Config& c) { return c.frameRate == 12; }, "negative keeps previous"},
      {{"-r", "0"}, [](const Config& c) { return c.frameRate == 0; }, "-r 0 stored"},
      {{"-K", "2"}, [](const Config& c) { return !c.universalKeymap; }, "-K 2 leaves keymap off"},
      {{"-K", "1"}, [](const Config& c) { return c.universalKeymap; }, "-K 1"},
      {{"--bogus-option", "-Z", "-p", "5000"},
       [](const Config& c) { return c.server.port == 5000; },
       "unknown options ignored"},
      {{"-p", "6000", "--set-network-server-port", "6001"},
       [](const Config& c) { return c.server.port == 6001; },
       "last port wins"},
      {{"-q", "55"}, [](const Config& c) { return c.server.lossyQuality == 55; }, "-q"},
      {{"-l", "/var/log/x"}, [](const Config& c) { return c.logDir == "/var/log/x"; }, "-l"},
      {{"-L", "5"}, [](const Config& c) { return c.logLevel == 5; }, "-L"},
      {{"--closefds"}, [](const Config& c) { return c.closeFds == 1; }, "--closefds"},
      {{"--kdq"}, [](const Config& c) { return c.closeFds == 1; }, "--kdq"},
      {{"-w", "x"}, [](const Config& c) { return c.websocket; }, "-w takes an ignored argument"},
      {{"--websocket", "-p", "7000"},
       [](const Config& c) { return c.websocket && c.server.port == 7000; },
       "--websocket takes none"},
      {{"-w"}, [](const Config& c) { return !c.websocket; }, "-w without argument is an error"},
      {{"-a", "4713"}, [](const Config& c) { return c.audio == 1 && c.audioPort == 4713; }, "-a"},
      {{"-a", "4713", "--disable-audio"},
       [](const Config& c) { return c.audio == 0 && c.audioPort == 4713; },
       "--disable-audio"},
      {{"-u", "9872"}, [](const Config& c) { return c.usb == 1 && c.usbPort == 9872; }, "-u"},
      {{"-u", "9872", "--disable-usb"}, [](const Config& c) { return c.usb == 0; }, "--disable-usb"},
      {{"-x", "xdummy"}, [](const Config& c) { return c.xserver == zs::xdamage::XRANDR_XDUMMY; }, "-x xdummy"},
      {{"-R", "/tmp/rec"}, [](const Config& c) { return c.recordPath && *c.recordPath == "/tmp/rec"; }, "-R"},
      {{"-o", "-", "-s", "/bin/dpi", "-c", "c.pem", "-y", "k.pem"},
       [](const Config& c) {
         // The lone dash after -o has to be taken as the option's value and must not end or upset
         // the parsing of the options behind it.
         return c.outputParamsFile == "-" && c.dpiProgram == "/bin/dpi" && c.tlsCertificate == "c.pem" &&
                c.tlsKey == "k.pem";
       },
       "paths"},
      {{"--set-keyboard-rules", "/r"}, [](const Config& c) { return c.keyboardRules == "/r"; }, "rules"},
      {{"--disable-ssl", "--enable-tokenauth", "--log-metrics"},
       [](const Config& c) { return c.tls == 0 && c.tokenAuth == 1 && c.metrics == 1; },
       "switches"},
      {{"--disable-pointer", "--disable-keyboard", "--disable-zel", "--disable-clipboard", "--disable-autoexit",
        "--disable-mux-services"},
       [](const Config& c) {
         // All six are on by default, so the row fails if even one of its switches has no effect.
         return !c.pointer && !c.keyboard && !c.display && !c.clipboard && !c.autoExit && !c.muxServices;
       },
       "service switches off"},
      {{"--disable-keyboard", "--enable-keyboard"},
       [](const Config& c) { return c.keyboard == 1; },
       "service last wins"},
      {{"-p", "1", "stray", "words"}, [](const Config& c) { return c.server.port == 1; }, "remaining ignored"},
  };
  for (const FieldCase& c : cases) EXPECT_TRUE(c.check(Parse(c.args))) << c.what;
}

TEST(ConfigTest, EachOnOffPairSetsItsOwnSwitchAndTheLastOneWins) {
  struct PairCase {
    const char* on;
    const char* off;
    // A pointer to member lets one loop read whichever switch belongs to the row, both from the
    // parsed Config and from the defaults.
    bool Config::*field;
  };
  // The audio and usb switches need a port, so it is attached with an equals sign to keep each
  // entry a single argument.
  const PairCase cases[] = {
      {"--enable-pointer", "--disable-pointer", &Config::pointer},
      {"--enable-keyboard", "--disable-keyboard", &Config::keyboard},
      {"--enable-zel", "--disable-zel", &Config::display},
      {"--enable-ssl", "--disable-ssl", &Config::tls},
      {"--enable-tokenauth", "--disable-tokenauth", &Config::tokenAuth},
      {"--enable-autoexit", "--disable-autoexit", &Config::autoExit},
      {"--enable-mux-services", "--disable-mux-services", &Config::muxServices},
      {"--enable-clipboard", "--disable-clipboard", &Config::clipboard},
      {"--enable-audio=1", "--disable-audio", &Config::audio},
      {"--enable-usb=1", "--disable-usb", &Config::usb},
  };
  // Built without parsing, this is the reference for switches that the options under test must
  // leave alone.
  const Config defaults;
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.on);
    // Both orders are tried because one alone could pass by accident: for a switch that is on by
    // default, off then on would also succeed if neither option did anything.
    EXPECT_TRUE(Parse({c.off, c.on}).*c.field);
    EXPECT_FALSE(Parse({c.on, c.off}).*c.field);
    // No other switch moves.
    for (const PairCase& other : cases) {
      // The row's own switch is the one that may change, so it is left out. Ten rows with nine
      // others each, tried once with off and once with on, make 180 comparisons, which catch two
      // options wired to the same field.
      if (other.field == c.field) continue;
      EXPECT_EQ(defaults.*other.field, Parse({c.off}).*other.field) << other.on;
      EXPECT_EQ(defaults.*other.field, Parse({c.on}).*other.field) << other.on;
    }
  }
}

TEST(ConfigTest, UnsupportedXServerRaisesTheMessage) {
  try {
    // The result is dropped, since the call must throw. If it returns, FAIL reports it; an
    // exception of another type is not caught here and makes gtest fail the test.
    Parse({"-x", "foo"});
    FAIL() << "no exception";
  } catch (const exception::MessageException& e) {
    EXPECT_EQ("Unsupported xserver. Supported servers are 'xvfb' and 'xdummy'.", e.GetMessage());
  }
}

TEST(ConfigTest, Environment) {
  {
    // The inner block limits these two variables to the first half of the test.
    kit::ScopedEnv rec("ZELSERVER_XDAMAGE_RECORD", "/tmp/env.rec");
    kit::ScopedEnv level("ZELXSERVER_LOG_LEVEL", "4");
    Config c = Parse({"-L", "2"});
    // The environment is applied after parsing, and the two settings have opposite priorities. The
    // log level from the environment replaces the one given with -L, so 4 wins over 2, while the
    // record path only fills a gap.
    c.ApplyEnvironment();
    EXPECT_EQ("/tmp/env.rec", c.recordPath.value_or(""));
    EXPECT_EQ(4, c.logLevel);
    Config given = Parse({"-R", "/tmp/opt.rec"});
    given.ApplyEnvironment();
    // Here -R was given, so its path stays although the environment names another one.
    EXPECT_EQ("/tmp/opt.rec", given.recordPath.value_or(""));
  }
  // Null values keep settings from the shell that started the test out of this half. Without them
  // the path stays empty and the 2 from -L stands.
  kit::ScopedEnv rec("ZELSERVER_XDAMAGE_RECORD", nullptr);
  kit::ScopedEnv level("ZELXSERVER_LOG_LEVEL", nullptr);
  Config c = Parse({"-L", "2"});
  c.ApplyEnvironment();
  EXPECT_FALSE(c.recordPath.has_value());
  EXPECT_EQ(2, c.logLevel);
}

}  // namespace
