/*
 * Starts an X server and learns its display number from a pipe the server writes to. A non-empty
 * m_name means the number arrived whole; otherwise Start kills the process. ScopedEnv separately
 * swaps an environment variable and puts it back.
 */
#include "tests/support/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace kit {

void XServer::Start(const std::string& program, std::vector<std::string> args, int timeoutMs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // The write end is the one descriptor the server reports its display on.
  args.push_back("-displayfd");
  args.push_back(std::to_string(fds[1]));
  SpawnSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stderrFd = kDevNull;
  spec.keep = {fds[1]};
  m_process.Start(spec);
  // With this copy closed, a server that dies before reporting gives end of file at once instead
  // of using up the timeout.
  close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_process.Started()) {
    long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) break;
    char c;
    if (read(fds[0], &c, 1) <= 0) break;
    // The newline marks the number as complete: "12" and a newline become ":12", while a cut-off
    // "12" is discarded.
    if (c == '\n') {
      if (!number.empty()) m_name = ":" + number;
      break;
    }
    number += c;
  }
  close(fds[0]);
  if (m_name.empty()) Kill();
}

void XServer::Stop() {
  m_process.Signal(SIGTERM);
  m_process.Wait(5000);
  m_process.Kill();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
  if (const char* old = getenv(name)) {
    m_had = true;
    m_old = old;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset before is removed again, not left empty.
  if (m_had)
    setenv(m_name.c_str(), m_old.c_str(), 1);
  else
    unsetenv(m_name.c_str());
}

}  // namespace kit
