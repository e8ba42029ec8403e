#include "server/entry/entry.h"

#include <cstdio>
#include <memory>

#include "framework/dispatch/dispatch.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "server/entry/runfiles.h"

namespace zelutils {
namespace server {
namespace xdamage {

namespace {

// The one line printed when an exception ended the run.
template <typename F>
void Report(F&& f) {
  try {
    f();
  } catch (const exception::MessageException& e) {
    printf("%s\n", e.GetMessage().c_str());
  } catch (const network::Exception& e) {
    printf("Network exception: %x\n", unsigned(e.GetCode()));
  } catch (const stream::EOSException&) {
    printf("Client exited\n");
  } catch (...) {
    printf("Unexpected exception\n");
  }
  fflush(stdout);
}

}  // namespace

int Run(int argc, char** argv, const StartFunction& start) {
  Config config;
  bool parsed = false;
  Report([&] {
    config.ProcessCommandLineArguments(argc, argv);
    parsed = true;
  });
  if (!parsed) return 0;
  config.ApplyEnvironment();
  if (config.closeFds) CloseDescriptorsAndRedirect(config.logDir);

  g_strLogPath = RunFilePath(config.logDir, ".log");
  logging::ProcessLogFile log(g_strLogPath, config.logLevel);
  if (config.metrics) OpenMetrics(RunFilePath(config.logDir, ".metrics"));
  InstallXErrorHandlers();

  Report([&] {
    dispatch::QExecutorDispatcher dispatcher;
    Config copy = config;
    dispatcher.SetInit([&] { start(copy); });
    dispatcher.Dispatch();
  });

  CloseRunFiles();
  return 0;
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
