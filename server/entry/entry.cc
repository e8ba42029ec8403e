#include "server/entry/entry.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "framework/dispatch/dispatch.h"
#include "framework/dispatch/registration.h"
#include "framework/exception/exception.h"
#include "framework/logging/processlogfile.h"
#include "framework/network/exception.h"
#include "framework/stream/stream.h"
#include "framework/waitable/waitable.h"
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

// Set from the signal handler (a pipe write, safe there); the loop sees it
// as any other ready registration.
std::atomic<waitable::SafeEvent*> g_pStopEvent{nullptr};
volatile sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  g_stopSignal = sig;
  if (waitable::SafeEvent* e = g_pStopEvent.load()) e->Set();
  errno = saved;
}

// SIGTERM and SIGINT end the program's loop, so the start function's
// teardown and the closing of the run files run as at any other end.
class StopSignals {
 public:
  StopSignals() {
    try {
      m_pEvent.reset(new waitable::SafeEvent());
    } catch (const exception::RCException&) {
      return;  // no pipe: the signals keep their default effect
    }
    g_pStopEvent.store(m_pEvent.get());
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &sa, &m_previous[i]);
  }
  ~StopSignals() {
    if (!m_pEvent) return;
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &m_previous[i], nullptr);
    g_pStopEvent.store(nullptr);
  }

  // While registration holds it, the first signal ends the innermost loop
  // (the program's main loop, nested in the start function).
  void Watch(dispatch::Registration& registration) {
    if (!m_pEvent) return;
    registration.AddOnce(*m_pEvent, [] {
      logging::ProcessLogFile::Info("zelutils.server.xdamage", "Signal %d received: shutting down", int(g_stopSignal));
      dispatch::DispatcherBase::Get()->Exit();
    });
  }

 private:
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  static constexpr int kSignals[] = {SIGTERM, SIGINT};
  static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
  std::unique_ptr<waitable::SafeEvent> m_pEvent;
  struct sigaction m_previous[kCount];
};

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
  StopSignals signals;

  g_strLogPath = RunFilePath(config.logDir, ".log");
  logging::ProcessLogFile log(g_strLogPath, config.logLevel);
  // A log that was refused is not ours to remove at the end.
  if (!logging::ProcessLogFile::ms_pLogFile->IsOpen()) g_strLogPath.clear();
  if (config.metrics) OpenMetrics(RunFilePath(config.logDir, ".metrics"));
  InstallXErrorHandlers();

  Report([&] {
    dispatch::QExecutorDispatcher dispatcher;
    Config copy = config;
    dispatcher.SetInit([&] {
      dispatch::Registration stop;
      signals.Watch(stop);
      start(copy);
    });
    dispatcher.Dispatch();
  });

  CloseRunFiles();
  return 0;
}

}  // namespace xdamage
}  // namespace server
}  // namespace zelutils
