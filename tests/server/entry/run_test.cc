// The closing line of main for each kind of exception that ends the loop,
// and the exit status that stays 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/dispatch/dispatch.h"
#include "framework/exception/exception.h"
#include "framework/network/exception.h"
#include "framework/stream/stream.h"
#include "server/entry/entry.h"
#include "server/entry/runfiles.h"

namespace xd = zelutils::server::xdamage;

namespace {

// Calls the program's Run inside the test process with a start function that throws, and compares
// what it prints with the line expected for that exception. RunCaptured points descriptor 1 at a
// file for the length of the call and then restores it, so the order of its flushes and dup2 calls
// matters. The cases share one folder, which must be empty again at the end for rmdir to succeed.
struct LineCase {
  const char* name;
  std::function<void()> body;  // runs as the start function
  const char* line;
};

// Runs main's body with standard output captured in a file.
std::string RunCaptured(const std::string& dir, const std::function<void()>& body, int* status) {
  std::string outPath = dir + "/stdout";
  // Text still buffered from earlier output would otherwise be flushed into the capture file.
  fflush(stdout);
  int saved = dup(1);
  int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  std::vector<std::string> args = {"zelserver-xdamage", "-l", dir};
  std::vector<char*> argv;
  // argv points into the strings of args, which therefore must not change or go away before Run
  // returns. The null added below ends the array, as for a real main.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  *status = xd::Run(int(args.size()), argv.data(), [&](xd::Config&) { body(); });
  // This must come before descriptor 1 is restored; a line still in the buffer would go to the
  // real output and be missing from the file.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(outPath);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(outPath.c_str());
  return ss.str();
}

TEST(RunTest, OneLinePerExceptionKindAndStatusZero) {
  char tmpl[] = "/tmp/zel-run-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // Network codes are printed as unsigned 32-bit hex, so -3 becomes fffffffd.
  const LineCase cases[] = {
      {"message", [] { throw exception::MessageException("TLS certificate file not found: 'x'"); },
       "TLS certificate file not found: 'x'\n"},
      {"network code as 32-bit hex", [] { throw network::Exception(-3); }, "Network exception: fffffffd\n"},
      {"network socket code", [] { throw network::Exception(QELRC(0x8001000Au)); }, "Network exception: 8001000a\n"},
      {"end of stream", [] { throw stream::EOSException(); }, "Client exited\n"},
      {"other result code", [] { throw exception::RCException(-9); }, "Unexpected exception\n"},
      {"name resolution is not a network handler's", [] { throw network::NameResolutionException(); },
       "Unexpected exception\n"},
      {"not ours at all", [] { throw 42; }, "Unexpected exception\n"},
      {"from a loop action",
       [] {
         // Here the exception is thrown by a queued action while the loop runs, not by the start
         // function itself, and must still reach the handlers in Run.
         dispatch::Dispatch(
             waitable::READY, [] { throw stream::EOSException(); }, true);
         dispatch::DispatcherBase::Get()->Dispatch();
       },
       "Client exited\n"},
      {"loop ends normally", [] {}, ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value other than 0, so the check below proves that Run returned 0.
    int status = -1;
    EXPECT_EQ(c.line, RunCaptured(dir, c.body, &status));
    EXPECT_EQ(0, status);
    // Nothing was logged: no log file stays behind.
    EXPECT_NE(0, access(xd::RunFilePath(dir, ".log").c_str(), F_OK));
  }
  rmdir(dir.c_str());
}

}  // namespace
