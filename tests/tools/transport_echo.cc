// transport-echo: listens on the session transport stack built from the
// session server's options and echoes every byte on every connection.
//   -p/--set-network-server-port N (0: any free port), --disable-ssl,
//   --websocket, --enable-tokenauth, --tls-certificate F, --tls-key F
// Prints "listening <port>" and, with the token on, "authtoken:<hex>".
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "framework/dispatch/dispatch.h"
#include "tests/tools/echoservice.h"
#include "tests/tools/stack.h"

int main(int argc, char** argv) {
  tools::StackOptions options;
  options.port = 9876;
  // Values from 1000 up cannot collide with a character code such as 'p', which getopt_long
  // returns through the same int.
  enum { DISABLE_SSL = 1000, WEBSOCKET, TOKEN, CERT, KEY };
  static const option longOptions[] = {
      {"set-network-server-port", required_argument, nullptr, 'p'},
      {"disable-ssl", no_argument, nullptr, DISABLE_SSL},
      {"websocket", no_argument, nullptr, WEBSOCKET},
      {"enable-tokenauth", no_argument, nullptr, TOKEN},
      {"tls-certificate", required_argument, nullptr, CERT},
      {"tls-key", required_argument, nullptr, KEY},
      {nullptr, 0, nullptr, 0},
  };
  // Silences getopt's own messages; unknown options reach the default case and are skipped.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "p:", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'p':
        options.port = uint16_t(strtoul(optarg, nullptr, 10));
        break;
      case DISABLE_SSL:
        options.tls = false;
        break;
      case WEBSOCKET:
        options.websocket = true;
        break;
      case TOKEN:
        options.token = true;
        break;
      case CERT:
        options.certificate = optarg;
        break;
      case KEY:
        options.key = optarg;
        break;
      default:
        break;
    }
  }

  std::unique_ptr<tools::Stack> stack;
  // Declared after stack, so it is destroyed first: it holds a reference to the listener that the
  // stack owns.
  std::unique_ptr<tools::EchoService> echo;
  int status = 0;
  dispatch::QExecutorDispatcher dispatcher;
  // Both the stack and the echo service must be constructed on the loop, hence the init callback.
  dispatcher.SetInit([&] {
    try {
      stack.reset(new tools::Stack(options));
    } catch (...) {
      fprintf(stderr, "transport-echo: cannot listen: %s\n", tools::FailureName(std::current_exception()).c_str());
      // Nothing has been printed to standard output at this point, so a parent reading it sees end
      // of file instead of a port, and the exit status is 1.
      status = 1;
      dispatcher.Exit();
      return;
    }
    printf("listening %u\n", unsigned(stack->Port()));
    if (options.token) {
      printf("authtoken:");
      // Two digits a byte, leading zero kept: the 128-byte token becomes 256 digits.
      for (uint8_t b : stack->Token()) printf("%02x", b);
      printf("\n");
    }
    // Standard output to a pipe is fully buffered, so without the flush a parent waiting for the
    // port would block while the loop runs.
    fflush(stdout);
    echo.reset(new tools::EchoService(stack->GetListener()));
  });
  dispatcher.Dispatch();
  return status;
}
