// zel-network-server: the network display server alone, with nothing to
// show, for looking at what it does to viewer sockets (strace).
//   -p N (0, the default: any free port), --tls
// Prints "listening <port>" and serves until it is ended, or its parent (the
// test, or strace) is gone.
#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "framework/dispatch/dispatch.h"
#include "zel/network/server/server.h"

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  unsigned port = 0;
  bool tls = false;
  static const option longOptions[] = {
      {"port", required_argument, nullptr, 'p'},
      {"tls", no_argument, nullptr, 't'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "p:", longOptions, nullptr)) != -1) {
    if (c == 'p') port = unsigned(strtoul(optarg, nullptr, 10));
    if (c == 't') tls = true;
  }
  std::unique_ptr<zel::network::server::Server> server;
  dispatch::QExecutorDispatcher dispatcher;
  dispatcher.SetInit([&] {
    server.reset(new zel::network::server::Server(uint16_t(port), nullptr, tls, nullptr));
    printf("listening %u\n", unsigned(server->GetPort()));
    fflush(stdout);
  });
  dispatcher.Dispatch();
  return 0;
}
